// A stand-in for the user's browser in sign-in tests, started as $BROWSER with the authorization URL.
// It logs that URL, then requests the redirect URI's listener the way the environment says:
//   FAKE_BROWSER_LOG              file to append "url <URL>" and "page <first line of the answer>" to
//   FAKE_BROWSER_TARGET           path and query to request (default "/?code=test-code"); "none" requests
//   nothing FAKE_BROWSER_ACCEPT_LANGUAGE  Accept-Language header to send (none when unset)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string url = argv[1];
    const char* logPath = std::getenv("FAKE_BROWSER_LOG");
    std::ofstream log(logPath != nullptr ? logPath : "/dev/null", std::ios::app);
    log << "url " << url << "\n" << std::flush;

    const char* target = std::getenv("FAKE_BROWSER_TARGET");
    const std::string path = target != nullptr ? target : "/?code=test-code";
    if (path == "none") return 0;
    std::smatch port;
    if (!std::regex_search(url, port, std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A(\\d+)%2F")))
        return 3;

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port[1])));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (const char* language = std::getenv("FAKE_BROWSER_ACCEPT_LANGUAGE"))
        request += std::string("Accept-Language: ") + language + "\r\n";
    request += "\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 5;
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    log << "page " << answer.substr(0, answer.find("\r\n")) << "\n";
    log << "html "
        << (answer.find("<!DOCTYPE html>") != std::string::npos
                ? answer.substr(answer.find("<!DOCTYPE html>"), 60)
                : "")
        << "\n";
    return 0;
}
