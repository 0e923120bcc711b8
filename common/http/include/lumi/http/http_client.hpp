#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace lumi::http {

inline constexpr std::size_t kMaxBodySize = 64u << 20;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // No limit when absent: the request waits as long as the connection stays open.
    std::optional<std::chrono::milliseconds> timeout;
    // A private certificate authority to trust instead of the system's (tests, development clouds). When
    // absent, TrustedCaFile() decides.
    std::optional<std::filesystem::path> caFile;
    // A longer body fails the exchange rather than being held in memory.
    std::size_t maxBodySize = kMaxBodySize;
    // How many redirects to follow, to https URLs only; 0 answers a redirect as it came. Following keeps
    // the method and body, so it suits GET requests.
    int maxRedirects = 0;
    // Ends the exchange promptly, whatever it is waiting for.
    std::stop_token stop;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// The response, or the client's error text when the exchange failed (no answer, TLS, a body too large,
// cancelled).
struct HttpResult {
    std::optional<HttpResponse> response;
    std::string error;
    bool cancelled = false;
};

// One HTTP(S) exchange; certificates are always verified. Each thread keeps its own connections (closed
// when it ends), so repeated calls from one thread to one host reuse a connection; DNS answers and TLS
// sessions are shared by all threads. Safe from any thread; never throws.
HttpResult Send(const HttpRequest& request);

// A POST of a JSON text with "Content-Type: application/json".
HttpResult PostJson(const std::string& url, const std::string& json,
                    std::optional<std::filesystem::path> caFile = {},
                    std::optional<std::chrono::milliseconds> timeout = {});

// The certificates a private deployment asks every TLS client of ours to trust instead of the system's:
// the file named by SSL_CERT_FILE when that is set and not empty.
std::optional<std::filesystem::path> TrustedCaFile();

}  // namespace lumi::http
