#pragma once

#include <filesystem>
#include <functional>

namespace lumi::shell {

// The notification-area icon "main" with its menu "런처 열기" / "종료".
class Tray {
  public:
    // Throws when the icon cannot be built: the Launcher cannot run without it.
    Tray(const std::filesystem::path& iconDir, std::function<void()> onShow, std::function<void()> onQuit);

  private:
    std::function<void()> _onShow;
    std::function<void()> _onQuit;
};

}  // namespace lumi::shell
