#pragma once

#include "lumi/catalog/connector_signatures.hpp"
#include "lumi/catalog/port_probe.hpp"
#include "lumi/json/json.hpp"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace lumi::catalog {

// The cloud's side of the detection, filled by the host.
class ConnectorCatalogSource {
  public:
    virtual ~ConnectorCatalogSource() = default;
    // The connector catalog text of the selected organisation; nullopt for no organisation or no catalog.
    virtual std::optional<std::string> SelectedOrgCatalog(std::stop_token stop) = 0;
};

// What this PC has installed.
class InstalledSoftware {
  public:
    virtual ~InstalledSoftware() = default;
    virtual std::vector<std::string> ProgramNames() = 0;
    virtual bool FolderExists(const std::string& path) = 0;

    // The registry and the file system of this PC.
    static InstalledSoftware& ThisSystem();
};

// The "connector_discover" command: candidate databases before any connection exists, from products the
// organisation's connector catalog recognises as installed and from database ports answering on the
// loopback address. Writes nothing. Safe to run from several threads at once.
class ConnectorDiscover {
  public:
    struct Options {
        std::vector<ProbePort> ports = DatabasePorts();
        std::chrono::milliseconds probeLimit{600};
        // Installed products are looked for on Windows only, where the catalog's signatures apply.
#ifdef _WIN32
        bool detectInstalled = true;
#else
        bool detectInstalled = false;
#endif
    };

    ConnectorDiscover(ConnectorCatalogSource& catalog, InstalledSoftware& installed, Options options);

    // {"candidates": [...]}: one entry per installed product, then one per answering port.
    json::Json Run(std::stop_token stop) const;

  private:
    std::vector<ConnectorSignature> LoadSignatures(std::stop_token stop) const;

    ConnectorCatalogSource& _catalog;
    InstalledSoftware& _installed;
    const Options _options;
};

}  // namespace lumi::catalog
