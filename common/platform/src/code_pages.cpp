#include "lumi/platform/code_pages.hpp"

#ifdef _WIN32
#include "windows/win_util.hpp"
#else
#include <iconv.h>

#include <cerrno>
#endif

namespace lumi::platform {

namespace {

// EUC-KR is a part of code page 949; Windows without 51949 (Wine, for one) still decodes it that way.
unsigned Effective(unsigned codePage) {
    return codePage == 51949 ? 949 : codePage;
}

}  // namespace

#ifdef _WIN32

std::optional<std::string> DecodeCodePage(std::string_view bytes, unsigned codePage) {
    if (bytes.empty()) return std::string();
    const UINT page = Effective(codePage);
    const int size = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(),
                                           static_cast<int>(bytes.size()), nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                          wide.data(), size);
    return win::Narrow(wide);
}

#else

std::optional<std::string> DecodeCodePage(std::string_view bytes, unsigned codePage) {
    if (Effective(codePage) != 949) return std::nullopt;
    iconv_t converter = ::iconv_open("UTF-8", "CP949");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* next = out.data();
    std::size_t outLeft = out.size();
    bool ok = true;
    while (inLeft > 0) {
        if (::iconv(converter, &in, &inLeft, &next, &outLeft) != static_cast<std::size_t>(-1)) continue;
        if (errno != E2BIG) {
            ok = false;  // an invalid or cut-off sequence
            break;
        }
        const std::size_t used = static_cast<std::size_t>(next - out.data());
        out.resize(out.size() * 2);
        next = out.data() + used;
        outLeft = out.size() - used;
    }
    ::iconv_close(converter);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

#endif

}  // namespace lumi::platform
