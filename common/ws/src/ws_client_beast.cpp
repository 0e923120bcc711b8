// The only translation unit that includes Beast: one that does takes about a minute and more than a
// gigabyte to compile.

// Asio's awaitable.hpp (Boost 1.74) uses std::exchange without including <utility>.
#include <utility>

#include "lumi/ws/ws_client.hpp"

#ifdef _WIN32
// Before OpenSSL, whose headers undo the names wincrypt.h defines as macros; in this order.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#endif

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "lumi/http/http_client.hpp"
#include "lumi/tasks/stoppable_lock.hpp"

namespace lumi::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 8192;
// How long a closing handshake may take before the connection is simply dropped.
constexpr auto kCloseWait = std::chrono::seconds(5);
// Longer limits are treated as this, which keeps deadline arithmetic from overflowing.
constexpr auto kLongestLimit = std::chrono::hours(24 * 365);

// Where to connect, taken apart from a wss:// URL.
struct Target {
    std::string host;        // without brackets
    std::string port;        // decimal
    std::string hostHeader;  // host[:port] as the Host header wants it
    std::string hostPort;    // host:port, for error texts
    std::string resource;    // path and query
    std::string label;       // wss://host:port/path: the URL without its query, for error texts
    bool ipLiteral = false;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

bool HasSpaceOrControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// nullopt with `error` set when the URL cannot be used. Error texts never quote the URL: its query
// carries a token.
std::optional<Target> ParseUrl(std::string_view url, std::string& error) {
    constexpr std::string_view kScheme = "wss://";
    if (StartsWithNoCase(url, "ws://")) {
        error = "plain ws:// is refused, use wss://";
        return std::nullopt;
    }
    if (!StartsWithNoCase(url, kScheme)) {
        error = "it does not start with wss://";
        return std::nullopt;
    }
    const std::string_view rest = url.substr(kScheme.size());
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view resource = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    resource = resource.substr(0, resource.find('#'));
    if (HasSpaceOrControl(authority) || HasSpaceOrControl(resource)) {
        error = "it contains a space or a control character";
        return std::nullopt;
    }
    if (authority.find('@') != std::string_view::npos) {
        error = "user names and passwords in the URL are not supported";
        return std::nullopt;
    }

    Target target;
    std::string_view portText;
    bool bracketed = false;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        const std::string_view after = close == std::string_view::npos ? "" : authority.substr(close + 1);
        if (close == std::string_view::npos || (!after.empty() && after[0] != ':')) {
            error = "its IPv6 address is malformed";
            return std::nullopt;
        }
        bracketed = true;
        target.host = std::string(authority.substr(1, close - 1));
        if (!after.empty()) portText = after.substr(1);
    } else {
        const std::size_t colon = authority.find(':');
        if (colon != authority.rfind(':')) {
            error = "an IPv6 address must be written in brackets";
            return std::nullopt;
        }
        target.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (target.host.empty()) {
        error = "it has no host";
        return std::nullopt;
    }

    int port = 443;
    if (!portText.empty() || authority.ends_with(':')) {
        const bool digits =
            !portText.empty() && portText.size() <= 5 &&
            std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
        port = digits ? std::stoi(std::string(portText)) : 0;
        if (port < 1 || port > 65535) {
            error = "its port is not a number from 1 to 65535";
            return std::nullopt;
        }
    }
    target.port = std::to_string(port);

    error_code ec;
    const auto address = asio::ip::make_address(target.host, ec);
    target.ipLiteral = !ec;
    if (bracketed && (ec || !address.is_v6())) {
        error = "its IPv6 address is malformed";
        return std::nullopt;
    }

    const std::string shownHost = bracketed ? "[" + target.host + "]" : target.host;
    target.hostHeader = port == 443 ? shownHost : shownHost + ":" + target.port;
    target.hostPort = shownHost + ":" + target.port;
    const std::size_t queryAt = resource.find('?');
    std::string path(resource.substr(0, queryAt));
    if (path.empty()) path = "/";
    target.resource = path + std::string(queryAt == std::string_view::npos ? "" : resource.substr(queryAt));
    target.label = "wss://" + shownHost + ":" + target.port + path;
    return target;
}

#ifdef _WIN32
// Windows keeps its trusted roots (with the ones an administrator added) in its own store, which OpenSSL
// does not read: they are copied into the context's store.
void LoadWindowsRoots(SSL_CTX* context, error_code& ec) {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        ec = error_code(static_cast<int>(::GetLastError()), boost::system::system_category());
        return;
    }
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = ::CertEnumCertificatesInStore(store, cert)) {
        const unsigned char* der = cert->pbCertEncoded;
        if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
            X509_STORE_add_cert(trusted, x509);  // a duplicate is refused harmlessly
            X509_free(x509);
        }
    }
    ERR_clear_error();
    ::CertCloseStore(store, 0);
}
#endif

