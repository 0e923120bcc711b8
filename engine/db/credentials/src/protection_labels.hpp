#pragma once

#include <string_view>

// Each protected file is bound to its purpose: its label is the protection's associated data. The texts
// are fixed for the life of the product, since every stored file depends on them.
namespace lumi::db::labels {

inline constexpr std::string_view kDbCredential = "LumiVern.DbCredential.v1";
inline constexpr std::string_view kStoreKey = "LumiVern.LocalStoreKey.v1";
inline constexpr std::string_view kDeviceBinding = "LumiVern.DeviceBinding.v1";

}  // namespace lumi::db::labels
