// A database client's output: whatever it prints, reading must not crash, every row has exactly one cell per
// column, the cap holds, and the bytes read in two pieces give the same rows as read at once.
#include "lumi/db/delimited_output.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

lumi::db::QueryResult Read(lumi::db::OutputFormat format, bool header, int cap, std::string_view first,
                           std::string_view second) {
    lumi::db::DelimitedOutputParser parser(format, header, cap);
    if (parser.Feed(first)) parser.Feed(second);
    parser.Finish();
    return parser.TakeResult();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto format = (data[0] & 1) ? lumi::db::OutputFormat::Csv : lumi::db::OutputFormat::TabEscaped;
    const bool header = (data[0] & 2) != 0;
    const int cap = 1 + (data[0] >> 2);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t cut = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
    const auto whole = Read(format, header, cap, bytes, {});
    const auto pieces = Read(format, header, cap, bytes.substr(0, cut), bytes.substr(cut));
    if (whole.Columns != pieces.Columns || whole.Rows != pieces.Rows || whole.Truncated != pieces.Truncated)
        std::abort();
    if (static_cast<int>(whole.Rows.size()) > cap || whole.RowCount != static_cast<int>(whole.Rows.size()))
        std::abort();
    for (const auto& row : whole.Rows)
        if (row.size() != whole.Columns.size()) std::abort();
    return 0;
}
