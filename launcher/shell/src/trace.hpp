#pragma once

#include <string>

namespace lumi::shell {

// Milestones of a run, appended one per line to the file named by LUMI_LAUNCHER_TRACE (tests and
// benchmarks watch it); nothing happens without that variable. Never carries secrets.
bool TraceEnabled();
void Trace(const std::string& line);

// Diagnostics at error level, on standard error.
void Diagnostic(const std::string& line);

}  // namespace lumi::shell
