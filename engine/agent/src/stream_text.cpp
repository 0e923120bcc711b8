/*
 * Turns the tool's output into text fit for display: short labels for tool steps, and answers
 * freed of tool-call and thinking markup. Whole answers are cleaned in one go, while streamed
 * pieces pass through a filter that remembers whether it is inside a block and which unfinished
 * marker it holds back. Both paths end in the same stripping step. The filter relies on getting
 * its pieces in order, since each call continues from the state the last one left.
 */
#include "lumi/agent/stream_text.hpp"

#include "lumi/regex/regex.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace lumi::agent {

namespace {

using json::Json;
using regex::Option;
using regex::Regex;

// Input that is not an object, a missing key and a value of another type all give an empty string,
// so the label code needs no checks of its own.
std::string Member(const Json& input, std::string_view key) {
    if (!input.is_object()) return {};
    const auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Value(const Json& input, std::string_view key, std::size_t maxChars) {
    return OneLine(Member(input, key), maxChars);
}

std::string BaseName(const Json& input, std::string_view key) {
    const std::string value = Value(input, key, 200);
    // Looks for both separators, so Windows and POSIX paths are shortened alike on either
    // platform.
    const auto slash = value.find_last_of("/\\");
    return slash == std::string::npos ? value : value.substr(slash + 1);
}

// Only the text is lowered, so the part must be passed in lower case.
bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
    return text::ToLowerAscii(text).find(part) != std::string::npos;
}

bool HasLetterOrDigit(std::string_view text) {
    for (const char32_t c : text::CodePoints(text)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            (c >= 0xAC00 && c <= 0xD7A3))
            return true;
    }
    return false;
}

// The tool's markup, plain and in its namespaced form.
constexpr std::string_view kNamespace =
    "ant"
    "ml:";

// Markers stop before the closing bracket, so an opening that carries attributes still matches.
std::vector<std::string> Markers(std::string_view opening) {
    std::vector<std::string> markers;
    for (const std::string_view name : {"function_calls", "invoke", "thinking"}) {
        markers.push_back(std::string(opening) + std::string(name));
        markers.push_back(std::string(opening) + std::string(kNamespace) + std::string(name));
    }
    return markers;
}

const std::vector<std::string>& OpenMarkers() {
    static const std::vector<std::string> markers = Markers("<");
    return markers;
}

const std::vector<std::string>& CloseMarkers() {
    static const std::vector<std::string> markers = Markers("</");
    return markers;
}

// The earliest marker at or after `from`, without regard to case: its offset and length.
std::optional<std::pair<std::size_t, std::size_t>> Earliest(std::string_view text,
                                                            const std::vector<std::string>& markers) {
    // Lowering ASCII letters keeps the length, so offsets found here are valid in the original
    // text.
    const std::string lowered = text::ToLowerAscii(text);
    std::optional<std::pair<std::size_t, std::size_t>> best;
    for (const std::string& marker : markers) {
        const auto at = lowered.find(marker);
        if (at != std::string::npos && (!best || at < best->first)) best = {{at, marker.size()}};
    }
    return best;
}

// The length of the longest end of `text` that begins one of `markers` (without regard to case) and that a
// later piece could complete.
std::size_t PartialMarkerTail(std::string_view text, const std::vector<std::string>& markers) {
    std::size_t longest = 0;
    // One character less than the longest marker is enough, because a complete marker is found by
    // Earliest and is no longer partial.
    for (const std::string& marker : markers)
        longest = std::max(longest, marker.size() - 1);
    const std::string tail = text::ToLowerAscii(text.substr(text.size() - std::min(text.size(), longest)));
    // Tries the longest end first, so the first hit is the answer. Text ending in the first five
    // characters of an eight-character marker returns 5, and text whose end starts no marker
    // returns 0.
    for (std::size_t length = tail.size(); length > 0; --length) {
        const std::string_view end = std::string_view(tail).substr(tail.size() - length);
        for (const std::string& marker : markers) {
            if (marker.size() > length && std::string_view(marker).starts_with(end)) return length;
        }
    }
    return 0;
}

