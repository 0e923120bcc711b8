#include "lumi/testing/tds_responder.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "lumi/process/child.hpp"
#include "lumi/testing/tls_server.hpp"

namespace lumi::testing {

namespace fs = std::filesystem;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr std::size_t kTailBytes = 4000;
// How long the standard error reader waits for more before it looks whether it should stop.
constexpr auto kReadSlice = std::chrono::milliseconds(100);

// Node takes its arguments, and the build its paths, as UTF-8 on every system (a narrow path is read in the
// ANSI code page on Windows).
std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}
fs::path PathFromUtf8(std::string_view text) {
    return std::u8string(text.begin(), text.end());
}

// The first line of standard output without its line end; nullopt when none comes in time.
std::optional<std::string> ReadLine(process::Child& child, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    for (;;) {
        if (const auto end = text.find('\n'); end != std::string::npos) {
            text.resize(end);
            if (text.ends_with('\r')) text.pop_back();
            return text;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const process::ReadResult read = child.Read(process::Channel::Output, left);
        if (read.status != process::ReadResult::Status::Data) return std::nullopt;
        text += read.bytes;
    }
}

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

    process::Command command;
    command.program = PathFromUtf8(LUMI_NODE);
    command.args = {LUMI_TDS_RESPONDER_SCRIPT,
                    "--cert",
                    Utf8(_dir.path() / "server.pem"),
                    "--key",
                    Utf8(_dir.path() / "server-key.pem"),
                    "--fixture",
                    Utf8(fixture),
                    "--record",
                    Utf8(_recordFile),
                    "--port",
                    "0"};
    // The end of its input is how it is told to stop, on every system.
    command.input = process::Stdio::Pipe;
    command.output = process::Stdio::Pipe;
    command.error = process::Stdio::Pipe;
    _child = std::make_unique<process::Child>(command);
    // Its log is read all along, so that the tail can be quoted whenever something fails.
    _stderrReader = std::jthread([this](std::stop_token stop) {
        for (;;) {
            const process::ReadResult read = _child->Read(process::Channel::Error, kReadSlice);
            if (read.status == process::ReadResult::Status::End) return;
            if (read.status == process::ReadResult::Status::Timeout) {
                if (stop.stop_requested()) return;
                continue;
            }
            std::lock_guard guard(_stderrLock);
            _stderr += read.bytes;
            if (_stderr.size() > 2 * kTailBytes) {
                _stderr.erase(0, _stderr.size() - kTailBytes);
                _stderrCut = true;
            }
        }
    });

    const auto line = ReadLine(*_child, std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
    const auto ready = line ? json::TryParse(*line) : std::nullopt;
    if (!ready || !ready->is_object() || !ready->contains("port") || !(*ready)["port"].is_number_unsigned()) {
        // What node wrote before it ended is all there by the time it has ended.
        _child->WaitFor(kStopTimeout);
        Stop();
        throw std::runtime_error("tds responder did not start" + (line ? ": " + *line : std::string()) +
                                 "\n" + Log());
    }
    _port = (*ready)["port"].get<int>();
}

TdsResponder::~TdsResponder() {
    Stop();
}

void TdsResponder::Stop() {
    if (!_child) return;
    _child->CloseInput();
    _child->WaitFor(kStopTimeout);
    // Whatever still runs goes now, so that its standard error ends and the reader finishes.
    _child->KillTree();
    _stderrReader.request_stop();
    if (_stderrReader.joinable()) _stderrReader.join();
    _child.reset();
}

std::vector<json::Json> TdsResponder::Records(std::string_view event) const {
    std::ifstream in(_recordFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<json::Json> records;
    std::size_t start = 0;
    // A line still being written has no line end yet and waits for the next call.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(text.data() + start, end - start);
        auto record = json::TryParse(line);
        if (!record || !record->is_object()) {
            throw std::runtime_error("tds responder: a record is not JSON: " + std::string(line));
        }
        if (event.empty() || json::StrOrNull(*record, "event") == event)
            records.push_back(std::move(*record));
    }
    return records;
}

std::string TdsResponder::Log() const {
    std::lock_guard guard(_stderrLock);
    std::string tail = _stderr;
    bool cut = _stderrCut;
    if (tail.size() > kTailBytes) {
        tail.erase(0, tail.size() - kTailBytes);
        cut = true;
    }
    return "tds responder stderr:\n" + (cut ? "…" + tail : tail);
}

}  // namespace lumi::testing
