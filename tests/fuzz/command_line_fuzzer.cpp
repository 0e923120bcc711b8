// Command lines from the Launcher: whatever arrives must parse or be dropped, and whatever parses must
// come back out as a pure-ASCII event line that reads back as the same document.
#include "lumi/host/line_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto command = lumi::host::ParseCommandLine(line);
    if (!command) return 0;

    const std::string encoded = lumi::host::EncodeEventLine(command->doc);
    for (char c : encoded) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '<' || c == '>' || c == '&' || c == '\'' ||
            c == '`' || c == '\r' || c == '\n') {
            std::abort();
        }
    }
    auto back = lumi::json::TryParse(encoded);
    if (!back || *back != command->doc) std::abort();
    return 0;
}
