#include "system_proxy.hpp"

namespace lumi::http {

// Here the environment (https_proxy, no_proxy) is the system's proxy setting, and curl reads it itself.
std::optional<SystemProxy> FindSystemProxy() {
    return std::nullopt;
}

}  // namespace lumi::http
