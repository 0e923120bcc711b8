/*
 * Judges whether a folder can hold private files and returns the objection as text, or nullopt
 * when there is none. The checks go through Inspect, which turns attributes, links and access
 * rules into facts or a problem; a missing folder yields neither and so passes. The strict check
 * refuses links and write access by others, while the parent check follows links and looks at the
 * owner and the right to remove entries. CheckPrivateFolder throws the strict check's objection
 * and then narrows a folder that others can merely read.
 */
#include "lumi/platform/private_folder.hpp"

#include "win_util.hpp"

namespace lumi::platform {

namespace fs = std::filesystem;

namespace {

std::string Quoted(const fs::path& dir) {
    return "\"" + win::PathText(dir) + "\"";
}

bool Missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

// The folder's owner and access rules; nullopt (in `problem`, too) when it is missing.
std::optional<win::Ownership> Inspect(const fs::path& dir, bool follow, std::optional<std::string>& problem) {
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (!Missing(error))
            problem = "the folder " + Quoted(dir) + " cannot be inspected: " + win::ErrorText(error);
        return std::nullopt;
    }
    // The attribute marks every kind of reparse point, so a junction is refused here with the same
    // message as a symbolic link.
    if (!follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        problem = "the folder " + Quoted(dir) + " is a symbolic link";
        return std::nullopt;
    }
    // The attributes above describe a link itself, so the kind of its target is asked for
    // separately; a failure reported in ec also counts as not a folder.
    if (follow) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            problem = Quoted(dir) + " is not a folder";
            return std::nullopt;
        }
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        problem = Quoted(dir) + " is not a folder";
        return std::nullopt;
    }
    auto facts = win::InspectOwnership(dir, follow);
    if (const DWORD* error = std::get_if<DWORD>(&facts)) {
        problem = "the folder " + Quoted(dir) + " cannot be inspected: " + win::ErrorText(*error);
        return std::nullopt;
    }
    return std::get<win::Ownership>(facts);
}

}  // namespace

std::optional<std::string> PrivateFolderProblem(const fs::path& dir) {
    std::optional<std::string> problem;
    const auto facts = Inspect(dir, /*follow=*/false, problem);
    if (!facts) return problem;
    if (!facts->ownedByUser) return "the folder " + Quoted(dir) + " belongs to another user";
    if (facts->othersMayWrite) return "the folder " + Quoted(dir) + " is writable by other users";
    return std::nullopt;
}

std::optional<std::string> ParentFolderProblem(const fs::path& dir) {
    std::optional<std::string> problem;
    const auto facts = Inspect(dir, /*follow=*/true, problem);
    if (!facts) return problem;
    if (!facts->ownedByUser && !facts->ownedBySystem)
        return "the folder " + Quoted(dir) + " belongs to another user";
    // Others may add entries of their own (as every user may at the root of the system drive), but must not
    // remove or rename ours: the counterpart of a sticky folder.
    if (facts->othersMayDeleteEntries) return "the folder " + Quoted(dir) + " is writable by other users";
    return std::nullopt;
}

void CheckPrivateFolder(const fs::path& dir) {
    if (auto problem = PrivateFolderProblem(dir)) throw PrivateFolderError(*problem);
    std::optional<std::string> problem;
    const auto facts = Inspect(dir, /*follow=*/false, problem);
    // Write access by others was refused above, so only lesser access is left to take away. A
    // folder that does not exist returns here without an error.
    if (!facts || !facts->othersMayRead) return;
    if (const DWORD rc = win::SetOwnerOnly(dir, /*inheritable=*/true); rc != ERROR_SUCCESS)
        throw PrivateFolderError("the folder " + Quoted(dir) +
                                 " cannot be made private: " + win::ErrorText(rc));
}

}  // namespace lumi::platform
