/*
 * Runs a node script as a child process that stands in for a TDS server in a test. The constructor
 * fills a temporary directory with certificates and the fixture, starts the script on them, and
 * takes the port from the JSON on its first output line. The script gets the path of a record
 * file, which Records reads back as one JSON object per line. Stop and Log pass through to the
 * NodeServer.
 */
#include "lumi/testing/tds_responder.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "lumi/testing/tls_server.hpp"
#include "node_server.hpp"

namespace lumi::testing {

namespace fs = std::filesystem;

using detail::Utf8;

namespace {

constexpr auto kResponderStartTimeout = std::chrono::seconds(15);

// Binary mode keeps line ends as given on Windows too. A file that did not open fails the same
// check, since the write on it fails.
void WriteFile(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("tds responder: cannot write " + Utf8(file));
}

}  // namespace

TdsResponder::TdsResponder(std::string_view fixtureJson) : _recordFile(_dir.path() / "record.jsonl") {
    // The certificates are made here rather than by an openssl tool, which a Windows test does not have; the
    // copies outlive the object that made them.
    {
        const TestCertificates certificates;
        fs::copy_file(certificates.caFile(), _dir.path() / "ca.pem");
        fs::copy_file(certificates.certFile(), _dir.path() / "server.pem");
        fs::copy_file(certificates.keyFile(), _dir.path() / "server-key.pem");
    }
    _caFile = _dir.path() / "ca.pem";
    const fs::path fixture = _dir.path() / "fixture.json";
    WriteFile(fixture, fixtureJson);

    _node = std::make_unique<detail::NodeServer>(
        "tds responder", LUMI_TDS_RESPONDER_SCRIPT,
        std::vector<std::string>{"--cert", Utf8(_dir.path() / "server.pem"), "--key",
                                 Utf8(_dir.path() / "server-key.pem"), "--fixture", Utf8(fixture), "--record",
                                 Utf8(_recordFile), "--port", "0"});
    const auto line =
        _node->ReadyLine(std::chrono::duration_cast<std::chrono::milliseconds>(kResponderStartTimeout));
    const auto ready = line ? json::TryParse(*line) : std::nullopt;
    // The order matters: the port is looked up only in an object known to contain it. {"port":
    // 50123} is accepted, while a negative or quoted port counts as a failed start.
    if (!ready || !ready->is_object() || !ready->contains("port") || !(*ready)["port"].is_number_unsigned()) {
        // What node wrote before it ended is all there by the time it has ended.
        _node->WaitForExit();
        // Stop joins the standard error reader, so the Log quoted below is final.
        Stop();
        throw std::runtime_error("tds responder did not start" + (line ? ": " + *line : std::string()) +
                                 "\n" + Log());
    }
    _port = (*ready)["port"].get<int>();
}

TdsResponder::~TdsResponder() = default;

// The NodeServer object and the record file stay, so Log and Records still work afterwards.
void TdsResponder::Stop() {
    _node->Stop();
}

// Reads the file anew on each call; an empty `event` selects every record, and a file not yet
// there gives none.
std::vector<json::Json> TdsResponder::Records(std::string_view event) const {
    std::ifstream in(_recordFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<json::Json> records;
    std::size_t start = 0;
    // A line still being written has no line end yet and waits for the next call.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(text.data() + start, end - start);
        auto record = json::TryParse(line);
        // Checked before the filter, so a malformed line throws whichever event was asked for.
        if (!record || !record->is_object()) {
            throw std::runtime_error("tds responder: a record is not JSON: " + std::string(line));
        }
        if (event.empty() || json::StrOrNull(*record, "event") == event)
            records.push_back(std::move(*record));
    }
    return records;
}

std::string TdsResponder::Log() const {
    return _node->Log();
}

}  // namespace lumi::testing
