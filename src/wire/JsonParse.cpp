// Exception-free JSON parsing for hostile input.
#include "wire/JsonParse.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace orvvpp::wire {

namespace {

// Objects kept of one array; the command element is among the first.
constexpr std::size_t SKELETON_ITEMS = 16;
constexpr std::size_t SKELETON_DEPTH = 100;
// Values kept of what is echoed as sent (a trace id that is no text): enough for any the server
// makes, and a bound on what a hostile one costs.
constexpr std::size_t SKELETON_VALUES = 1024;

// A text read up to `max` bytes; `overflow` once more came.
struct BoundedText {
    explicit BoundedText(std::size_t max) : limit(max) {}
    void push_back(int c) {
        if (text.size() < limit) {
            text.push_back(static_cast<char>(c));
        } else {
            overflow = true;
        }
    }
    std::string text;
    std::size_t limit;
    bool overflow = false;
};

// A picojson parse context that keeps the skeleton described at parseJsonSkeleton. Level 0 is
// the top value, 1 its members, 2 the items of its arrays, 3 their members; `out` is null
// where nothing is kept. A kept member other than the list is data to echo, not structure to
// search: all of it is kept (`whole`), the values within it (`counted`) while `budget` lasts,
// so that one large member cannot starve the others.
class SkeletonContext {
public:
    SkeletonContext(picojson::value* out, int level, const std::vector<std::string>& keys, const std::string& list,
                    std::size_t maxText, std::size_t& depth, std::size_t& budget, bool whole = false,
                    bool counted = false)
        : _out(out), _level(level), _keys(keys), _list(list), _maxText(maxText), _depth(depth), _budget(budget),
          _whole(whole), _counted(counted) {}

    bool set_null() { return true; }
    bool set_bool(bool b) { return set(picojson::value(b)); }
#ifdef PICOJSON_USE_INT64
    bool set_int64(int64_t i) { return set(picojson::value(i)); }
#endif
    bool set_number(double f) { return set(picojson::value(f)); }
    template <typename Iter>
    bool parse_string(picojson::input<Iter>& in) {
        BoundedText text(_maxText);
        if (!picojson::_parse_string(text, in)) {
            return false;
        }
        // Cut, not dropped: a command type too long to keep still makes its element a command.
        return set(picojson::value(std::move(text.text)));
    }
    bool parse_array_start() {
        if (!enter()) {
            return false;
        }
        if (_whole || _level <= 1) {
            set(picojson::value(picojson::array_type, false));
        }
        return true;
    }
    template <typename Iter>
    bool parse_array_item(picojson::input<Iter>& in, std::size_t index) {
        picojson::value* item = nullptr;
        if (_out != nullptr && _out->is<picojson::array>() && (_whole ? _budget > 0 : index < SKELETON_ITEMS)) {
            picojson::array& items = _out->get<picojson::array>();
            items.emplace_back();
            item = &items.back();
        }
        SkeletonContext inner(item, _level + 1, _keys, _list, _maxText, _depth, _budget, _whole, _whole);
        return picojson::_parse(inner, in);
    }
    bool parse_array_stop(std::size_t) { return leave(); }
    bool parse_object_start() {
        if (!enter()) {
            return false;
        }
        if (_whole || _level == 0 || _level == 2) {
            set(picojson::value(picojson::object_type, false));
        }
        return true;
    }
    template <typename Iter>
    bool parse_object_item(picojson::input<Iter>& in, const std::string& key) {
        picojson::value* member = nullptr;
        if (_out != nullptr && _out->is<picojson::object>() &&
            (_whole ? _budget > 0 : std::find(_keys.begin(), _keys.end(), key) != _keys.end())) {
            member = &_out->get<picojson::object>()[key];
        }
        const bool whole = _whole || !(_level == 0 && key == _list);
        SkeletonContext inner(member, _level + 1, _keys, _list, _maxText, _depth, _budget, whole, _whole);
        return picojson::_parse(inner, in);
    }
    bool parse_object_stop() { return leave(); }

private:
    bool set(picojson::value value) {
        if (_out == nullptr || (_counted && _budget == 0)) {
            return true;
        }
        if (_counted) {
            --_budget;
        }
        *_out = std::move(value);
        return true;
    }
    bool enter() {
        if (_depth == 0) {
            return false;
        }
        --_depth;
        return true;
    }
    bool leave() {
        ++_depth;
        return true;
    }

    picojson::value* _out;
    int _level;
    const std::vector<std::string>& _keys;
    const std::string& _list;
    std::size_t _maxText;
    std::size_t& _depth;
    std::size_t& _budget;
    bool _whole;
    bool _counted;
};

}  // namespace

std::string parseJson(const std::string& text, picojson::value& out) {
    try {
        std::string err = picojson::parse(out, text);
        if (!err.empty()) {
            out = picojson::value();
        }
        return err;
    } catch (const std::overflow_error&) {
        out = picojson::value();
        return "number out of range";
    } catch (const std::exception& e) {
        out = picojson::value();
        return std::string("cannot parse JSON: ") + e.what();
    }
}

}  // namespace orvvpp::wire

namespace orvvpp::wire {

std::string parseJsonSkeleton(const char* text, std::size_t size, const std::vector<std::string>& keys,
                              const std::string& list, std::size_t maxText, picojson::value& out) {
    out = picojson::value();
    try {
        std::size_t depth = SKELETON_DEPTH;
        std::size_t budget = SKELETON_VALUES;
        SkeletonContext context(&out, 0, keys, list, maxText, depth, budget);
        std::string err;
        picojson::_parse(context, text, text + size, &err);
        if (!err.empty()) {
            out = picojson::value();
        }
        return err;
    } catch (const std::exception& e) {
        out = picojson::value();
        return std::string("cannot parse JSON: ") + e.what();
    }
}

}  // namespace orvvpp::wire
