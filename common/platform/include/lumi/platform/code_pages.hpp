#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumi::platform {

// Text in a Windows code page turned into UTF-8: 949 (Korean, the Unified Hangul Code that Korean Windows
// uses) or 51949 (EUC-KR, read as 949, which contains it). nullopt for bytes that are not valid in the code
// page, or for a code page this system cannot decode.
std::optional<std::string> DecodeCodePage(std::string_view bytes, unsigned codePage);

}  // namespace lumi::platform