// One pass of StripMarkup.
std::string StripMarkupOnce(std::string_view text) {
    // Whole blocks go first, together with their content. If single tags were removed before them,
    // the arguments between the tags would stay behind as visible text.
    static const std::array<Regex, 3> blocks{
        Regex("<(?:antml:)?function_calls\\b[^>]*>.*?</(?:antml:)?function_calls>",
              Option::kCaseless | Option::kDotAll),
        Regex("<(?:antml:)?invoke\\b[^>]*>.*?</(?:antml:)?invoke>", Option::kCaseless | Option::kDotAll),
        Regex("<(?:antml:)?thinking\\b[^>]*>.*?</(?:antml:)?thinking>", Option::kCaseless | Option::kDotAll)};
    // Catches tags left without a partner. Only the tag goes and the text around it stays;
    // parameter content disappears only when it lies inside one of the blocks above.
    static const Regex tags("</?(?:antml:)?(?:function_calls|invoke|parameter|thinking)[^>]*>",
                            Option::kCaseless | Option::kDotAll);
    // Empties lines made up of nothing but tags of any name, while a tag within a sentence is left
    // alone.
    static const Regex tagOnlyLines("^[ \\t]*(?:</?[^>]+>[ \\t]*)+$", Option::kMultiline);
    std::string out(text);
    for (const Regex& block : blocks)
        out = block.ReplaceAll(out, "");
    out = tags.ReplaceAll(out, "");
    return tagOnlyLines.ReplaceAll(out, "");
}

// Markup removed, whitespace kept: shared by whole answers and stream pieces. Again until nothing changes, so
// that markup around markup ("<function<parameter>_calls>") does not come together as the outer layer goes.
std::string StripMarkup(std::string_view text) {
    std::string out = StripMarkupOnce(text);
    // A pass can only delete, so the text shrinks until two passes agree and the loop must end.
    for (std::string next = StripMarkupOnce(out); next != out; next = StripMarkupOnce(out))
        out = std::move(next);
    return out;
}

bool HasMarkup(std::string_view text) {
    return Earliest(text, OpenMarkers()) || Earliest(text, CloseMarkers());
}

}  // namespace

// The limit counts characters and the ellipsis comes on top, so a limit of 80 can give 81. Each
// line break character becomes one space, and trimming comes before counting so that outer blanks
// do not cause a cut.
std::string OneLine(std::string_view text, std::size_t maxChars) {
    std::string line(text);
    std::replace(line.begin(), line.end(), '\r', ' ');
    std::replace(line.begin(), line.end(), '\n', ' ');
    const std::string_view trimmed = text::Trim(line);
    if (text::CharCount(trimmed) <= maxChars) return std::string(trimmed);
    return std::string(text::FirstChars(trimmed, maxChars)) + "…";
}

std::string StepLabel(std::string_view name, const Json& input) {
    // Built-in tools are matched by exact name, connector tools further down by a part of theirs,
    // as these names carry a prefix.
    if (name == "Read") return "읽는 중: " + BaseName(input, "file_path");
    if (name == "Write") return "작성 중: " + BaseName(input, "file_path");
    if (name == "Edit" || name == "MultiEdit") return "수정 중: " + BaseName(input, "file_path");
    if (name == "Bash") return "명령 실행 중: " + Value(input, "command", 80);
    if (name == "Grep") return "자료 검색 중: " + Value(input, "pattern", 80);
    if (name == "Glob") {
        if (!Value(input, "path", 200).empty()) return "폴더 살펴보는 중: " + BaseName(input, "path");
        const std::string pattern = Value(input, "pattern", 80);
        // A pattern of wildcards alone tells the user nothing, so a general label replaces it.
        return HasLetterOrDigit(pattern) ? "파일 찾는 중: " + pattern : "파일 목록 확인 중";
    }
    if (name == "LS") return "폴더 확인 중: " + Value(input, "path", 80);
    if (name == "WebFetch") return "웹 조회: " + Value(input, "url", 80);
    if (name == "WebSearch") return "웹 검색: " + Value(input, "query", 80);
    if (name == "Task") return "하위 작업 실행 중";
    if (ContainsIgnoreCase(name, "db_query")) return "데이터 조회 중";
    if (ContainsIgnoreCase(name, "find_data_objects")) return "필요한 데이터 찾는 중";
    if (ContainsIgnoreCase(name, "connector_read")) return "연결된 자료 조회 중";
    std::string shown(name);
    // Swaps the five-character prefix for a readable one: "mcp__x__y" is shown as
    // "connector_x__y".
    if (shown.starts_with("mcp__")) shown = "connector_" + shown.substr(5);
    return shown + " 사용 중";
}

