#include "lumi/json/json.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

namespace lumi::json {

namespace {

// Builds the document from the parser's SAX events. Json::parse inserts each member through ordered_map's
// linear key search, which makes large objects quadratic; here the children of every open container wait
// on two shared stacks, and each container is made once, at its final size, when it closes.
class DocumentBuilder {
  public:
    explicit DocumentBuilder(int maxDepth) : _maxDepth(maxDepth) {}

    bool null() { return Place(Json(nullptr)); }
    bool boolean(bool value) { return Place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return Place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return Place(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
        return Place(Json(value));
    }
    bool string(Json::string_t& value) { return Place(Json(Take(value))); }
    bool binary(Json::binary_t& value) { return Place(Json::binary(std::move(value))); }

    bool start_object(std::size_t /*size*/) { return Open(Kind::Object); }
    bool key(Json::string_t& name) {
        _members.emplace_back(Take(name), Json());
        return true;
    }
    bool end_object() {
        const std::size_t start = Close();
        const std::size_t dropped = DropRepeatedKeys(start);
        Json object(Json::value_t::object);
        auto& members = object.get_ref<Json::object_t&>();
        members.reserve(_members.size() - start - dropped);
        for (auto it = _members.begin() + static_cast<std::ptrdiff_t>(start); it != _members.end(); ++it) {
            if (!it->second.is_discarded()) members.emplace_back(std::move(it->first), std::move(it->second));
        }
        _members.erase(_members.begin() + static_cast<std::ptrdiff_t>(start), _members.end());
        return Place(std::move(object));
    }

    bool start_array(std::size_t /*size*/) { return Open(Kind::Array); }
    bool end_array() {
        const std::size_t start = Close();
        Json array(Json::value_t::array);
        auto& items = array.get_ref<Json::array_t&>();
        if (start == 0 && _values.size() >= kAdoptStackAt) {
            // A large array alone on the stack takes the stack itself: no second copy of its items at the
            // moment memory use is highest.
            items = std::exchange(_values, {});
        } else {
            const auto first = _values.begin() + static_cast<std::ptrdiff_t>(start);
            items.assign(std::make_move_iterator(first), std::make_move_iterator(_values.end()));
            _values.erase(first, _values.end());
        }
        return Place(std::move(array));
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Json::exception& error) {
        _error = error.what();
        return false;
    }

    Json& root() { return _root; }
    std::string error() const {
        return _tooDeep ? "nesting deeper than " + std::to_string(_maxDepth) + " levels" : _error;
    }

  private:
    enum class Kind : bool { Array, Object };
    struct OpenContainer {
        Kind kind;
        std::size_t start;  // where its children begin on their stack
    };

    // Arrays at least this long may take over the stack of values.
    static constexpr std::size_t kAdoptStackAt = 1024;
    // The parser reuses its text buffer: copying a short text keeps that buffer's capacity for the next one
    // and allocates exactly; a long one is moved so its bytes are not held twice.
    static constexpr std::size_t kMoveTextAt = 1024;

    static Json::string_t Take(Json::string_t& text) {
        if (text.size() < kMoveTextAt) return text;
        return std::move(text);
    }

    bool Open(Kind kind) {
        if (static_cast<long long>(_open.size()) >= _maxDepth) {
            _tooDeep = true;
            return false;
        }
        _open.push_back({kind, kind == Kind::Object ? _members.size() : _values.size()});
        return true;
    }

    std::size_t Close() {
        const std::size_t start = _open.back().start;
        _open.pop_back();
        return start;
    }

    // A finished value goes to the container that is open, or becomes the document.
    bool Place(Json&& value) {
        if (_open.empty()) {
            _root = std::move(value);
        } else if (_open.back().kind == Kind::Object) {
            // Any member of an inner object has been taken off the stack by now, so the last member is the
            // one whose key came just before this value.
            _members.back().second = std::move(value);
        } else {
            _values.push_back(std::move(value));
        }
        return true;
    }

    // As nlohmann's own parse does, a repeated key keeps the place where it first appeared and takes the
    // value it was given last. The later members are marked discarded (a parse never yields such a value)
    // and their count returned. Sorting keeps this O(n log n) whatever keys a sender picks; the first bytes
    // of each key, held beside it, spare most comparisons a trip to the key itself.
    std::size_t DropRepeatedKeys(std::size_t start) {
        const std::size_t count = _members.size() - start;
        if (count < 2) return 0;
        _order.clear();
        for (std::size_t at = start; at < _members.size(); ++at)
            _order.push_back({Prefix(_members[at].first), at});
        auto sameKey = [this](const SortKey& a, const SortKey& b) {
            return a.prefix == b.prefix && _members[a.at].first == _members[b.at].first;
        };
        std::sort(_order.begin(), _order.end(), [this](const SortKey& a, const SortKey& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            const int order = _members[a.at].first.compare(_members[b.at].first);
            return order < 0 || (order == 0 && a.at < b.at);
        });
        std::size_t dropped = 0;
        for (std::size_t i = 0; i < count;) {
            std::size_t end = i + 1;
            while (end < count && sameKey(_order[i], _order[end]))
                ++end;
            if (end - i > 1) {
                _members[_order[i].at].second = std::move(_members[_order[end - 1].at].second);
                for (std::size_t later = i + 1; later < end; ++later)
                    _members[_order[later].at].second = Json(Json::value_t::discarded);
                dropped += end - i - 1;
            }
            i = end;
        }
        return dropped;
    }

    struct SortKey {
        std::uint64_t prefix;  // the key's first 8 bytes, big-endian, so integer order is byte order
        std::size_t at;
    };
    static std::uint64_t Prefix(const std::string& key) {
        std::uint64_t prefix = 0;
        for (std::size_t i = 0; i < 8; ++i)
            prefix = (prefix << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0U);
        return prefix;
    }

    const int _maxDepth;
    bool _tooDeep = false;
    std::string _error;
    Json _root;
    std::vector<OpenContainer> _open;
    std::vector<Json> _values;                           // items of the open arrays, innermost last
    std::vector<std::pair<std::string, Json>> _members;  // members of the open objects, innermost last
    std::vector<SortKey> _order;                         // scratch for DropRepeatedKeys
};

}  // namespace

std::optional<Json> TryParse(std::string_view text, int maxDepth) {
    return TryParse(text, nullptr, maxDepth);
}

std::optional<Json> TryParse(std::string_view text, std::string* error, int maxDepth) {
    DocumentBuilder builder(maxDepth);
    try {
        if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root());
        if (error != nullptr) *error = builder.error();
    } catch (const std::exception& e) {
        // Running out of memory on a huge document is a refusal like any other; callers rely on no throw.
        if (error != nullptr) *error = e.what();
    }
    return std::nullopt;
}

std::optional<std::string> StrOrNull(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json NullableString(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace lumi::json
