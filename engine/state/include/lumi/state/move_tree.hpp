#pragma once

#include <filesystem>

namespace lumi::state {

// Moves the folder `source` to `destination` without ever replacing a file: when the destination does not
// exist the whole tree is renamed at once; otherwise each file that has no counterpart there moves and the
// others stay in the source. Stops at the first error, leaving the rest in place. Never throws; returns
// false when it stopped on an error.
bool MoveTree(const std::filesystem::path& source, const std::filesystem::path& destination) noexcept;

}  // namespace lumi::state
