#pragma once

#include "lumi/json/json.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::agent {

// The folders an agent run may read in, with links resolved: a path is inside when its resolved form is a
// root or lies under one by whole path elements (compared without regard to case on Windows only).
class FileScope {
  public:
    // Replaces the roots as a whole; a reader sees the old set or the new one.
    void SetRoots(const std::vector<std::filesystem::path>& roots);
    std::size_t RootCount() const;
    // The resolved path when it is inside; nullopt otherwise (no roots, blank, unresolvable).
    std::optional<std::filesystem::path> IsAllowed(std::string_view path) const;

  private:
    std::shared_ptr<const std::vector<std::filesystem::path>> Roots() const;

    mutable std::mutex _lock;  // guards _roots (the pointer, not what it points to)
    std::shared_ptr<const std::vector<std::filesystem::path>> _roots =
        std::make_shared<const std::vector<std::filesystem::path>>();
};

// The "Read" tool of the in-process agent: its specification for the model, and its answer (plain text, every
// error beginning "오류: ") for a call's input.
json::Json ReadToolSpec();
std::string ReadTool(const FileScope& scope, const json::Json& input);

// Passwords, logins and phone numbers in tool output hidden before the model sees them.
std::string RedactSensitiveText(std::string_view text);

}  // namespace lumi::agent
