#pragma once

#include <optional>
#include <string>

namespace lumi::http {

// The proxy the user's system settings name for web requests, in curl's forms; nullopt when none is set or
// when the system leaves proxies to the environment (curl reads https_proxy and no_proxy itself).
struct SystemProxy {
    std::string proxy;    // "host:port" or "scheme://host:port"
    std::string noProxy;  // comma-separated hosts that are reached directly
};
std::optional<SystemProxy> FindSystemProxy();

}  // namespace lumi::http
