#include "lumi/db/client_runner.hpp"

#include "executor_common.hpp"
#include "lumi/commands/error_normalizer.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/process/child.hpp"
#include "lumi/text/strings.hpp"

#include <memory>

namespace lumi::db {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What is kept of a channel's text for an error message.
constexpr std::size_t kMessageBytes = 64 * 1024;

void KeepForMessage(std::string& kept, const std::string& bytes) {
    if (kept.size() < kMessageBytes) kept.append(bytes, 0, kMessageBytes - kept.size());
}

// The server ended the statement at the session's limit (PostgreSQL, MariaDB, MySQL, in their English).
bool ServerTimedOut(std::string_view error) {
    for (const std::string_view said : {std::string_view("canceling statement due to statement timeout"),
                                        std::string_view("max_statement_time exceeded"),
                                        std::string_view("maximum statement execution time exceeded")})
        if (error.find(said) != std::string_view::npos) return true;
    return false;
}

bool IsBlank(std::string_view text) {
    return text::Trim(text).empty();
}

}  // namespace

QueryResult ReadDelimitedProcess(const ClientInvocation& invocation, bool hasHeader, int cap,
                                 std::stop_token cancel, std::chrono::milliseconds limit,
                                 std::size_t maxBytes) {
    const auto deadline = Clock::now() + limit;
    process::Command command;
    command.program = invocation.program;
    command.args = invocation.args;
    command.environment = invocation.environment;
    command.input = invocation.input ? process::Stdio::Pipe : process::Stdio::Null;
    std::unique_ptr<process::Child> child;
    try {
        child = std::make_unique<process::Child>(command);
    } catch (const std::exception& e) {
        return detail::ErrorResult(commands::ErrorNormalizer::Normalize(e.what()));
    }
    for (auto& [name, value] : command.environment)
        if (value) std::fill(value->begin(), value->end(), '\0');
    std::stop_callback stopOnCancel(cancel, [&child] { child->KillTree(); });
    if (invocation.input) {
        // A client that ends without reading its script fails below, by its exit and its message.
        child->Write(*invocation.input);
        child->CloseInput();
    }

    DelimitedOutputParser parser(invocation.format, hasHeader, cap, maxBytes);
    std::string output;
    std::string error;
    bool outputEnded = false;
    bool errorEnded = false;
    auto timedOut = [&] { return cancel.stop_requested() || Clock::now() >= deadline; };
    while (!outputEnded || !errorEnded) {
        if (timedOut()) {
            child->KillTree();
            return detail::ErrorResult(std::string(detail::kTimedOutText));
        }
        if (!outputEnded) {
            const auto read = child->Read(process::Channel::Output, 50ms);
            if (read.status == process::ReadResult::Status::End) {
                outputEnded = true;
            } else if (read.status == process::ReadResult::Status::Data) {
                KeepForMessage(output, read.bytes);
                if (!parser.Feed(read.bytes)) {
                    // The row after the cap, or the byte budget, was reached: the rest is not needed, and
                    // the client may still be sending a large result.
                    child->KillTree();
                    return parser.TakeResult();
                }
            }
        }
        if (!errorEnded) {
            const auto read = child->Read(process::Channel::Error, outputEnded ? 50ms : 0ms);
            if (read.status == process::ReadResult::Status::End)
                errorEnded = true;
            else if (read.status == process::ReadResult::Status::Data)
                KeepForMessage(error, read.bytes);
        }
    }
    std::optional<process::ExitCode> exit;
    while (!(exit = child->WaitFor(50ms))) {
        if (timedOut()) {
            child->KillTree();
            return detail::ErrorResult(std::string(detail::kTimedOutText));
        }
    }
    if (cancel.stop_requested()) return detail::ErrorResult(std::string(detail::kTimedOutText));
    if (*exit != 0) {
        if (ServerTimedOut(error)) return detail::ErrorResult(std::string(detail::kTimedOutText));
        return detail::ErrorResult(commands::ErrorNormalizer::Normalize(IsBlank(error) ? output : error));
    }
    if (!IsBlank(error) && LooksLikeError(error))
        return detail::ErrorResult(commands::ErrorNormalizer::Normalize(error));
    parser.Finish();
    return parser.TakeResult();
}

}  // namespace lumi::db
