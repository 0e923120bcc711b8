#include "lumi/catalog/connector_discover.hpp"

#include "lumi/log/log.hpp"
#include "lumi/platform/installed_programs.hpp"

#include <filesystem>

namespace lumi::catalog {

namespace {

using json::Json;

class RegistryAndFolders final : public InstalledSoftware {
  public:
    std::vector<std::string> ProgramNames() override { return platform::InstalledProgramNames(); }
    bool FolderExists(const std::string& path) override {
        std::error_code error;
        // Built from UTF-8 text: a narrow path would be read in the ANSI code page on Windows.
        return std::filesystem::is_directory(std::filesystem::path(std::u8string(path.begin(), path.end())),
                                             error);
    }
};

Json NullableText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace

InstalledSoftware& InstalledSoftware::ThisSystem() {
    static RegistryAndFolders software;
    return software;
}

ConnectorDiscover::ConnectorDiscover(ConnectorCatalogSource& catalog, InstalledSoftware& installed,
                                     Options options)
    : _catalog(catalog), _installed(installed), _options(std::move(options)) {}

std::vector<ConnectorSignature> ConnectorDiscover::LoadSignatures(std::stop_token stop) const {
    std::optional<std::string> text;
    try {
        text = _catalog.SelectedOrgCatalog(stop);
    } catch (...) {
        // An unreachable catalog means no signatures; the port probe still answers.
        log::Swallowed("the connector catalog for product detection");
    }
    return text ? ParseConnectorSignatures(*text) : std::vector<ConnectorSignature>{};
}

Json ConnectorDiscover::Run(std::stop_token stop) const {
    std::vector<ProductHit> hits;
    if (_options.detectInstalled) {
        const auto signatures = LoadSignatures(stop);
        if (!signatures.empty()) {
            hits = MatchInstalledProducts(
                signatures, _installed.ProgramNames(),
                [this](const std::string& path) { return _installed.FolderExists(path); });
        }
    }
    Json candidates = Json::array();
    for (const ProductHit& hit : hits) {
        candidates.push_back(Json{{"product", hit.key},
                                  {"host", nullptr},
                                  {"port", nullptr},
                                  {"engine", NullableText(hit.engine)},
                                  {"evidence", hit.evidence}});
    }
    for (const ProbePort& port : ProbeLoopbackPorts(_options.ports, _options.probeLimit, stop)) {
        candidates.push_back(Json{{"product", nullptr},
                                  {"host", "127.0.0.1"},
                                  {"port", port.port},
                                  {"engine", port.engine},
                                  {"evidence", "tcp 127.0.0.1:" + std::to_string(port.port) + " 응답"}});
    }
    return Json{{"candidates", std::move(candidates)}};
}

}  // namespace lumi::catalog
