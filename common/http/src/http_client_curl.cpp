#include "lumi/http/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace lumi::http {

namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

}  // namespace

HttpResult Send(const HttpRequest& request) {
    GlobalInit();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return {std::nullopt, "the HTTP client cannot be created"};
    CURL* h = curl.get();

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

    Sink sink;
    sink.limit = request.maxBodySize;
    char errorText[CURL_ERROR_SIZE] = {};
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
    if (request.caFile) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile->c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

    const CURLcode rc = curl_easy_perform(h);
    if (sink.tooLarge) return {std::nullopt, "error decoding response body: the body is larger than allowed"};
    if (rc != CURLE_OK) {
        std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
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