// A TLS client context that verifies the peer against `caFile`, else lumi::http::TrustedCaFile(), else
// the system store. It must be complete before a stream is made from it: SSL_new copies the verify mode.
std::optional<asio::ssl::context> MakeTlsContext(const std::optional<std::filesystem::path>& caFileOption,
                                                 std::string& error) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_verify_mode(asio::ssl::verify_peer);
    error_code ec;
    const auto caFile = caFileOption ? caFileOption : http::TrustedCaFile();
    if (caFile) {
        // OpenSSL takes file names as UTF-8 on every system.
        const std::u8string name = caFile->u8string();
        tls.load_verify_file(std::string(name.begin(), name.end()), ec);
        if (ec)
            error = "cannot load the certificate authority file " + std::string(name.begin(), name.end()) +
                    ": " + ec.message();
    } else {
#ifdef _WIN32
        LoadWindowsRoots(tls.native_handle(), ec);
#else
        tls.set_default_verify_paths(ec);
#endif
        if (ec) error = "cannot load the system's certificate store: " + ec.message();
    }
    if (ec) return std::nullopt;
    return tls;
}

}  // namespace

// One text message on its way; completed on the I/O thread, waited for by the sender.
struct PendingWrite {
    std::string bytes;
    std::mutex lock;
    std::condition_variable_any done;
    std::optional<bool> result;

    void Complete(bool ok) {
        {
            std::lock_guard guard(lock);
            result = ok;
        }
        done.notify_all();
    }
};

class WsClient::Impl {
  public:
    Impl(Target target, const ConnectOptions& options, asio::ssl::context tls)
        : _target(std::move(target)),
          _keepAlive(options.keepAlive),
          _handshakeTimeout(options.handshakeTimeout),
          _maxMessageSize(options.maxMessageSize),
          _work(asio::make_work_guard(_io)),
          _tls(std::move(tls)),
          _resolver(_io),
          _ws(_io, _tls),
          _deadline(_io),
          _pingTimer(_io) {}

    ~Impl() {
        if (!_thread.joinable()) return;
        asio::post(_io, [this] { Finish(End::Failed, "the connection was dropped by this client"); });
        _work.reset();
        // Every operation ends once the socket is closed; the stop is only a backstop.
        if (_stopped.get_future().wait_for(kCloseWait) != std::future_status::ready) _io.stop();
        _thread.join();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The empty string once the connection is open, else what went wrong.
    std::string Connect(std::stop_token stop) {
        std::future<std::string> connected = _connected.get_future();
        _thread = std::thread([this] { Run(); });
        asio::post(_io, [this] { StartConnect(); });
        std::stop_callback onStop(stop, [this] { asio::post(_io, [this] { Abort("was cancelled"); }); });
        return connected.get();
    }

    ReceiveStatus Receive(std::string& message, milliseconds limit, const std::stop_token& stop) {
        std::unique_lock lock(_lock);
        const auto ready = [this] { return _ready.has_value() || _end != End::None; };
        if (limit.count() > 0) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::min<milliseconds>(limit, kLongestLimit);
            _changed.wait_until(lock, stop, deadline, ready);
        }
        // A stop wins over a message that is ready: the message stays for the next call.
        if (stop.stop_requested()) return ReceiveStatus::Cancelled;
        if (_ready) {
            message = std::move(*_ready);
            _ready.reset();
            lock.unlock();
            asio::post(_io, [this] { StartRead(); });
            return ReceiveStatus::Message;
        }
        if (_end == End::Closed) return ReceiveStatus::Closed;
        if (_end == End::Failed) return ReceiveStatus::Failed;
        return ReceiveStatus::TimedOut;
    }

