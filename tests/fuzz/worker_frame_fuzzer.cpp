// Messages from the cloud worker: whatever arrives, reading it must not crash or throw, and a command is
// only ever handed on with both its id and its kind.
#include "lumi/cloud/worker_frames.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const auto frame = lumi::cloud::ParseWorkerFrame(message);
    if (!frame) return 0;
    if (!frame->doc.is_object()) std::abort();
    (void)lumi::cloud::ReadLeaseFields(frame->doc);
    if (auto command = lumi::cloud::ReadCommandFrame(frame->doc)) {
        if (!frame->doc["id"].is_string() || !frame->doc["kind"].is_string()) std::abort();
        if (command->payloadLease && !command->payload.is_object()) std::abort();
    }
    return 0;
}
