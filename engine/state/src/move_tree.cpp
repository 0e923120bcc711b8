#include "lumi/state/move_tree.hpp"

#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"

#include "lumi/state/paths.hpp"

#include <algorithm>
#include <vector>

namespace lumi::state {

namespace fs = std::filesystem;

namespace {

bool IsWithin(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

}  // namespace

bool MoveTree(const fs::path& source, const fs::path& destination) noexcept {
    try {
        std::error_code ec;
        if (SamePath(source, destination)) return true;
        if (!fs::is_directory(source, ec)) return true;

        const fs::path src = *NormalizeAbsolutePath(platform::PathToUtf8(fs::absolute(source)));
        const fs::path dst = *NormalizeAbsolutePath(platform::PathToUtf8(fs::absolute(destination)));
        fs::create_directories(dst.parent_path(), ec);
        if (ec) return false;

        if (!fs::exists(fs::symlink_status(dst, ec))) {
            fs::rename(src, dst, ec);
            return !ec;
        }

        // List first, then move: moving files out of a folder while reading it may skip entries.
        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(src, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // A destination inside the source must not be walked, or its files would move into themselves.
            if (it->is_directory(ec) && IsWithin(it->path(), dst)) {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_directory(ec)) files.push_back(it->path());
        }
        if (ec) return false;

        for (const fs::path& file : files) {
            const fs::path target = dst / file.lexically_relative(src);
            if (fs::exists(fs::symlink_status(target, ec))) continue;
            fs::create_directories(target.parent_path(), ec);
            if (ec) return false;
            fs::rename(file, target, ec);
            if (ec) return false;
        }
        return true;
    } catch (...) {
        // The caller reports the move as failed; what moved so far stays where it went, nothing is lost.
        log::Swallowed("moving a folder tree");
        return false;
    }
}

}  // namespace lumi::state
