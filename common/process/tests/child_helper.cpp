// The child the process tests start: one mode per behaviour they look at, chosen by the first argument.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

// Flushes each time because stdio holds back output to a pipe until its buffer fills, and the
// parent would wait for text already written. The explicit length lets NUL bytes through.
void Put(std::FILE* to, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), to);
    std::fflush(to);
}

[[noreturn]] void SleepForever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

#ifdef _WIN32
// The first call only measures and the second converts. An empty text returns early because the
// system call treats a length of zero as an error.
std::string Utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                        nullptr);
    return text;
}

// The arguments as the system's own parser splits the command line, in UTF-8.
std::vector<std::string> Arguments(int, char**) {
    int count = 0;
    // The system allocates the array and its strings as one block, so the single LocalFree below
    // releases both, after the texts have been copied.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.push_back(Utf8(wide[i]));
    LocalFree(wide);
    return args;
}

// The measuring call counts the terminating NUL and the second call does not, so the resize cuts
// it off: "abc" gives 4, then 3. A variable that is set but empty gives 1, then 0, which keeps it
// apart from an unset one.
std::string Variable(const std::string& name) {
    const std::wstring wide = std::filesystem::path(std::u8string(name.begin(), name.end())).wstring();
    const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) return "<unset>";
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
    return Utf8(value);
}

// A grandchild on the same standard output and error, in the same job.
long StartGrandchild() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The quotes keep a program path with spaces in one piece, so that "hold" arrives as the first
    // argument. CreateProcessW may write into the command line, hence the mutable string.
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" hold";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
        return -1;
    }
    // Closing these handles does not end the grandchild; only its id is needed from here on.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<long>(info.dwProcessId);
}
#else
std::vector<std::string> Arguments(int argc, char** argv) {
    return {argv, argv + argc};
}

std::string Variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "<unset>";
}

// The link leads to this same program, also when the spawned process resolves it. Without file
// actions the grandchild keeps this process's standard output and error. posix_spawn returns an
// error number rather than setting errno, so anything but 0 becomes -1.
long StartGrandchild() {
    char self[] = "/proc/self/exe";
    char hold[] = "hold";
    char* argv[] = {self, hold, nullptr};
    pid_t pid = -1;
    return ::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Bytes pass unchanged: no CR added before LF.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::vector<std::string> args = Arguments(argc, argv);
    // A missing mode becomes an empty text, which matches no branch and ends in the error at the
    // bottom.
    const std::string mode = args.size() > 1 ? args[1] : "";
    const std::string param = args.size() > 2 ? args[2] : "";

    if (mode == "echo") {
        // Whatever arrives is passed on at once, not once a buffer is full.
        char buffer[65536];
        // Zero at the end of the input and a negative count after an error both end the loop, and
        // the child then exits with 0.
        int n;
#ifdef _WIN32
        while ((n = _read(0, buffer, sizeof buffer)) > 0)
#else
        while ((n = static_cast<int>(::read(0, buffer, sizeof buffer))) > 0)
#endif
            Put(stdout, std::string_view(buffer, static_cast<std::size_t>(n)));
    } else if (mode == "args") {
        // NUL after each, so that any text, newlines too, comes back unambiguously.
        for (std::size_t i = 2; i < args.size(); ++i)
            Put(stdout, args[i] + '\0');
    } else if (mode == "env") {
        Put(stdout, Variable(param));
    } else if (mode == "cwd") {
        const std::u8string cwd = std::filesystem::current_path().u8string();
        Put(stdout, std::string(cwd.begin(), cwd.end()));
    } else if (mode == "stderr") {
        Put(stderr, param);
    } else if (mode == "exit") {
        return std::atoi(param.c_str());
    } else if (mode == "flood") {
        // Both channels at once, so that a parent reading them one after the other would deadlock.
        const std::size_t total = std::stoul(param);
        std::string chunk(4096, '\0');
        // The last chunk is cut to what remains, and the alphabet runs on across chunks. A total
        // of 5000 gives chunks of 4096 and 904 bytes, the second starting with 'o' because 4096 %
        // 26 is 14.
        for (std::size_t done = 0; done < total; done += chunk.size()) {
            chunk.resize(std::min<std::size_t>(4096, total - done));
            for (std::size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = static_cast<char>('a' + (done + i) % 26);
            Put(stdout, chunk);
            Put(stderr, chunk);
        }
    } else if (mode == "sleep") {
        // Tells the parent that the child is up; after this line the output stays silent but open.
        Put(stdout, "ready\n");
        SleepForever();
    } else if (mode == "tree") {
        // The parent reads this line to know that the grandchild exists before it ends the tree;
        // -1 means the start failed.
        Put(stdout, std::to_string(StartGrandchild()) + "\n");
        SleepForever();
    } else if (mode == "hold") {
        // Writes nothing: the process matters only for being alive and for the pipe ends it
        // inherited.
        SleepForever();
    } else {
        Put(stderr, "unknown mode: " + mode + "\n");
        return 100;
    }
    return 0;
}
