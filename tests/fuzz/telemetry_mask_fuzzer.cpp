// Diagnostics and tool output on their way out: masking and redaction never crash, the mask keeps at most its
// 1,500 characters, and masking what was already masked changes nothing more.
#include "lumi/agent/agent_messages.hpp"
#include "lumi/agent/file_scope.hpp"
#include "lumi/text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string masked = lumi::agent::MaskTelemetry(text);
    if (lumi::text::CharCount(masked) > 1500) std::abort();
    if (lumi::agent::MaskTelemetry(masked) != masked) std::abort();
    (void)lumi::agent::RedactSensitiveText(text);
    (void)lumi::agent::UserSafeError(text);
    (void)lumi::agent::DecodeProcessOutput(text);
    (void)lumi::agent::SanitizeUserText(text);
    return 0;
}
