#include "lumi/http/http_client.hpp"

#include "lumi/platform/environment.hpp"
#include "system_proxy.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace lumi::http {

namespace {

// DNS answers and TLS sessions are shared by every exchange of the process, under the lock libcurl asks
// for around each kind. Connections are not: libcurl does not support one connection cache used by
// threads running at the same time.
class SharedCaches {
  public:
    SharedCaches() {
        // Before any other libcurl call, and once: the first caller of Shared() runs it.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        _share = curl_share_init();
        if (!_share) return;
        curl_share_setopt(_share, CURLSHOPT_LOCKFUNC, &SharedCaches::Lock);
        curl_share_setopt(_share, CURLSHOPT_UNLOCKFUNC, &SharedCaches::Unlock);
        curl_share_setopt(_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // Never cleaned up: exchanges may still run on other threads while the process ends.
    CURLSH* handle() const { return _share; }

  private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<SharedCaches*>(user)->MutexFor(data).lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<SharedCaches*>(user)->MutexFor(data).unlock();
    }
    std::mutex& MutexFor(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return _locks[index < _locks.size() ? index : 0];
    }

    CURLSH* _share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> _locks;
};

SharedCaches& Shared() {
    static auto* caches = new SharedCaches();
    return *caches;
}

// The multi handle that drives every transfer of one thread. Its connection cache keeps the thread's
// connections open for its next exchange, and closes them when the thread ends.
class ThreadTransfers {
  public:
    ThreadTransfers() : _multi(curl_multi_init()) {}
    ~ThreadTransfers() {
        if (_multi) curl_multi_cleanup(_multi);
    }
    ThreadTransfers(const ThreadTransfers&) = delete;
    ThreadTransfers& operator=(const ThreadTransfers&) = delete;
    CURLM* handle() const { return _multi; }

  private:
    CURLM* _multi;
};

// Shared() must have run first, so that curl_global_init precedes curl_multi_init.
CURLM* ThreadMulti() {
    thread_local ThreadTransfers transfers;
    return transfers.handle();
}

struct Sink {
    std::string body;
    std::size_t limit = kMaxBodySize;
    bool tooLarge = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > sink->limit) {
        sink->tooLarge = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, n);
    return n;
}

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Drives one transfer through the thread's multi handle so that a stop request wakes the wait at once
// instead of at the next progress tick. A wake-up left over from an earlier transfer only ends one poll
// early.
CURLcode Perform(CURLM* multi, CURL* easy, const std::stop_token& stop, bool& cancelled) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    {
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (stop.stop_requested()) {
                cancelled = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (running == 0) {
                int queued = 0;
                while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
                }
                break;
            }
            if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

}  // namespace

std::optional<std::filesystem::path> TrustedCaFile() {
    const auto file = platform::GetEnv("SSL_CERT_FILE");
    if (!file || file->empty()) return std::nullopt;
    return platform::PathFromUtf8(*file);
}

HttpResult Send(const HttpRequest& request) {
    CURLSH* share = Shared().handle();
    CURLM* multi = ThreadMulti();
    if (request.stop.stop_requested()) return {std::nullopt, "the request was cancelled", true};
    if (!multi) return {std::nullopt, "the HTTP client cannot be created"};
    EasyPtr curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return {std::nullopt, "the HTTP client cannot be created"};
    CURL* h = curl.get();

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" pause before large bodies.
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

    Sink sink;
    sink.limit = request.maxBodySize;
    char errorText[CURL_ERROR_SIZE] = {};
    if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto caFile = request.caFile ? request.caFile : TrustedCaFile();
    if (caFile) {
        // curl and OpenSSL take file names as UTF-8 on every system.
        curl_easy_setopt(h, CURLOPT_CAINFO, platform::PathToUtf8(*caFile).c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
#ifdef _WIN32
        // The Windows certificate store, with the roots an administrator added, as browsers trust it.
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    }
    if (const auto proxy = FindSystemProxy()) {
        curl_easy_setopt(h, CURLOPT_PROXY, proxy->proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, proxy->noProxy.c_str());
    }
    if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (request.maxRedirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
        // A redirect must not take a request, or what it fetches, off TLS.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }

    bool cancelled = false;
    const CURLcode rc = Perform(multi, h, request.stop, cancelled);
    if (cancelled) return {std::nullopt, "the request was cancelled", true};
    if (sink.tooLarge) return {std::nullopt, "error decoding response body: the body is larger than allowed"};
    if (rc != CURLE_OK) {
        std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
        long redirects = 0;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
        if (rc == CURLE_TOO_MANY_REDIRECTS) {
            text = "too many redirects (more than " + std::to_string(request.maxRedirects) + ")";
        } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
            // The first URL may be http; only a redirect meets the https-only rule.
            text = "a redirect to a URL other than https was refused";
        }
        return {std::nullopt, "error sending request for url (" + request.url + "): " + text};
    }
    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return {std::move(response), {}};
}

HttpResult PostJson(const std::string& url, const std::string& json,
                    std::optional<std::filesystem::path> caFile,
                    std::optional<std::chrono::milliseconds> timeout) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json;
    request.caFile = std::move(caFile);
    request.timeout = timeout;
    return Send(request);
}

}  // namespace lumi::http
