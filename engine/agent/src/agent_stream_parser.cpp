/*
 * Reads the agent tool's JSON output line by line and builds up the answer, the steps, the token
 * counts and the written files. The same content can arrive twice, first as streamed blocks and
 * deltas and then in a whole assistant message, so tool ids and pending delta text are remembered
 * to count it once. Lines must be fed in the order they came, because deltas are joined to their
 * block by index. Callbacks fire while a line is being handled, and Answer can be asked once the
 * stream has ended.
 */
#include "lumi/agent/agent_stream_parser.hpp"

#include "lumi/agent/agent_messages.hpp"

#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

namespace lumi::agent {

namespace {

using json::Json;

// The pointer leads into the parent and is valid only as long as that document lives; null stands
// for a missing member or one of another type.
const Json* Object(const Json& parent, std::string_view key) {
    const auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? &*it : nullptr;
}

std::string Text(const Json& parent, std::string_view key) {
    const auto it = parent.find(key);
    return it != parent.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> Index(const Json& line) {
    const auto it = line.find("index");
    if (it == line.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// A missing, non-integer or negative count gives 0, so the running totals can never go down.
std::int64_t Count(const Json* usage, std::string_view key) {
    if (!usage) return 0;
    const auto it = usage->find(key);
    if (it == usage->end() || !it->is_number_integer()) return 0;
    const auto value = it->get<std::int64_t>();
    return value > 0 ? value : 0;
}

// A streamed piece of a tool's input: a secret's name and its value may arrive in different pieces, where
// no masking can pair them, so the debug log keeps none of them (the whole input follows in the message).
bool IsInputPiece(const Json& doc) {
    // Looks inside a "stream_event" wrapper if there is one, so wrapped and bare deltas are both
    // recognised.
    const Json* event = Text(doc, "type") == "stream_event" ? Object(doc, "event") : &doc;
    const Json* delta = event ? Object(*event, "delta") : nullptr;
    return delta && Text(*delta, "type") == "input_json_delta";
}

// A line kept for the debug log, which lands in the user's folder: credentials masked first — by name in a
// JSON line, then by pattern, also inside JSON held in a string, whose quotes are escaped — then cut.
std::string KeptLine(std::string_view line, const std::optional<Json>& parsed) {
    // Declared outside the block because line becomes a view of it and is still read afterwards.
    std::string whole;
    if (parsed) {
        Json masked = *parsed;
        MaskSecretMembers(masked);
        whole = masked.dump(-1, ' ', false, Json::error_handler_t::replace);
        line = whole;
    }
    // This first cut leaves four times the final length, so the patterns work on a bounded text
    // while the final cut still falls after masking.
    std::string text(text::FirstChars(line, 4 * AgentStreamParser::kKeptLineChars));
    // Turns \" into a plain quote. In \"token\":\"abc\" the backslash between the name and its
    // quote would keep the assignment pattern from matching.
    for (auto at = text.find("\\\""); at != std::string::npos; at = text.find("\\\"", at + 1))
        text.erase(at, 1);
    return std::string(text::FirstChars(MaskSecrets(text), AgentStreamParser::kKeptLineChars));
}

}  // namespace

AgentStreamParser::AgentStreamParser(Events events) : _events(std::move(events)) {}

void AgentStreamParser::Line(std::string_view line) {
    if (text::IsBlank(line)) return;
    ++_lines;
    const auto parsed = json::TryParse(line);
    // Only the kept copy is limited and filtered; a line left out here is still counted and
    // handled below.
    if (_kept.size() < kKeptLines && !(parsed && IsInputPiece(*parsed)))
        _kept.push_back(KeptLine(line, parsed));
    if (!parsed || !parsed->is_object()) return;
    // With partial messages the tool wraps each streaming event in a "stream_event" line.
    const Json* event = Text(*parsed, "type") == "stream_event" ? Object(*parsed, "event") : nullptr;
    const Json& doc = event ? *event : *parsed;
    const std::string type = Text(doc, "type");

    if (type == "content_block_start") {
        const Json* block = Object(doc, "content_block");
        if (!block) return;
        const std::string kind = text::ToLowerAscii(Text(*block, "type"));
        const auto name = block->find("name");
        if ((kind != "tool_use" && kind != "server_tool_use") || name == block->end() || !name->is_string())
            return;
        const auto input = block->find("input");
        ToolUse(Text(*block, "id"), name->get<std::string>(),
                input != block->end() ? *input : Json::object());
        // Deltas and the stop event carry only the index, so the tool's name is stored under it,
        // with an empty buffer for the input still to come.
        if (const auto index = Index(doc)) _blocks[*index] = {name->get<std::string>(), {}};
        return;
    }
    if (type == "content_block_delta") {
        const Json* delta = Object(doc, "delta");
        if (!delta) return;
        const std::string kind = Text(*delta, "type");
        if (kind == "text_delta") {
            const std::string piece = Text(*delta, "text");
            _assistant += piece;
            // Remembers text already shown, so that AppendText can recognise it when the whole
            // message repeats it.
            _pendingDeltaText += piece;
            const std::string shown = _filter.Filter(piece);
            if (_events.streamText && !shown.empty()) _events.streamText(shown);
            // Marks how much of _assistant has been through the filter; AppendText continues from
            // here.
            _streamed = _assistant.size();
            if (!text::IsBlank(shown)) _lastStep = OneLine(shown, 70);
        } else if (kind == "input_json_delta") {
            const auto index = Index(doc);
            if (!index) return;
            const auto block = _blocks.find(*index);
            // A piece is a fragment and not valid JSON by itself, so the pieces are only joined
            // here and parsed when the block stops.
            if (block != _blocks.end()) block->second.input += Text(*delta, "partial_json");
        }
        return;
    }
    if (type == "content_block_stop") {
        const auto index = Index(doc);
        if (!index) return;
        const auto block = _blocks.find(*index);
        if (block == _blocks.end()) return;
        // Input that is empty or broken off becomes an empty object, so a label can still be
        // formed from the tool's name.
        const Json input = json::TryParse(block->second.input).value_or(Json::object());
        const std::string label = StepLabel(block->second.name, input);
        // The full input may give a more precise label than the one made when the block started; a
        // label equal to the last step is not reported again.
        if (!text::IsBlank(label) && label != _lastStep) {
            AddStep(label);
            _lastStep = label;
            if (_events.progress) _events.progress(label);
        }
        RememberWritten(block->second.name, input);
        _blocks.erase(block);
        return;
    }
    if (type == "assistant") {
        const Json* message = Object(doc, "message");
        if (!message) return;
        const auto content = message->find("content");
        if (content == message->end() || !content->is_array()) return;
        const Json* usage = Object(*message, "usage");
        // Usage is added up over the messages, and the callback receives the running total, not
        // this message's share.
        if (const std::int64_t output = Count(usage, "output_tokens"); output > 0) {
            _outputTokens += output;
            if (_events.tokens) _events.tokens(_outputTokens);
        }
        _cacheReadTokens += Count(usage, "cache_read_input_tokens");
        _cacheCreateTokens += Count(usage, "cache_creation_input_tokens");
        _inputTokens += Count(usage, "input_tokens");
        for (const Json& item : *content) {
            if (!item.is_object()) continue;
            const std::string kind = Text(item, "type");
            if (kind == "tool_use") {
                const auto name = item.find("name");
                if (name == item.end() || !name->is_string()) continue;
                const auto input = item.find("input");
                const Json args = input != item.end() ? *input : Json::object();
                ToolUse(Text(item, "id"), name->get<std::string>(), args);
                RememberWritten(name->get<std::string>(), args);
            } else if (kind == "text") {
                AppendText(Text(item, "text"));
            }
        }
        // Whatever the message did not repeat is dropped, or it would be held against the text of
        // the next message.
        _pendingDeltaText.clear();
        return;
    }
    if (type == "result") {
        const auto result = doc.find("result");
        if (result != doc.end() && result->is_string()) _final = result->get<std::string>();
    }
}

// Counts a tool use once per id. One without an id cannot be recognised again and is counted each
// time it appears.
void AgentStreamParser::ToolUse(const std::string& id, const std::string& name, const Json& input) {
    // With partial messages the same tool use is announced as a block and again in the whole message.
    if (!id.empty() && !_toolUseIds.insert(id).second) return;
    ++_toolUses;
    if (_events.toolUse) _events.toolUse();
    const std::string label = StepLabel(name, input);
    AddStep(label);
    if (_events.progress && !text::IsBlank(label)) _events.progress(label);
}

// Drops blank labels, a repeat of the step just before, and all beyond kMaxSteps. A label that
// returns after another step is kept, as the work was resumed.
void AgentStreamParser::AddStep(const std::string& label) {
    if (text::IsBlank(label) || (!_steps.empty() && _steps.back() == label) || _steps.size() >= kMaxSteps)
        return;
    _steps.push_back(label);
}

void AgentStreamParser::RememberWritten(const std::string& name, const Json& input) {
    std::string path = WrittenFilePath(name, input);
    // An empty path means there is no file to record for this call; past kMaxWrittenFiles further
    // paths are ignored.
    if (path.empty() || _written.size() >= kMaxWrittenFiles) return;
    _written.push_back(std::move(path));
}

// Works through the pending text block by block. With "abcdef" streamed and blocks "abc" and
// "def", the first call leaves "def" pending and the second uses it up, adding nothing. With only
// "abc" streamed, a block "abcdef" adds "def". If neither begins with the other, the whole block
// counts as new.
void AgentStreamParser::AppendText(std::string_view text) {
    // The whole message repeats what its deltas already added; only what they did not is new.
    if (_pendingDeltaText.starts_with(text)) {
        _pendingDeltaText.erase(0, text.size());
        text = {};
    } else if (text.starts_with(_pendingDeltaText)) {
        text.remove_prefix(_pendingDeltaText.size());
        _pendingDeltaText.clear();
    }
    if (text.empty()) return;
    _assistant += text;
    if (_streamed < _assistant.size()) {
        // Passes only the part after _streamed, so text shown from a delta is not sent to the
        // reader a second time.
        const std::string shown = _filter.Filter(std::string_view(_assistant).substr(_streamed));
        if (_events.streamText && !shown.empty()) _events.streamText(shown);
        _streamed = _assistant.size();
    }
    const std::string cleaned = CleanProtocolText(text);
    if (!text::IsBlank(cleaned) && cleaned != kMarkupOnlyText) _lastStep = OneLine(cleaned, 70);
}

std::string AgentStreamParser::Answer() const {
    // A result line that is not blank wins over the collected assistant text, which serves when
    // the stream broke off before a result came.
    if (_final && !text::IsBlank(*_final)) return CleanProtocolText(*_final, false);
    return CleanProtocolText(_assistant, MarkupSeen());
}

}  // namespace lumi::agent
