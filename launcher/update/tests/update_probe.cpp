// Started as "install": runs the real update installation of itself from the manifest named in the
// environment. Started without arguments (as the restarted new version is): reports, in the file named by
// UPDATE_PROBE_MARKER, the leftovers it found, then removes them as every Launcher start does.
#include "lumi/launcher/update/installer.hpp"
#include "lumi/platform/folders.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    namespace update = lumi::launcher::update;
    if (argc > 1 && std::string(argv[1]) == "install") {
        update::UpdateConfig config;
        config.source.manifestUrl = std::getenv("UPDATE_MANIFEST_URL");
        config.source.caFile = std::getenv("UPDATE_CA_FILE");
        config.publicKey = std::getenv("UPDATE_PUBLIC_KEY");
        config.currentVersion = "0.1.111";
        const auto outcome = update::install_update(config);
        std::printf("%s\n", outcome.nothingToInstall ? "nothing to install" : outcome.error.c_str());
        return outcome.nothingToInstall ? 3 : 1;
    }
    std::ofstream marker(std::getenv("UPDATE_PROBE_MARKER"), std::ios::app);
    marker << "started " << ::getpid() << "\n";
    for (const auto& entry : std::filesystem::directory_iterator(lumi::platform::ExecutableDir())) {
        marker << "found " << entry.path().filename().string() << "\n";
    }
    update::remove_update_leftovers();
    return 0;
}