// Gives the path a writing tool is about to change, or an empty string for other tools. Unlike
// StepLabel it ignores case, and it reads the raw member so that the path is neither trimmed nor
// shortened.
std::string WrittenFilePath(std::string_view name, const Json& input) {
    for (const std::string_view tool : {"write", "edit", "multiedit", "notebookedit"}) {
        if (text::EqualsIgnoreCaseAscii(name, tool)) {
            std::string path = Member(input, "file_path");
            if (text::IsBlank(path)) path = Member(input, "notebook_path");
            return text::IsBlank(path) ? std::string() : path;
        }
    }
    return {};
}

std::string CleanProtocolText(std::string_view text, bool markupSeen) {
    // Must look at the text before stripping, as no marker is left to find afterwards. It
    // separates an answer that was only markup, which gets a fixed text, from one that was empty
    // to begin with.
    const bool seen = markupSeen || HasMarkup(text);
    std::string cleaned(text::Trim(StripMarkup(text)));
    if (seen && cleaned.empty()) return std::string(kMarkupOnlyText);
    return cleaned;
}

// Returns the part of the stream that can be shown now. _carry holds an unfinished marker for the
// next call, _suppressing says that a block is still open, and _leakSeen is set once markup has
// been met and is not reset here.
std::string ProtocolFilter::Filter(std::string_view input) {
    // A marker split between pieces is held back until the piece that completes it.
    const std::string joined = std::exchange(_carry, {}) + std::string(input);
    std::string_view piece = joined;
    std::string kept;
    while (!piece.empty()) {
        if (!_suppressing) {
            const auto open = Earliest(piece, OpenMarkers());
            const auto stray = Earliest(piece, CloseMarkers());
            if (stray && (!open || stray->first < open->first)) {
                // A close marker without its opening: dropped through its ">" (held while that has not come).
                kept += piece.substr(0, stray->first);
                _leakSeen = true;
                const auto end = piece.find('>', stray->first + stray->second);
                if (end != std::string_view::npos) {
                    piece.remove_prefix(end + 1);
                    continue;
                }
                // Waiting is limited: a stray marker that grows past kMaxHeldMarker without its
                // bracket is let through as ordinary text, so the stream cannot stall on it.
                if (piece.size() - stray->first <= kMaxHeldMarker)
                    _carry = piece.substr(stray->first);
                else
                    kept += piece.substr(stray->first);
                break;
            }
            if (!open) {
                // Either kind of marker may be starting at the end of the piece, so the longer
                // match decides how much is held. The rest is released at once.
                const std::size_t held = std::max(PartialMarkerTail(piece, OpenMarkers()),
                                                  PartialMarkerTail(piece, CloseMarkers()));
                kept += piece.substr(0, piece.size() - held);
                _carry = piece.substr(piece.size() - held);
                break;
            }
            kept += piece.substr(0, open->first);
            _suppressing = _leakSeen = true;
            // The opening stays at the front of the piece, and the next round searches from there
            // for the close.
            piece.remove_prefix(open->first);
            continue;
        }
        // Still inside: the rest of the piece is markup, all but a close marker's start (or a close marker
        // whose ">" has not come yet, within reason).
        const auto close = Earliest(piece, CloseMarkers());
        if (!close) {
            _carry = piece.substr(piece.size() - PartialMarkerTail(piece, CloseMarkers()));
            break;
        }
        const auto end = piece.find('>', close->first + close->second);
        if (end == std::string_view::npos) {
            // Past the limit nothing is held, but suppression stays on, so later pieces are still
            // dropped until another close marker arrives.
            if (piece.size() - close->first <= kMaxHeldMarker) _carry = piece.substr(close->first);
            break;
        }
        piece.remove_prefix(end + 1);
        // A close marker of any name ends the block. In nested markup the inner close comes first,
        // and the outer one is then dropped as a stray.
        _suppressing = false;
    }
    // Removes what the marker search does not cover, such as lone parameter tags. The result is
    // not trimmed, because blanks at the edges of a piece separate words across pieces.
    return StripMarkup(kept);
}

}  // namespace lumi::agent
