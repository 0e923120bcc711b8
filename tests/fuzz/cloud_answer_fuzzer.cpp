// The cloud's REST answers: every reader takes the same bytes. Nothing may crash or throw, and no row
// without its key fields may come through.
#include "lumi/cloud/api_answers.hpp"
#include "lumi/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace answers = lumi::cloud::answers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)answers::ErrorField(body);
    (void)answers::OverFlag(body);
    (void)answers::JwtRole(body);
    (void)answers::DbConnections(body);
    if (auto refs = answers::ActiveConnRefs(body)) {
        for (const auto& ref : *refs)
            if (ref.find_first_not_of(" \t\r\n") == std::string::npos) std::abort();
    }
    if (auto page = answers::MirrorRestorePage(body, 7)) {
        for (const auto& row : page->Rows)
            if (row.Table.empty() || row.Pk.empty() || (row.Deleted != 0 && row.Deleted != 1)) std::abort();
    }
    if (auto page = answers::ChatMirrorPage(body, 7)) {
        for (const auto& row : page->Rows)
            if (row.Id.empty()) std::abort();
    }
    if (auto page = answers::ConvMetaPage(body, 7)) {
        for (const auto& row : page->Rows)
            if (row.Id.empty()) std::abort();
    }
    if (auto doc = lumi::json::TryParse(body)) {
        (void)answers::Workspaces(*doc);
        (void)answers::WorkerTokenFrom(*doc);
    }
    return 0;
}
