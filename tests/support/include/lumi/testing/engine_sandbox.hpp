#pragma once

#include "lumi/state/app_config.hpp"
#include "lumi/testing/user_sandbox.hpp"

namespace lumi::testing {

// A user sandbox in which the Engine's settings start fresh, as in a new process.
class EngineSandbox : public UserSandbox {
  protected:
    EngineSandbox() { state::AppConfig::ResetForTesting(); }
    ~EngineSandbox() override { state::AppConfig::ResetForTesting(); }

    std::filesystem::path dataDir() const { return state::AppConfig::DataDir(); }
};

}  // namespace lumi::testing
