#include "lumi/state/paths.hpp"

#include "lumi/platform/environment.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>
#include <cwctype>
#include <string>

namespace lumi::state {

namespace fs = std::filesystem;

std::optional<fs::path> NormalizeAbsolutePath(std::string_view path) {
    if (text::IsBlank(path)) return std::nullopt;
    std::string text(path);
    // Trailing separators name the same folder; a root ("/", "C:\\") keeps its own.
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\') &&
           platform::PathFromUtf8(std::string_view(text).substr(0, text.size() - 1)).has_relative_path())
        text.pop_back();
    fs::path p = platform::PathFromUtf8(text);
    if (!p.is_absolute()) return std::nullopt;
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

bool SamePath(const fs::path& a, const fs::path& b) {
    auto na = NormalizeAbsolutePath(platform::PathToUtf8(fs::absolute(a)));
    auto nb = NormalizeAbsolutePath(platform::PathToUtf8(fs::absolute(b)));
    if (!na || !nb) return false;
#ifdef _WIN32
    // Windows file names are case-insensitive; this folds the cases the way its file systems do for the
    // common alphabets.
    auto fold = [](std::wstring text) {
        for (wchar_t& c : text)
            c = static_cast<wchar_t>(std::towupper(c));
        return text;
    };
    return fold(na->wstring()) == fold(nb->wstring());
#else
    return *na == *nb;
#endif
}

}  // namespace lumi::state
