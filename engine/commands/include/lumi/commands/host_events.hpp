#pragma once

#include <functional>

namespace lumi::commands {

// The events the cloud link and the executor raise towards the Launcher, installed by the host so that
// this code does not depend on it. Uninstalled events do nothing.
class HostEvents {
  public:
    using Event = std::function<void()>;
    static void Install(Event selfUpdate, Event kill);
    static void SelfUpdate();
    static void Kill();
};

}  // namespace lumi::commands
