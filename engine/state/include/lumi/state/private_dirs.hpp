#pragma once

#include <filesystem>

// The Engine's private folders: where secrets and run files live, checked to be the user's own before use.
namespace lumi::state {

// The data folder, or the folder `sub` below it, with every missing level made owner-only. Each level from
// the data folder down must be the user's own (platform::CheckPrivateFolder); throws
// platform::PrivateFolderError otherwise, before anything is written there.
std::filesystem::path EnsurePrivateDataDir(const std::filesystem::path& sub = {});

// The same checks for readers: creates nothing, and a missing level passes.
void CheckPrivateDataDir(const std::filesystem::path& sub = {});

// The Engine's private temporary folder, for files of a run that must not sit under a fixed name in a
// shared /tmp: $XDG_RUNTIME_DIR/lumivern-tmp when XDG_RUNTIME_DIR is an absolute path to a folder of the
// user's own that others cannot write, else <DataDir>/tmp. Created owner-only (0700); an existing one that
// is a symbolic link, another user's, or writable by others is refused with platform::PrivateFolderError.
std::filesystem::path EngineTempDir();

}  // namespace lumi::state
