/*
 * Gives access to three blocks linked into the program by pairing the symbols at each block's
 * start and end into a pointer and a length.
 */
#include "embedded.hpp"

// Symbols of the blocks in embedded_data.S.
extern "C" {
// Declared as arrays so that each name stands for the address itself; a pointer declaration would
// read the block's first bytes as an address.
extern const std::uint8_t lumi_engine_image_begin[], lumi_engine_image_end[];
extern const std::uint8_t lumi_icon_begin[], lumi_icon_end[];
extern const std::uint8_t lumi_bridge_begin[], lumi_bridge_end[];
}

namespace lumi::shell::embedded {

namespace {
// The end symbol marks the byte after the block: begin 0x1000 and end 0x1400 give 1024 bytes, and
// equal symbols give an empty view.
crypto::ByteView Block(const std::uint8_t* begin, const std::uint8_t* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

crypto::ByteView EngineImage() {
    return Block(lumi_engine_image_begin, lumi_engine_image_end);
}
crypto::ByteView Icon() {
    return Block(lumi_icon_begin, lumi_icon_end);
}
crypto::ByteView BridgeScript() {
    return Block(lumi_bridge_begin, lumi_bridge_end);
}

}  // namespace lumi::shell::embedded
