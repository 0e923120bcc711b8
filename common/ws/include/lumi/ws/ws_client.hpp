#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace lumi::ws {

struct ConnectOptions {
    // wss://host[:port]/path?query. Plain ws:// is refused: the query carries a token. The query never
    // appears in an error text.
    std::string url;
    // A private certificate authority to trust instead of the system's; when absent,
    // lumi::http::TrustedCaFile() decides, else the system store. Certificates are always verified, host
    // name (or IP address) included.
    std::optional<std::filesystem::path> caFile;
    // A protocol ping is sent this often while the connection is open (zero or less: never). A ping that
    // goes unanswered never closes the connection: the caller's receive limit decides that.
    std::chrono::milliseconds keepAlive{20000};
    // For the whole connect: name lookup, TCP, TLS and the WebSocket upgrade.
    std::chrono::milliseconds handshakeTimeout{30000};
    // A longer incoming message fails the connection instead of filling memory.
    std::size_t maxMessageSize = std::size_t{64} << 20;
};

enum class ReceiveStatus {
    Message,    // one whole message
    TimedOut,   // the limit passed first; the connection stays open and nothing is lost
    Closed,     // the peer sent a close frame and it was answered, or Close() was called
    Failed,     // the connection broke (see ErrorText())
    Cancelled,  // `stop` was requested; the connection stays open and nothing is lost
};

// A WebSocket client over TLS with blocking, cancellable calls. One I/O thread per client does the work;
// every call may come from any thread. Receive has a single reader; sends from several threads are
// serialised. Never throws.
class WsClient {
  public:
    // nullptr, with *error set (when error is not null), when the URL is not valid, the connection or a
    // handshake fails, the handshake timeout passes or `stop` is requested.
    static std::unique_ptr<WsClient> Connect(const ConnectOptions& options, std::stop_token stop,
                                             std::string* error);

    // Drops the connection without a close frame if it is still open. No other call may be in progress.
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // One whole message (text or binary) as bytes, assembled from reads of at most 8,192 bytes; the caller
    // decodes UTF-8. A fresh `limit` per call. The next message is read ahead while the caller works, so
    // pings and a close from the peer are answered promptly. After TimedOut or Cancelled a message that was
    // on its way is returned by the next call. After Closed or Failed every later call says the same.
    // A close frame is answered with the code it carried (1000 when it carried none) and an empty reason.
    ReceiveStatus Receive(std::string& message, std::chrono::milliseconds limit, std::stop_token stop = {});

    // One complete text message; blocks until it is written. False when the connection is not open or the
    // write fails. Close() from another thread ends a write that the peer does not take.
    bool SendText(std::string_view text);
    // The same within `limit`, and stoppable. When the time runs out or `stop` is requested, the message is
    // abandoned; if it was already on its way the connection is dropped (half a message cannot be taken
    // back), so a peer that stops reading never holds a sender for longer than its limit.
    bool SendText(std::string_view text, std::chrono::milliseconds limit, std::stop_token stop);

    // Drops the connection now, without a close frame or any wait: sends and receives in progress end.
    void Abort();

    // A normal close (1000, empty reason), waiting a few seconds at most for the peer's answer, then the
    // connection is dropped. Errors are ignored; a second call does nothing.
    void Close();

    bool IsOpen() const;

    // Why the connection ended (empty while it is open); never contains the URL's query.
    std::string ErrorText() const;

  private:
    class Impl;
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace lumi::ws
