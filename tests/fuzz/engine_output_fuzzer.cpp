// The Engine's standard output as the Launcher reads it: any bytes, cut anywhere, must only ever yield
// the three forwarded events or the request to exit.
#include "lumi/launcher/engine_relay.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    lumi::launcher::EngineOutputRelay relay;
    // The first byte decides where the input is cut into two reads.
    const std::size_t cut = size == 0 ? 0 : data[0] % size;
    auto actions = relay.Feed(bytes.substr(0, cut));
    auto more = relay.Feed(bytes.substr(cut));
    actions.insert(actions.end(), more.begin(), more.end());
    auto last = relay.Finish();
    actions.insert(actions.end(), last.begin(), last.end());
    for (const auto& action : actions) {
        if (action.kind == lumi::launcher::RelayAction::Kind::Exit) continue;
        if (action.event != "engine-status" && action.event != "engine-org-select" &&
            action.event != "engine-self-update") {
            std::abort();
        }
        if (!action.payload.is_object()) std::abort();
    }
    return 0;
}