    bool SendText(std::string_view text, milliseconds limit, const std::stop_token& stop) {
        if (!_open) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::min<milliseconds>(limit, kLongestLimit);
        // Beast takes one write at a time. A writer stuck behind a peer that stopped reading must not hold
        // the others past their own limits, so the wait for the turn is bounded and stoppable too.
        if (!_sendLock.AcquireFor(
                std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()), stop))
            return false;
        struct Release {
            tasks::StoppableLock& lock;
            ~Release() { lock.Release(); }
        } release{_sendLock};

        // The write may outlive this call (it ends when the connection is dropped), so it owns its bytes.
        auto write = std::make_shared<PendingWrite>();
        write->bytes.assign(text.data(), text.size());
        asio::post(_io, [this, write] {
            if (_ended || _closing || _peerClosed) return write->Complete(false);
            _ws.async_write(asio::buffer(write->bytes),
                            [write](error_code ec, std::size_t) { write->Complete(!ec); });
        });
        std::unique_lock wait(write->lock);
        if (write->done.wait_until(wait, stop, deadline, [&] { return write->result.has_value(); }))
            return *write->result;
        wait.unlock();
        // Half a message cannot be taken back: the connection goes, which also ends the write.
        DropNow(stop.stop_requested() ? "a send was cancelled" : "a send did not complete in time");
        return false;
    }

    // Drops the connection at once, without a close frame; every call in progress ends.
    void DropNow(std::string reason) {
        _open = false;
        asio::post(_io,
                   [this, reason = std::move(reason)]() mutable { Finish(End::Failed, std::move(reason)); });
    }

    void Close() {
        if (_closeRequested.exchange(true)) return;
        _open = false;
        asio::post(_io, [this] { BeginClose(); });
        std::unique_lock lock(_lock);
        _changed.wait_for(lock, kCloseWait + std::chrono::seconds(1), [this] { return _end != End::None; });
    }

    bool IsOpen() const { return _open; }

    std::string ErrorText() const {
        std::lock_guard lock(_lock);
        return _error;
    }

  private:
    enum class End { None, Closed, Failed };

    void Run() {
        for (;;) {
            try {
                _io.run();
                break;
            } catch (const std::exception&) {
                // A handler that throws must not end the thread that every other call waits on.
            }
        }
        _stopped.set_value();
    }

    // ---- Everything below runs on the I/O thread. ----

    void StartConnect() {
        _deadline.expires_after(std::min<milliseconds>(_handshakeTimeout, kLongestLimit));
        _deadline.async_wait([this](error_code ec) {
            if (!ec) Abort("timed out after " + std::to_string(_handshakeTimeout.count()) + " ms");
        });
        _resolver.async_resolve(_target.host, _target.port,
                                [this](error_code ec, tcp::resolver::results_type endpoints) {
                                    OnResolved(ec, std::move(endpoints));
                                });
    }

    void OnResolved(error_code ec, tcp::resolver::results_type endpoints) {
        if (ec || !_abortReason.empty())
            return ConnectFailed("cannot resolve " + _target.host + ": " + ec.message());
        asio::async_connect(beast::get_lowest_layer(_ws), endpoints,
                            [this](error_code failure, const tcp::endpoint&) { OnConnected(failure); });
    }

    void OnConnected(error_code ec) {
        if (ec || !_abortReason.empty())
            return ConnectFailed("cannot connect to " + _target.hostPort + ": " + ec.message());
        error_code ignored;
        beast::get_lowest_layer(_ws).set_option(tcp::no_delay(true), ignored);

        // OpenSSL checks the name (or address) while it verifies the chain, so a mismatch fails the
        // handshake.
        SSL* ssl = _ws.next_layer().native_handle();
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);  // whatever the context said
        bool checkSet = false;
        if (_target.ipLiteral) {
            checkSet = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), _target.host.c_str()) == 1;
        } else {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            checkSet = SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                const_cast<char*>(_target.host.c_str())) == 1 &&
                       SSL_set1_host(ssl, _target.host.c_str()) == 1;
        }
        if (!checkSet) return ConnectFailed("cannot set up the certificate check for " + _target.host);
        _ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                         [this](error_code failure) { OnTlsHandshake(failure); });
    }

    void OnTlsHandshake(error_code ec) {
        if (ec || !_abortReason.empty()) {
            std::string text = "TLS handshake with " + _target.hostPort + " failed: " + ec.message();
            const long verify = SSL_get_verify_result(_ws.next_layer().native_handle());
            if (ec && verify != X509_V_OK)
                text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            return ConnectFailed(text);
        }
        _ws.read_message_max(_maxMessageSize);
        _ws.auto_fragment(false);
        _ws.text(true);
        _ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close && !_closing) OnPeerClose();
        });
        _ws.async_handshake(_response, _target.hostHeader, _target.resource,
                            [this](error_code failure) { OnUpgraded(failure); });
    }

    void OnUpgraded(error_code ec) {
        if (ec || !_abortReason.empty()) {
            std::string text = "WebSocket handshake with " + _target.label + " failed: " + ec.message();
            if (ec == websocket::error::upgrade_declined) {
                text += " (HTTP " + std::to_string(_response.result_int());
                const auto reason = _response.reason();
                if (!reason.empty()) text += " " + std::string(reason.data(), reason.size());
                text += ")";
            }
            return ConnectFailed(text);
        }
        _connecting = false;
        _deadline.cancel();
        _open = true;
        _connected.set_value({});
        StartRead();
        ArmKeepAlive();
    }

    void ConnectFailed(std::string text) {
        if (!_abortReason.empty()) text = "connecting to " + _target.label + " " + _abortReason;
        _connecting = false;
        Finish(End::Failed, text);
        _connected.set_value(std::move(text));
    }

    // A stop request or the handshake deadline: every pending step fails, and the first reason is kept.
    void Abort(const std::string& reason) {
        if (!_connecting) return;
        if (_abortReason.empty()) _abortReason = reason;
        Drop();
    }

    void StartRead() {
        if (_reading || _ended) return;
        _reading = true;
        _ws.async_read_some(asio::buffer(_chunk), [this](error_code ec, std::size_t n) { OnRead(ec, n); });
    }

    void OnRead(error_code ec, std::size_t n) {
        _reading = false;
        if (_ended) return;
        if (ec) {
            // After a close frame, the answer's TLS teardown may still fail: the peer did close.
            if (ec == websocket::error::closed || _peerClosed || _closing)
                return Finish(End::Closed, ClosedText());
            return Finish(End::Failed, "the connection to " + _target.label + " failed: " + ec.message());
        }
        _assembling.append(_chunk.data(), n);
        if (!_ws.is_message_done()) return StartRead();
        {
            std::lock_guard lock(_lock);
            _ready = std::move(_assembling);
        }
        _assembling.clear();
        _changed.notify_all();
        // The next read starts when Receive takes this message, so at most one message waits in memory.
    }

    // Beast answers the close frame itself; this only bounds how long that answer may take.
    void OnPeerClose() {
        _peerClosed = true;
        _open = false;
        _pingTimer.cancel();
        ArmCloseDeadline();
    }

    // Beast's own idle timeout would close the connection one interval after an unanswered ping; these
    // pings never do, so the caller's receive limit alone decides when the link is dead.
    void ArmKeepAlive() {
        if (_keepAlive.count() <= 0) return;
        _pingTimer.expires_after(_keepAlive);
        _pingTimer.async_wait([this](error_code ec) {
            if (ec || _ended || _closing || _peerClosed) return;
            if (!_pinging) {
                _pinging = true;
                _ws.async_ping({}, [this](error_code) { _pinging = false; });
            }
            ArmKeepAlive();
        });
    }

    void BeginClose() {
        // After the peer's close frame Beast is already answering it; a second close would be an error.
        if (_ended || _connecting || _peerClosed) return;
        _closing = true;
        _pingTimer.cancel();
        ArmCloseDeadline();
        _ws.async_close(websocket::close_code::normal,
                        [this](error_code) { Finish(End::Closed, ClosedText()); });
    }

    void ArmCloseDeadline() {
        _deadline.expires_after(kCloseWait);
        _deadline.async_wait([this](error_code ec) {
            if (!ec) Drop();  // the pending operations now end, and report how the connection ended
        });
    }

    std::string ClosedText() const {
        if (_closing) return "closed by this client";
        const websocket::close_reason& reason = _ws.reason();
        std::string text = "the server closed the connection (code " + std::to_string(reason.code);
        if (!reason.reason.empty()) text += ": " + std::string(reason.reason.data(), reason.reason.size());
        return text + ")";
    }

    // Records how the connection ended (the first report wins) and releases everything it held.
    void Finish(End end, std::string text) {
        _open = false;
        if (!_ended) {
            _ended = true;
            {
                std::lock_guard lock(_lock);
                _end = end;
                _error = std::move(text);
            }
            _changed.notify_all();
        }
        Drop();
    }

    void Drop() {
        error_code ignored;
        _resolver.cancel();
        _deadline.cancel();
        _pingTimer.cancel();
        beast::get_lowest_layer(_ws).close(ignored);
    }

    const Target _target;
    const milliseconds _keepAlive;
    const milliseconds _handshakeTimeout;
    const std::size_t _maxMessageSize;

    // Declared before everything that uses it, so it is destroyed last.
    asio::io_context _io;
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    asio::ssl::context _tls;
    tcp::resolver _resolver;
    websocket::stream<asio::ssl::stream<tcp::socket>> _ws;
    asio::steady_timer _deadline;  // the connect deadline, later the closing deadline
    asio::steady_timer _pingTimer;
    websocket::response_type _response;
    std::array<char, kReadChunk> _chunk{};
    std::string _assembling;
    std::promise<std::string> _connected;

    // Touched only on the I/O thread.
    std::string _abortReason;
    bool _connecting = true;
    bool _reading = false;
    bool _pinging = false;
    bool _closing = false;
    bool _peerClosed = false;
    bool _ended = false;

    std::atomic<bool> _open{false};
    std::atomic<bool> _closeRequested{false};
    tasks::StoppableLock _sendLock;

    // Written on the I/O thread, read by Receive and ErrorText.
    mutable std::mutex _lock;
    std::condition_variable_any _changed;
    std::optional<std::string> _ready;
    End _end = End::None;
    std::string _error;

    std::promise<void> _stopped;
    std::thread _thread;
};

