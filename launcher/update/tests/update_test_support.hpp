#pragma once

#include "lumi/testing/user_sandbox.hpp"
#include "lumi/text/base64.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace lumi::launcher::update::testing {

// A throwaway minisign key pair made with Debian's minisign tool, and signatures by it.
class MinisignKey {
  public:
    MinisignKey() {
        Run("minisign -G -W -f -p '" + Path("key.pub") + "' -s '" + Path("key.sec") + "'");
        const std::string pub = lumi::testing::UserSandbox::ReadText(Path("key.pub"));
        const auto second = pub.find('\n') + 1;
        publicKey = pub.substr(second, pub.find('\n', second) - second);
    }

    // The manifest's `signature`: base64 of the whole signature file. `legacy` signs the raw file.
    std::string Sign(const std::string& content, bool legacy = false,
                     const std::string& trustedComment = "tirval test") {
        lumi::testing::UserSandbox::WriteText(Path("payload"), content);
        Run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + Path("key.sec") + "' -m '" +
            Path("payload") + "' -x '" + Path("payload.minisig") + "' -t '" + trustedComment + "'");
        return text::Base64Encode(
            std::string_view(lumi::testing::UserSandbox::ReadText(Path("payload.minisig"))));
    }

    // Signed as a release is: the trusted comment names `version`.
    std::string SignRelease(const std::string& content, const std::string& version) {
        return Sign(content, false, "timestamp:1767225600 file:tirval-launcher version:" + version);
    }

    std::string publicKey;

  private:
    std::string Path(const std::string& name) const { return (_dir.path() / name).string(); }
    static void Run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("failed: " + command);
    }
    lumi::testing::TempDir _dir;
};

}  // namespace lumi::launcher::update::testing
