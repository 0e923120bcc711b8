#pragma once

#include "lumi/host/app_config.hpp"
#include "lumi/testing/user_sandbox.hpp"

namespace lumi::testing {

// A user sandbox in which the Engine's settings start fresh, as in a new process.
class EngineSandbox : public UserSandbox {
  protected:
    EngineSandbox() { host::AppConfig::ResetForTesting(); }
    ~EngineSandbox() override { host::AppConfig::ResetForTesting(); }

    std::filesystem::path dataDir() const { return host::AppConfig::DataDir(); }
};

}  // namespace lumi::testing
