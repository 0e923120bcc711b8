// What reaches the sign-in from outside: the redirect's request target and the web service's answer.
#include "lumi/launcher/signin/google_login.hpp"
#include "lumi/launcher/signin/sign_in_page.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)lumi::launcher::signin::ExtractCode(input);
    const std::string language = lumi::launcher::signin::SignInLanguage(input);
    if (language != "ko" && language != "ja" && language != "zh" && language != "en") std::abort();
    const auto outcome = lumi::launcher::signin::InterpretExchangeResponse(input);
    if (!outcome.result && outcome.error.empty()) std::abort();
    return 0;
}
