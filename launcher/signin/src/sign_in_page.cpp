#include "lumi/launcher/signin/sign_in_page.hpp"

#include "lumi/text/strings.hpp"

namespace lumi::launcher::signin {

namespace {

struct Texts {
    const char* title;
    const char* message;
};

Texts TextsFor(const std::string& language) {
    if (language == "ko") return {"로그인 완료", "이 창을 닫고 TIRVAL로 돌아가세요."};
    if (language == "ja") return {"ログイン完了", "このウィンドウを閉じて TIRVAL に戻ってください。"};
    if (language == "zh") return {"登录成功", "您可以关闭此窗口，返回 TIRVAL。"};
    return {"Signed in", "You can close this window and return to TIRVAL."};
}

constexpr const char* kStyle =
    "*{margin:0;padding:0;box-sizing:border-box}"
    "html,body{height:100%}"
    "body{background:#0915FF;color:#fff;"
    "font-family:'SUIT','SUIT Variable','Apple SD Gothic Neo','Pretendard',-apple-system,BlinkMacSystemFont,"
    "'Segoe UI',Roboto,sans-serif;"
    "display:flex;align-items:center;justify-content:center;"
    "-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}"
    "main{text-align:center;padding:40px;animation:rise .4s ease both}"
    "@keyframes rise{from{opacity:0;transform:translateY(8px)}to{opacity:1;transform:none}}"
    ".mark{margin-bottom:28px}"
    ".row{display:inline-flex;align-items:center;justify-content:center;gap:9px;margin-bottom:10px}"
    "h1{font-size:24px;font-weight:700;letter-spacing:-0.02em}"
    "p{font-size:15px;line-height:1.5;color:rgba(255,255,255,.72);margin-top:8px}";

// The TIRVAL wordmark, white on the page's blue.
constexpr const char* kWordmark =
    "<svg width=\"212\" height=\"19\" viewBox=\"0 0 2453 220\" aria-hidden=\"true\" fill=\"#fff\" "
    "fill-rule=\"evenodd\" xmlns=\"http://www.w3.org/2000/svg\"><g transform=\"scale(1.2204 1)\">"
    "<path d=\"M0 0H330V44H187V220H143V44H0Z\"/>"
    "<path d=\"M430 0H474V220H430Z\"/>"
    "<path d=\"M570 0H760C830 0 880 35 880 82C880 128 835 160 768 164L895 220H835L712 164H614V220H570Z"
    "M614 44V122H758C805 122 836 108 836 82C836 58 805 44 758 44Z\"/>"
    "<path d=\"M980 0H1028L1130 176L1232 0H1280L1152 220H1108Z\"/>"
    "<path d=\"M1380 220L1508 0H1552L1680 220H1632L1600 164H1460L1428 220ZM1484 122H1576L1530 42Z\"/>"
    "<path d=\"M1780 0H1824V176H2010V220H1780Z\"/>"
    "</g></svg>";

constexpr const char* kCheck =
    "<svg width=\"22\" height=\"22\" viewBox=\"0 0 24 24\" aria-hidden=\"true\" "
    "xmlns=\"http://www.w3.org/2000/svg\">"
    "<circle cx=\"12\" cy=\"12\" r=\"11\" fill=\"#fff\"/>"
    "<path d=\"M7 12.5l3.2 3.2L17 9\" fill=\"none\" stroke=\"#0915FF\" stroke-width=\"2.4\" "
    "stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\"/></svg>";

}  // namespace

std::string SignInLanguage(std::string_view acceptLanguage) {
    const std::string first =
        text::ToLowerAscii(text::Trim(acceptLanguage.substr(0, acceptLanguage.find(','))));
    if (first.size() < 2) return "en";
    const std::string_view code = std::string_view(first).substr(0, 2);
    if (code == "ko" || code == "ja" || code == "zh") return std::string(code);
    return "en";
}

std::string sign_in_page(std::string_view acceptLanguage) {
    const std::string language = SignInLanguage(acceptLanguage);
    const Texts t = TextsFor(language);
    std::string html;
    html += "<!DOCTYPE html><html lang=\"" + language + "\"><head><meta charset=\"utf-8\">";
    html += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
    html += std::string("<title>") + t.title + " · TIRVAL</title>";
    html += std::string("<style>") + kStyle + "</style></head>";
    html += std::string("<body><main><div class=\"mark\">") + kWordmark + "</div>";
    html += std::string("<div class=\"row\">") + kCheck + "<h1>" + t.title + "</h1></div>";
    html += std::string("<p>") + t.message + "</p></main></body></html>";
    return html;
}

}  // namespace lumi::launcher::signin
