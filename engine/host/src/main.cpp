#include "lumi/host/program.hpp"

#include <exception>
#include <string>
#include <vector>

#include "lumi/platform/environment.hpp"
#include "lumi/state/crash_log.hpp"

int main(int argc, char** argv) {
    try {
        return lumi::host::Program::Main(lumi::platform::ProgramArguments(argc, argv));
    } catch (...) {
        lumi::state::CrashLog::Write(std::current_exception());
        return 1;
    }
}
