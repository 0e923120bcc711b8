#pragma once

#include "lumi/crypto/bytes.hpp"

// Byte blocks linked into the Launcher at build time.
namespace lumi::shell::embedded {

// The carried Engine executable.
crypto::ByteView EngineImage();
// The application icon (PNG).
crypto::ByteView Icon();
// The script that gives the page its bridge to the native side.
crypto::ByteView BridgeScript();

}  // namespace lumi::shell::embedded
