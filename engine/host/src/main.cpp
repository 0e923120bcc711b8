#include "lumi/host/program.hpp"

#include <exception>
#include <string>
#include <vector>

#include "lumi/state/crash_log.hpp"

int main(int argc, char** argv) {
    try {
        return lumi::host::Program::Main(std::vector<std::string>(argv + 1, argv + argc));
    } catch (...) {
        lumi::state::CrashLog::Write(std::current_exception());
        return 1;
    }
}
