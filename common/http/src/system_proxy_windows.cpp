#include "system_proxy.hpp"

#include <windows.h>
#include <winhttp.h>

#include <cstdlib>

namespace lumi::http {

namespace {

std::string Narrow(const wchar_t* wide) {
    if (wide == nullptr || *wide == L'\0') return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    return text;
}

// "http=a:1;https=b:2" names one proxy per scheme; a bare "a:1" serves every scheme.
std::string HttpsProxy(const std::string& list) {
    std::string fallback;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find_first_of("; ", start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        if (const auto eq = entry.find('='); eq != std::string::npos) {
            if (entry.compare(0, eq, "https") == 0) return entry.substr(eq + 1);
        } else if (!entry.empty() && fallback.empty()) {
            fallback = entry;
        }
        start = end + 1;
    }
    return fallback;
}

// "<local>" stands for names without a dot, which curl cannot express; the rest become curl's list.
std::string NoProxyList(const std::string& bypass) {
    std::string out;
    std::size_t start = 0;
    while (start <= bypass.size()) {
        std::size_t end = bypass.find_first_of("; ", start);
        if (end == std::string::npos) end = bypass.size();
        std::string entry = bypass.substr(start, end - start);
        if (!entry.empty() && entry != "<local>") {
            if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
            if (!out.empty()) out += ',';
            out += entry;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

// The proxy set in the Windows Internet settings (what browsers use). An explicit https_proxy in the
// environment wins, as curl reads it itself; automatic configuration scripts are not followed.
std::optional<SystemProxy> FindSystemProxy() {
    for (const wchar_t* name : {L"https_proxy", L"HTTPS_PROXY", L"all_proxy", L"ALL_PROXY"}) {
        if (const wchar_t* value = ::_wgetenv(name); value != nullptr && *value != L'\0') return std::nullopt;
    }
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    const std::string list = Narrow(config.lpszProxy);
    const std::string bypass = Narrow(config.lpszProxyBypass);
    for (wchar_t* text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
        if (text != nullptr) ::GlobalFree(text);
    }
    const std::string proxy = HttpsProxy(list);
    if (proxy.empty()) return std::nullopt;
    return SystemProxy{proxy, NoProxyList(bypass)};
}

}  // namespace lumi::http
