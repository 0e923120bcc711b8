#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>
#include <utility>

#include "lumi/process/child.hpp"
#include "output_reader.hpp"

namespace lumi::process {

namespace {

namespace fs = std::filesystem;

constexpr DWORD kPipeBuffer = 64 * 1024;
// How long the destructor waits for the killed child to be gone, so that it no longer holds its files.
constexpr DWORD kEndWaitMs = 10'000;

std::string Utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                        nullptr);
    return text;
}

std::string PathUtf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::wstring Wide(std::string_view utf8, const char* what) {
    if (utf8.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
    if (size <= 0) throw ProcessError(std::string(what) + " is not valid UTF-8");
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 && text ? std::wstring(text, length) : L"unknown error";
    if (text) LocalFree(text);
    // The system's messages end with a full stop and a line break.
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    return Utf8(message);
}

[[noreturn]] void Fail(const std::string& what, DWORD error) {
    throw ProcessError(what + ": " + SystemMessage(error) + " (os error " + std::to_string(error) + ")");
}

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : _handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { Close(); }
    Handle(Handle&& other) noexcept : _handle(other.Release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Close();
            _handle = other.Release();
        }
        return *this;
    }

    HANDLE get() const { return _handle; }
    explicit operator bool() const { return _handle != nullptr; }
    HANDLE Release() { return std::exchange(_handle, nullptr); }
    void Close() {
        if (_handle) CloseHandle(_handle);
        _handle = nullptr;
    }

  private:
    HANDLE _handle = nullptr;
};

