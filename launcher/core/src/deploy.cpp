#include "lumi/launcher/deploy.hpp"

#include "lumi/crypto/sha256.hpp"
#include "lumi/platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace lumi::launcher {

namespace fs = std::filesystem;

std::string EngineFingerprintTag(crypto::ByteView image) {
    const auto digest = crypto::Sha256(image);
    return crypto::ToHex(crypto::ByteView(digest).first(4));
}

DeployResult deploy_engine(crypto::ByteView image, const std::optional<fs::path>& localAppData, long pid) {
    const std::string tag = EngineFingerprintTag(image);
    if (!localAppData) return {std::nullopt, "LOCALAPPDATA 환경변수 없음"};

    const fs::path folder = *localAppData / "lumivern" / "engine";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return {std::nullopt, ec.message()};

    const fs::path target = folder / ("lumivern-desk-" + tag);
    // Name and size together identify the build; the contents are not read again.
    if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == image.size() && !ec)
        return {target, {}};

    const fs::path temp = folder / ("lumivern-desk-" + tag + "." + std::to_string(pid) + ".tmp");
    if (auto error = platform::WriteExecutableFile(temp, image)) return {std::nullopt, *error};

    if (::rename(temp.c_str(), target.c_str()) == 0) return {target, {}};
    // The name is taken by a file we cannot replace (an Engine of an earlier Launcher still running it):
    // use what is there.
    ::unlink(temp.c_str());
    if (fs::exists(target, ec)) return {target, {}};
    return {std::nullopt, "엔진 추출 실패"};
}

}  // namespace lumi::launcher
