#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lumi::state {

// An absolute path made full and canonical in form (no "." or ".." steps, no trailing separator);
// nullopt for a blank or relative path. "/" and "\" both count as trailing separators.
std::optional<std::filesystem::path> NormalizeAbsolutePath(std::string_view path);

// Paths name the same folder when their normalised forms are equal (exactly: file systems here are
// case-sensitive, and folding case would widen a folder to its neighbours).
bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` is `folder` or lies inside it, by whole path elements after normalising both (so "/a/base2"
// is not inside "/a/base"), compared as SamePath compares.
bool IsSameOrInside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace lumi::state