bool SameName(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// Batch files run through cmd.exe whatever the program named: CreateProcess starts it for them, and its
// parsing of the command line differs from every C runtime's. Windows ignores trailing dots and spaces in a
// file name, so "run.bat." is one too.
bool IsBatchFile(const fs::path& program) {
    std::wstring name = program.filename().wstring();
    while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
        name.pop_back();
    if (name.size() < 4) return false;
    const std::wstring_view extension = std::wstring_view(name).substr(name.size() - 4);
    return SameName(extension, L".bat") || SameName(extension, L".cmd");
}

// Quotes one argument so that CommandLineToArgvW and the C runtimes give it back exactly: backslashes are
// literal except before a quote, where they are doubled, and the quote itself is escaped.
void AppendArgument(std::wstring& line, std::wstring_view arg) {
    line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote follows: the backslashes before it are doubled too.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring CommandLine(const Command& command, const fs::path& program) {
    // The program's name is read up to the next quote, without escapes; a path holds no quotes.
    std::wstring line = L"\"" + program.wstring() + L"\"";
    if (command.verbatimArguments) return line + L" " + Wide(*command.verbatimArguments, "The command line");
    for (const auto& arg : command.args) {
        if (arg.find('\0') != std::string::npos) throw ProcessError("An argument holds a NUL character");
        AppendArgument(line, Wide(arg, "An argument"));
    }
    return line;
}

fs::path SystemFolder() {
    std::wstring folder(MAX_PATH, L'\0');
    const UINT size = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (size == 0 || size >= folder.size()) Fail("Finding the system folder", GetLastError());
    folder.resize(size);
    return fs::path(folder);
}

// This process's environment with `changes` applied, as CreateProcess takes it: "NAME=value" strings each
// ended by a NUL, sorted by name without regard to case, and one more NUL.
std::wstring EnvironmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
    struct Entry {
        std::wstring name;
        std::wstring text;
    };
    std::vector<Entry> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            // Names start after the first character: "=C:=C:\dir" keeps the current folder of drive C.
            entries.push_back({std::wstring(text.substr(0, text.find(L'=', 1))), std::wstring(text)});
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
            throw ProcessError("Environment variable name not allowed: " + name);
        }
        const std::wstring wideName = Wide(name, "An environment variable name");
        std::erase_if(entries, [&](const Entry& e) { return SameName(e.name, wideName); });
        if (value) {
            if (value->find('\0') != std::string::npos)
                throw ProcessError("The value of " + name + " holds a NUL");
            entries.push_back({wideName, wideName + L"=" + Wide(*value, "An environment variable value")});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return CompareStringOrdinal(a.name.data(), static_cast<int>(a.name.size()), b.name.data(),
                                    static_cast<int>(b.name.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e.text;
        block += L'\0';
    }
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

Handle OpenNul() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!nul) Fail("Opening NUL", GetLastError());
    return nul;
}

// One of the child's standard handles: an inheritable handle for the child, and with a pipe this process's
// end (not inheritable).
struct StdioEnds {
    Handle child;
    Handle parent;
};

StdioEnds MakeStdio(Stdio stdio, DWORD which, bool childReads) {
    StdioEnds ends;
    switch (stdio) {
        case Stdio::Null:
            ends.child = OpenNul();
            break;
        case Stdio::Inherit: {
            // A copy of ours, so that it can be inheritable for the child alone. A process without one (a GUI
            // program) passes NUL instead of nothing: some runtimes fail on a missing standard handle.
            const HANDLE own = GetStdHandle(which);
            HANDLE copy = nullptr;
            if (own && own != INVALID_HANDLE_VALUE &&
                DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                                DUPLICATE_SAME_ACCESS)) {
                ends.child = Handle(copy);
            } else {
                ends.child = OpenNul();
            }
            break;
        }
        case Stdio::Pipe: {
            HANDLE read = nullptr;
            HANDLE write = nullptr;
            if (!CreatePipe(&read, &write, nullptr, kPipeBuffer)) Fail("Creating a pipe", GetLastError());
            ends.child = Handle(childReads ? read : write);
            ends.parent = Handle(childReads ? write : read);
            if (!SetHandleInformation(ends.child.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
                Fail("Preparing a pipe", GetLastError());
            }
            break;
        }
    }
    return ends;
}

// The list of handles the child inherits: its own three and nothing else, so that a pipe end another thread
// is just handing to another child never stays open in this one.
class InheritedHandles {
  public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : _handles(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        _storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(_storage.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, _handles.data(),
                                       _handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return;
        }
        _list = list;
    }
    ~InheritedHandles() {
        if (_list) DeleteProcThreadAttributeList(_list);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    // Null when the system refused the list: the child then inherits every inheritable handle, which ours are
    // not, apart from those another thread is passing to another child at this moment.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return _list; }

  private:
    std::vector<HANDLE> _handles;
    std::vector<unsigned char> _storage;
    LPPROC_THREAD_ATTRIBUTE_LIST _list = nullptr;
};

// Blocking reads. A reader blocked on a pipe that a process outside the job still holds is woken with
// CancelSynchronousIo on its thread (Wine implements it too); without such a process, killing the job closes
// every write end and the read ends with ERROR_BROKEN_PIPE by itself.
class HandleSource : public detail::PipeSource {
  public:
    explicit HandleSource(Handle pipe) : _pipe(std::move(pipe)) {}
    ~HandleSource() override {
        if (HANDLE thread = _thread.load()) CloseHandle(thread);
    }

    std::size_t ReadSome(std::span<char> into, const std::stop_token& stop) override {
        if (!_thread.load()) {
            HANDLE thread = nullptr;
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            _thread = thread;
        }
        while (!stop.stop_requested()) {
            DWORD n = 0;
            const DWORD size = static_cast<DWORD>(std::min<std::size_t>(into.size(), MAXDWORD));
            // A read of zero bytes that succeeds is a writer's empty write, not the end.
            if (!ReadFile(_pipe.get(), into.data(), size, &n, nullptr)) return 0;
            if (n > 0) return n;
        }
        return 0;
    }

    void Interrupt() noexcept override {
        if (HANDLE thread = _thread.load()) CancelSynchronousIo(thread);
    }

  private:
    Handle _pipe;
    std::atomic<HANDLE> _thread = nullptr;
};

DWORD Milliseconds(std::chrono::milliseconds timeout) {
    return static_cast<DWORD>(std::min<long long>(detail::Bounded(timeout).count(), INFINITE - 1));
}

}  // namespace

// The child runs in a job object of its own that every process it starts joins too. The job is killed
// with TerminateJobObject, and also when its last handle closes, so even a crash of this process ends the
// tree.
struct Child::State {
    Handle process;
    Handle job;
    DWORD pid = 0;
    std::mutex inputMutex;
    Handle input;
    std::unique_ptr<detail::OutputReader> output;
    std::unique_ptr<detail::OutputReader> error;

    std::mutex statusMutex;
    std::optional<ExitCode> exit;

    std::optional<ExitCode> Observe(DWORD ms) {
        {
            std::lock_guard lock(statusMutex);
            if (exit) return exit;
        }
        if (WaitForSingleObject(process.get(), ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!GetExitCodeProcess(process.get(), &code)) return std::nullopt;
        std::lock_guard lock(statusMutex);
        exit = static_cast<ExitCode>(code);
        return exit;
    }
};

Command BatchFileCommand(const fs::path& batchFile, const std::vector<std::string>& args) {
    std::vector<std::string> all{PathUtf8(batchFile)};
    all.insert(all.end(), args.begin(), args.end());
    std::wstring inner;
    for (const auto& arg : all) {
        if (arg.find_first_of(std::string_view("\"%\r\n\0", 5)) != std::string::npos) {
            throw ProcessError("An argument for a batch file holds a quote, a percent sign or a line break");
        }
        // Every argument in quotes, even without a blank: cmd.exe reads & | < > ^ outside quotes as syntax.
        // Backslashes before the closing quote are doubled for the C runtime that reads them in the end.
        const std::wstring wide = Wide(arg, "An argument");
        const std::size_t kept = wide.find_last_not_of(L'\\');
        const std::size_t trailing = kept == std::wstring::npos ? wide.size() : wide.size() - kept - 1;
        inner += L" \"" + wide + std::wstring(trailing, L'\\') + L"\"";
    }
    Command command;
    command.program = SystemFolder() / "cmd.exe";
    // /s: only the outer quotes go, so every argument keeps its own.
    command.verbatimArguments = "/d /s /v:off /c \"" + Utf8(std::wstring_view(inner).substr(1)) + "\"";
    return command;
}

Child::Child(const Command& command) : _state(std::make_unique<State>()) {
    const fs::path program = fs::absolute(command.program);
    if (IsBatchFile(program) && !command.verbatimArguments) {
        throw ProcessError(
            "Refusing to start " + PathUtf8(program) +
            ": batch files run through cmd.exe, which reads arguments differently; start cmd.exe "
            "with it explicitly");
    }
    std::wstring commandLine = CommandLine(command, program);
    std::wstring environment = EnvironmentBlock(command.environment);

    StdioEnds input = MakeStdio(command.input, STD_INPUT_HANDLE, true);
    StdioEnds output = MakeStdio(command.output, STD_OUTPUT_HANDLE, false);
    StdioEnds error = MakeStdio(command.error, STD_ERROR_HANDLE, false);
    const InheritedHandles inherited({input.child.get(), output.child.get(), error.child.get()});

    _state->job = Handle(CreateJobObjectW(nullptr, nullptr));
    if (!_state->job) Fail("Creating a job object", GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(_state->job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        Fail("Setting up a job object", GetLastError());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.child.get();
    startup.StartupInfo.hStdOutput = output.child.get();
    startup.StartupInfo.hStdError = error.child.get();
    startup.lpAttributeList = inherited.get();
    // Suspended until it is in the job: nothing it starts may escape the job before that.
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (inherited.get()) flags |= EXTENDED_STARTUPINFO_PRESENT;
    const std::wstring workDir = command.workDir.empty() ? std::wstring() : command.workDir.wstring();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        environment.data(), workDir.empty() ? nullptr : workDir.c_str(), &startup.StartupInfo,
                        &info)) {
        Fail("Starting " + PathUtf8(program) +
                 (workDir.empty() ? std::string() : " in " + PathUtf8(command.workDir)),
             GetLastError());
    }
    _state->process = Handle(info.hProcess);
    const Handle thread(info.hThread);
    _state->pid = info.dwProcessId;
    if (!AssignProcessToJobObject(_state->job.get(), _state->process.get())) {
        const DWORD reason = GetLastError();
        TerminateProcess(_state->process.get(), kKilledStatus);
        Fail("Putting " + PathUtf8(program) + " into a job object", reason);
    }
    ResumeThread(thread.get());

    // Only the child keeps its ends: a read must see the end of the stream once the child's tree closes them.
    input.child.Close();
    output.child.Close();
    error.child.Close();
    _state->input = std::move(input.parent);
    try {
        if (output.parent) {
            _state->output = std::make_unique<detail::OutputReader>(
                std::make_unique<HandleSource>(std::move(output.parent)));
        }
        if (error.parent) {
            _state->error = std::make_unique<detail::OutputReader>(
                std::make_unique<HandleSource>(std::move(error.parent)));
        }
    } catch (...) {
        // The destructor will not run: the job must not outlive this.
        KillTree();
        throw;
    }
}

Child::~Child() {
    KillTree();
    CloseInput();
    WaitForSingleObject(_state->process.get(), kEndWaitMs);
    _state->output.reset();
    _state->error.reset();
}

bool Child::Write(std::string_view bytes) {
    std::lock_guard lock(_state->inputMutex);
    if (!_state->input) return false;
    while (!bytes.empty()) {
        DWORD n = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        if (!WriteFile(_state->input.get(), bytes.data(), size, &n, nullptr)) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

void Child::CloseInput() {
    std::lock_guard lock(_state->inputMutex);
    _state->input.Close();
}

ReadResult Child::Read(Channel channel, std::chrono::milliseconds timeout) {
    auto& reader = channel == Channel::Output ? _state->output : _state->error;
    if (!reader) return {ReadResult::Status::End, {}};
    return reader->Read(timeout);
}

std::optional<ExitCode> Child::WaitFor(std::chrono::milliseconds timeout) {
    return _state->Observe(Milliseconds(timeout));
}

ExitCode Child::Wait(std::stop_token stop) {
    const std::stop_callback onStop(stop, [this] { KillTree(); });
    // Nothing but a broken handle makes the wait fail.
    return _state->Observe(INFINITE).value_or(-1);
}

void Child::KillTree() noexcept {
    TerminateJobObject(_state->job.get(), static_cast<UINT>(kKilledStatus));
}

long Child::id() const noexcept {
    return static_cast<long>(_state->pid);
}

}  // namespace lumi::process
