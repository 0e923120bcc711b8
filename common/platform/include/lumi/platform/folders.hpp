#pragma once

#include <filesystem>
#include <optional>

// The per-user folders of the operating system.
namespace lumi::platform {

// Per-user, per-machine application data (Windows %LOCALAPPDATA%). Here: $LOCALAPPDATA, else
// $XDG_DATA_HOME, else ~/.local/share. nullopt when none can be found.
std::optional<std::filesystem::path> LocalAppDataDir();

// Per-user roaming application data (Windows %APPDATA%). Here: $APPDATA, else $XDG_CONFIG_HOME, else
// ~/.config. nullopt when none can be found.
std::optional<std::filesystem::path> AppDataDir();

// The user's profile folder (Windows %USERPROFILE%). Here: $HOME, else the password database's entry.
std::optional<std::filesystem::path> UserProfileDir();

// The user's documents folder (Windows Documents). Here: ~/Documents. nullopt when it cannot be found.
std::optional<std::filesystem::path> DocumentsDir();

// The running program's own file and folder.
std::filesystem::path ExecutablePath();
std::filesystem::path ExecutableDir();

// The root of the drive the system lives on (C:\ on Windows).
std::filesystem::path SystemDriveRoot();

}  // namespace lumi::platform
