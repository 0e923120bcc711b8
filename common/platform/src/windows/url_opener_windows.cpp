#include "lumi/platform/url_opener.hpp"

#include "win_util.hpp"

#include <shellapi.h>

namespace lumi::platform {

std::optional<std::string> OpenUrl(const std::string& url) {
    // The shell opens whatever it is given, programs included: only web addresses go to it.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return "not a web address";
    const auto rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", win::Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc > 32) return std::nullopt;
    return "the browser could not be opened (code " + std::to_string(rc) + ")";
}

}  // namespace lumi::platform
