#include "lumi/state/paths.hpp"

#include "lumi/text/strings.hpp"

#include <algorithm>
#include <string>

namespace lumi::state {

namespace fs = std::filesystem;

std::optional<fs::path> NormalizeAbsolutePath(std::string_view path) {
    if (text::IsBlank(path)) return std::nullopt;
    std::string text(path);
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    fs::path p(text);
    if (!p.is_absolute()) return std::nullopt;
    std::string normal = p.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return fs::path(normal);
}

bool SamePath(const fs::path& a, const fs::path& b) {
    auto na = NormalizeAbsolutePath(fs::absolute(a).string());
    auto nb = NormalizeAbsolutePath(fs::absolute(b).string());
    return na && nb && *na == *nb;
}

}  // namespace lumi::state