std::unique_ptr<WsClient> WsClient::Connect(const ConnectOptions& options, std::stop_token stop,
                                            std::string* error) {
    const auto fail = [error](std::string text) -> std::unique_ptr<WsClient> {
        if (error != nullptr) *error = std::move(text);
        return nullptr;
    };
    try {
        std::string problem;
        std::optional<Target> target = ParseUrl(options.url, problem);
        if (!target) return fail("the WebSocket URL cannot be used: " + problem);
        if (stop.stop_requested()) return fail("connecting to " + target->label + " was cancelled");
        std::optional<asio::ssl::context> tls = MakeTlsContext(options.caFile, problem);
        if (!tls) return fail(std::move(problem));
        auto impl = std::make_unique<Impl>(std::move(*target), options, std::move(*tls));
        problem = impl->Connect(stop);
        if (!problem.empty()) return fail(std::move(problem));
        if (error != nullptr) error->clear();
        return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
    } catch (const std::exception& e) {
        return fail(std::string("the WebSocket client cannot start: ") + e.what());
    }
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

WsClient::~WsClient() = default;

ReceiveStatus WsClient::Receive(std::string& message, std::chrono::milliseconds limit, std::stop_token stop) {
    return _impl->Receive(message, limit, stop);
}

bool WsClient::SendText(std::string_view text) {
    return _impl->SendText(text, kLongestLimit, {});
}

bool WsClient::SendText(std::string_view text, std::chrono::milliseconds limit, std::stop_token stop) {
    return _impl->SendText(text, limit, stop);
}

void WsClient::Abort() {
    _impl->DropNow("the connection was dropped by this client");
}

void WsClient::Close() {
    _impl->Close();
}

bool WsClient::IsOpen() const {
    return _impl->IsOpen();
}

std::string WsClient::ErrorText() const {
    return _impl->ErrorText();
}

}  // namespace lumi::ws
