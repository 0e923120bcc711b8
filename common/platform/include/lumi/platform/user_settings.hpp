#pragma once

#include <optional>
#include <string>
#include <string_view>

// Small per-user values that survive restarts (the Windows registry under HKCU\Software\lumivern).
// Here they live in one JSON object in the user's configuration folder.
namespace lumi::platform {

// nullopt when the value, the file or the folder is missing or unreadable.
std::optional<std::string> ReadUserSetting(std::string_view name);

// Throws std::system_error or std::runtime_error when the value cannot be stored.
void WriteUserSetting(std::string_view name, const std::string& value);

}  // namespace lumi::platform
