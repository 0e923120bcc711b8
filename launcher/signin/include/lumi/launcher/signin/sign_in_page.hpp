#pragma once

#include <string>
#include <string_view>

namespace lumi::launcher::signin {

// "ko", "ja", "zh" or "en" from an Accept-Language value: its first entry, trimmed and lower-cased, by its
// first two letters; fewer than two characters give "en".
std::string SignInLanguage(std::string_view acceptLanguage);

// The page the browser shows after the redirect to the Launcher.
std::string sign_in_page(std::string_view acceptLanguage);

}  // namespace lumi::launcher::signin
