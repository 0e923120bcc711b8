/*
 * Decides which start becomes the running instance and carries short text messages to it from
 * later ones. TryAcquire takes an exclusive lock and keeps its descriptor for the object's life;
 * the kernel drops the lock with the process, so a crash leaves none behind. Listen then opens the
 * socket, and OnIncoming reads each connection on the main loop and hands the text to Deliver.
 * Since the lock is taken before the socket exists, Notify has to retry for a while.
 */
#include "single_instance.hpp"

#include "lumi/platform/file_io.hpp"
#include "lumi/platform/folders.hpp"
#include "trace.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace lumi::shell {

namespace fs = std::filesystem;

namespace {

fs::path SocketPath(const fs::path& dir) {
    return dir / "launcher.sock";
}

gboolean OnIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
    auto* instance = static_cast<SingleInstance*>(self);
    GSocket* socket = g_socket_connection_get_socket(connection);
    GCredentials* credentials = g_socket_get_credentials(socket, nullptr);
    // The user id comes from the kernel, not from what the client sends. Missing credentials count
    // as another user.
    const bool sameUser =
        credentials != nullptr && g_credentials_get_unix_user(credentials, nullptr) == ::getuid();
    if (credentials != nullptr) g_object_unref(credentials);
    if (!sameUser) return TRUE;

    // A client that connects and says nothing may hold the main loop for at most this long.
    g_socket_set_timeout(socket, 1);
    char buffer[256] = {};
    // A single read makes the message, so at most 255 bytes are taken. Zero means the client
    // closed, a negative value an error or the timeout; neither delivers anything.
    const gssize n = g_socket_receive(socket, buffer, sizeof buffer - 1, nullptr, nullptr);
    if (n <= 0) return TRUE;
    std::string message(buffer, static_cast<std::size_t>(n));
    // Notify ends its text with a line break, so "raise\n" becomes the "raise" that the handler
    // compares with.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    instance->Deliver(message);
    return TRUE;
}

}  // namespace

fs::path SingleInstance::Dir() {
    // A relative value is passed over, since it would make the folder depend on the working
    // directory and two starts could miss each other.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return fs::path(runtime) / "lumivern";
    }
    auto local = platform::LocalAppDataDir();
    return (local ? *local : fs::temp_directory_path()) / "lumivern" / "launcher";
}

std::unique_ptr<SingleInstance> SingleInstance::TryAcquire(const fs::path& dir) {
    platform::CreatePrivateDirectories(dir);
    // The file stays behind after exit; only the lock on it counts. O_CLOEXEC matters because a
    // started program that inherited the descriptor would keep the lock held after the Launcher
    // ends.
    const int fd = ::open((dir / "launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Callers see the same nullptr here as for a lock that is taken.
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<SingleInstance>(new SingleInstance(dir, fd));
}

bool SingleInstance::Notify(const fs::path& dir, const std::string& message) {
    const std::string path = SocketPath(dir).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address field has a fixed size and must also hold the terminator, so a longer path fails
    // here instead of being cut.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Tries at least once, then about every 50 ms for 3 seconds, so roughly 60 times when
    // connecting fails at once.
    do {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string line = message + "\n";
            // Without MSG_NOSIGNAL a closed receiver could end this process, as Run ignores
            // SIGPIPE only after this call. True means the bytes were handed to the socket, not
            // that they were acted on.
            const bool sent =
                ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
            ::close(fd);
            return sent;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The socket file is removed before the lock is released. The other way round, a new instance
// could already have bound the path, and its socket would be deleted.
SingleInstance::~SingleInstance() {
    if (_service != nullptr) {
        g_socket_service_stop(_service);
        g_object_unref(_service);
        ::unlink(SocketPath(_dir).c_str());
    }
    ::close(_lockFd);
}

// The callback is stored before the service starts, so the first message already finds it.
void SingleInstance::Listen(std::function<void(const std::string&)> onMessage) {
    _onMessage = std::move(onMessage);
    const std::string path = SocketPath(_dir).string();
    ::unlink(path.c_str());  // a socket left by a crashed instance; we hold the lock, so it is not live
    _service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(_service), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
        // Later starts will not reach this instance; they still end without a second window.
        Diagnostic(std::string("the instance socket cannot listen: ") +
                   (error != nullptr ? error->message : path));
        if (error != nullptr) g_error_free(error);
    }
    g_object_unref(address);
    g_signal_connect(_service, "incoming", G_CALLBACK(OnIncoming), this);
    g_socket_service_start(_service);
}

}  // namespace lumi::shell
