#pragma once

#include <functional>

namespace lumi::shell {

// Runs `work` on the GTK main loop; callable from any thread.
void RunOnMainThread(std::function<void()> work);

}  // namespace lumi::shell
