#include "lumi/platform/child_signals.hpp"

#include <signal.h>

namespace lumi::platform {

DefaultChildSignals::DefaultChildSignals() noexcept {
    // None of these calls fails with valid arguments on glibc.
    posix_spawnattr_init(&_attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&_attributes, &all);
    posix_spawnattr_setsigmask(&_attributes, &none);
    posix_spawnattr_setflags(&_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

DefaultChildSignals::~DefaultChildSignals() {
    posix_spawnattr_destroy(&_attributes);
}

}  // namespace lumi::platform
