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

namespace {

std::optional<fs::path> Normal(const fs::path& path) {
    return NormalizeAbsolutePath(platform::PathToUtf8(fs::absolute(path)));
}

// One path element or whole path as compared: Windows file names are case-insensitive; this folds the cases
// the way its file systems do for the common alphabets.
bool SameText(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
    auto fold = [](std::wstring text) {
        for (wchar_t& c : text)
            c = static_cast<wchar_t>(std::towupper(c));
        return text;
    };
    return fold(a.wstring()) == fold(b.wstring());
#else
    return a == b;
#endif
}

}  // namespace

bool SamePath(const fs::path& a, const fs::path& b) {
    auto na = Normal(a);
    auto nb = Normal(b);
    return na && nb && SameText(*na, *nb);
}

bool IsSameOrInside(const fs::path& path, const fs::path& folder) {
    const auto inner = Normal(path);
    const auto outer = Normal(folder);
    if (!inner || !outer) return false;
    auto it = inner->begin();
    for (const fs::path& element : *outer) {
        if (element.empty()) continue;  // the empty last element of a root such as "C:\"
        if (it == inner->end() || !SameText(*it, element)) return false;
        ++it;
    }
    return true;
}

}  // namespace lumi::state
