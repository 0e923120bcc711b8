#include "lumi/host/program.hpp"

#include "lumi/catalog/discovery_generation.hpp"
#include "lumi/cloud/api_client.hpp"
#include "lumi/cloud/cloud_access.hpp"
#include "lumi/db/binding_store.hpp"
#include "lumi/db/db_credential_store.hpp"
#include "lumi/db/db_proxy_server.hpp"
#include "lumi/db/local_db_key_store.hpp"
#include "lumi/db/transcript_builder.hpp"
#include "lumi/host/headless_engine.hpp"
#include "lumi/host/line_reader.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/platform/machine_info.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/crash_log.hpp"
#include "lumi/state/deployment_settings.hpp"
#include "lumi/state/machine.hpp"
#include "lumi/state/private_dirs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace lumi::host {

namespace {

void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // Windows' write takes an unsigned int count.
        const auto n =
            ::write(fd, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the reader went away; the event is lost
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Runs keep their files in the user's private temporary folder; without one they keep none to clean up.
std::filesystem::path RunTempRoot() {
    try {
        return state::EngineTempDir();
    } catch (...) {
        log::Swallowed("the private temporary folder");
        return {};
    }
}

int RunHeadless() {
    // The line protocol is bytes: no CR LF translation; a Launcher that stopped reading must not end the
    // Engine, its writes just fail.
    platform::UseRawStandardStreams();
    // Diagnostic lines go to the Engine's log file; lines other than information say their level.
    log::SetSink(&state::CrashLog::WriteLog);
    state::AppConfig::LoadOverrides();
    state::AppConfig::MigrateLegacyIfNeeded();

    cloud::CloudAccess access;
    cloud::DeviceIdentity identity;
    identity.deviceId = state::Machine::DeviceId();
    identity.machineName = platform::ComputerName();
    identity.appVersion = state::deployment::kEngineVersion;
    identity.publicKeyJwk = [] { return db::BindingStore::Instance().PublicKeyJwk(); };
    identity.signNonce = [](const std::string& nonce) {
        return db::BindingStore::Instance().SignNonceB64Url(nonce);
    };

    auto reader = std::make_shared<LineReader>(STDIN_FILENO);
    HeadlessEngine::Io io{[reader](std::string& line) { return reader->Next(line); },
                          [](std::string_view line) { WriteAll(STDOUT_FILENO, line); },
                          [](std::string_view text) {
                              std::string line(text);
                              line += "\n";
                              WriteAll(STDERR_FILENO, line);
                          }};
    HeadlessEngine::Wiring wiring{access,
                                  access,
                                  std::move(identity),
                                  cloud::BackgroundServices::Timing::FromEnvironment(),
                                  {},
                                  RunTempRoot(),
                                  [] {
                                      return std::optional<std::string>(db::TranscriptBuilder::SafetyNumber(
                                          db::BindingStore::Instance().Fingerprint()));
                                  }};
    wiring.agentTiming = agent::CliTiming::FromEnvironment();
    HeadlessEngine engine(std::move(io), std::move(wiring));
    return engine.Run();
}

// The agent CLI starts this for every run; it serves one run's database tools and ends with its input.
int RunDbToolServer(const std::vector<std::string>& args) {
    platform::UseRawStandardStreams();
    log::SetSink(&state::CrashLog::WriteLog);
    state::AppConfig::LoadOverrides();

    const db::DbExecutor executor;
    const auto generations = std::make_shared<catalog::DiscoveryGeneration>(state::AppConfig::DataDir());
    db::DbProxyServer::Services services;
    services.executor = &executor;
    services.dataDir = state::AppConfig::DataDir();
    services.resolveCredential = [](const std::string& orgId, const std::string& ref) {
        return db::DbCredentialStore(orgId).Resolve(ref);
    };
    services.storeKey = [](const std::string& orgId, const std::string& ref) {
        return db::LocalDbKeyStore(orgId).GetOrCreateCipherKey(ref);
    };
    services.existingStoreKey = [](const std::string& orgId, const std::string& ref) {
        return db::LocalDbKeyStore(orgId).ResolveCipherKey(ref);
    };
    services.currentGeneration = [generations](const std::string& orgId, const std::string& ref) {
        return generations->Current(orgId, ref);
    };
    services.signedInOrg = [] { return cloud::CloudAccess().SelectedOrgId(); };
    services.workspaceGet = [](const std::string& path, const std::string& orgId, std::stop_token stop) {
        return cloud::ApiClient::GetWithWorkspaceAsync(path, orgId, stop);
    };

    auto reader = std::make_shared<LineReader>(STDIN_FILENO);
    const db::DbProxyServer::Io io{[reader](std::string& line) { return reader->Next(line); },
                                   [](std::string_view line) { WriteAll(STDOUT_FILENO, line); }};
    return db::RunDbProxyServer(args, std::move(services), io);
}

}  // namespace

int Program::Main(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "--mcp-db-server") != args.end()) return RunDbToolServer(args);
    return RunHeadless();
}

}  // namespace lumi::host
