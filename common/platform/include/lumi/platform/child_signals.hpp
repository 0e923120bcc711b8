#pragma once

#include <spawn.h>

namespace lumi::platform {

// Start-up attributes for posix_spawn under which the child starts with every signal at its default and
// none blocked, whatever the parent ignores (the Launcher ignores SIGPIPE for its pipes) or the spawning
// thread blocks: dispositions and masks are inherited across exec otherwise.
class DefaultChildSignals {
  public:
    DefaultChildSignals() noexcept;
    ~DefaultChildSignals();
    DefaultChildSignals(const DefaultChildSignals&) = delete;
    DefaultChildSignals& operator=(const DefaultChildSignals&) = delete;

    const posix_spawnattr_t* attributes() const noexcept { return &_attributes; }

  private:
    posix_spawnattr_t _attributes;
};

}  // namespace lumi::platform
