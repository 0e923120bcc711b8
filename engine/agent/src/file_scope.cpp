#include "lumi/agent/file_scope.hpp"

#include "lumi/platform/environment.hpp"
#include "lumi/regex/regex.hpp"
#include "lumi/state/paths.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace lumi::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBytes = 524288;
constexpr std::size_t kBinaryProbe = 8192;
constexpr std::int64_t kMaxLines = 2000;
constexpr std::size_t kMaxLineChars = 2000;

std::optional<fs::path> Resolved(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return std::nullopt;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) return std::nullopt;
    return resolved;
}

std::int64_t PositiveOr(const json::Json& input, std::string_view key, std::int64_t fallback) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_number_integer()) return fallback;
    const auto value = it->get<std::int64_t>();
    return value > 0 ? value : fallback;
}

}  // namespace

void FileScope::SetRoots(const std::vector<fs::path>& roots) {
    auto resolved = std::make_shared<std::vector<fs::path>>();
    for (const fs::path& root : roots) {
        if (auto path = Resolved(root)) resolved->push_back(std::move(*path));
    }
    std::lock_guard lock(_lock);
    _roots = std::move(resolved);
}

std::size_t FileScope::RootCount() const {
    return Roots()->size();
}

std::shared_ptr<const std::vector<fs::path>> FileScope::Roots() const {
    std::lock_guard lock(_lock);
    return _roots;
}

std::optional<fs::path> FileScope::IsAllowed(std::string_view path) const {
    if (text::IsBlank(path)) return std::nullopt;
    const auto roots = Roots();
    if (roots->empty()) return std::nullopt;
    const auto resolved = Resolved(platform::PathFromUtf8(path));
    if (!resolved) return std::nullopt;
    for (const fs::path& root : *roots) {
        if (state::IsSameOrInside(*resolved, root)) return resolved;
    }
    return std::nullopt;
}

json::Json ReadToolSpec() {
    using json::Json;
    Json properties;
    properties["file_path"] = {{"type", "string"}, {"description", "읽을 파일 경로(허용 작업 폴더 내부)."}};
    properties["offset"] = {{"type", "integer"}, {"description", "시작 줄(1-기반, 선택)."}};
    properties["limit"] = {{"type", "integer"}, {"description", "읽을 최대 줄 수(선택)."}};
    Json schema;
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Json::array({"file_path"});
    Json spec;
    spec["name"] = "Read";
    spec["description"] =
        "로컬 PC 의 텍스트 파일을 읽는다. file_path 는 허용된 작업 폴더 안이어야 한다(밖은 거부). "
        "offset(시작 줄, "
        "1부터)·limit(줄 수)로 부분 읽기 가능. 큰 파일/바이너리는 안전 처리된다.";
    spec["input_schema"] = std::move(schema);
    return spec;
}

std::string ReadTool(const FileScope& scope, const json::Json& input) {
    const std::string path = json::StrOrNull(input, "file_path").value_or(std::string());
    if (text::IsBlank(path)) return "오류: file_path 가 필요합니다.";
    const auto resolved = scope.IsAllowed(path);
    if (!resolved) return "오류: 허용된 작업 폴더 밖의 경로는 읽을 수 없습니다.";
    std::error_code error;
    if (!fs::is_regular_file(*resolved, error)) return "오류: 파일이 없습니다.";
    const auto size = fs::file_size(*resolved, error);
    if (error) return "오류: 파일 정보를 읽을 수 없습니다.";

    std::string bytes(std::min<std::uintmax_t>(size, kMaxBytes), '\0');
    std::ifstream file(*resolved, std::ios::binary);
    if (!file) return "오류: 파일을 열 수 없습니다.";
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (file.bad()) return "오류: 파일을 열 수 없습니다.";
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    const std::string_view probe = std::string_view(bytes).substr(0, kBinaryProbe);
    if (probe.find('\0') != std::string_view::npos) return "(바이너리 파일 — 텍스트로 읽지 않음)";

    std::string textValue = text::ReplaceInvalidUtf8(bytes);
    for (auto at = textValue.find("\r\n"); at != std::string::npos; at = textValue.find("\r\n", at)) {
        textValue.erase(at, 1);
    }
    std::vector<std::string_view> lines;
    for (std::string_view rest = textValue;;) {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    const std::int64_t offset = PositiveOr(input, "offset", 1);
    const std::int64_t limit = std::min(PositiveOr(input, "limit", kMaxLines), kMaxLines);
    std::string answer;
    std::int64_t emitted = 0;
    std::size_t index = static_cast<std::size_t>(offset - 1);
    for (; index < lines.size() && emitted < limit; ++index, ++emitted) {
        char number[32];
        std::snprintf(number, sizeof number, "%6zu\t", index + 1);
        answer += number;
        const std::string_view line = lines[index];
        if (text::CharCount(line) > kMaxLineChars) {
            answer += text::FirstChars(line, kMaxLineChars);
            answer += "…(줄 잘림)";
        } else {
            answer += line;
        }
        answer += '\n';
    }
    if (emitted == 0) {
        answer = "(해당 범위에 내용 없음)";
    } else if (index < lines.size()) {
        answer += "…(이후 줄 생략 — offset/limit 로 이어 읽기)\n";
    }
    if (size > kMaxBytes) answer += "…(파일이 커서 앞 512KB 만 읽음)\n";
    return RedactSensitiveText(answer);
}

std::string RedactSensitiveText(std::string_view textIn) {
    if (text::IsBlank(textIn)) return std::string(textIn);
    using regex::Option;
    using regex::Regex;
    static const Regex password("\\b(PW|PWD|PASSWORD|PASS|비밀번호|암호)\\s*[:：=]\\s*[^\\s,;|)]+",
                                Option::kCaseless | Option::kUnicodeClasses);
    static const Regex login("\\b(ID|USER|USERNAME|LOGIN|계정|아이디)\\s*[:：=]\\s*[^\\s,;|)]+",
                             Option::kCaseless | Option::kUnicodeClasses);
    static const Regex labelledPhone(
        "(핸드폰|휴대폰|전화|직통|연락처)\\s*[:：=\\-]?\\s*0\\d{1,2}[-.\\s]?\\d{3,4}[-.\\s]?\\d{4}",
        Option::kUnicodeClasses);
    static const Regex phone("\\b0\\d{1,2}[-.\\s]?\\d{3,4}[-.\\s]?\\d{4}\\b", Option::kUnicodeClasses);
    const auto hide = [](const Regex::Groups& g) { return std::string(g[1]) + ": [보안상 숨김]"; };
    std::string out = password.ReplaceAll(textIn, hide);
    out = login.ReplaceAll(out, hide);
    out = labelledPhone.ReplaceAll(out, hide);
    return phone.ReplaceAll(out, "[보안상 숨김]");
}

}  // namespace lumi::agent
