#include "org_audit_log.hpp"

#include "lumi/platform/file_io.hpp"
#include "lumi/platform/file_lock.hpp"

#include <string>

namespace lumi::db::tools {

namespace fs = std::filesystem;

OrgAuditLog::OrgAuditLog(fs::path dir, std::uintmax_t maxFileBytes)
    : _dir(std::move(dir)), _maxFileBytes(maxFileBytes) {}

fs::path OrgAuditLog::FileFor(int age) const {
    return _dir / (age == 0 ? std::string("tools.jsonl") : "tools." + std::to_string(age) + ".jsonl");
}

void OrgAuditLog::Append(std::string_view line) const {
    platform::CreatePrivateDirectories(_dir);
    // Another process may be rotating: the size check, the renames and the write happen under one lock.
    const platform::FileLock lock(_dir / "tools.lock");
    std::error_code error;
    const auto size = fs::file_size(FileFor(0), error);
    if (!error && size > 0 && size + line.size() > _maxFileBytes) {
        fs::remove(FileFor(kKeptFiles - 1), error);
        for (int age = kKeptFiles - 2; age >= 0; --age)
            fs::rename(FileFor(age), FileFor(age + 1), error);  // a missing one is skipped
    }
    platform::AppendToPrivateFile(FileFor(0), line);
}

}  // namespace lumi::db::tools
