/*
 * Reads JSON strictly into a Value and reports each fault with the JSON pointer of where it
 * stands. parse_doc runs nlohmann's SAX parser through StrictBuilder, which builds the value,
 * records repeated member names and refuses nesting past kMaxDepth. A number beyond a double's
 * range stops that parser. Minifier, a token walk of the same grammar, then finds every such
 * number, and each is nulled out for a second run and listed in the Doc with its pointer. parse
 * refuses any such number, while Reader refuses one only when asked about its path.
 */
#include "base/json.hpp"
#include "base/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "base/text.hpp"

namespace bm::json {

namespace {

// A member name as one JSON pointer segment.
std::string escape_key(std::string_view k) {
    // Escapes a name for use as a pointer segment: "~" becomes "~0" and "/" becomes "~1", one
    // character at a time, so "a/b~" gives "a~1b~0" and no replacement is read twice.
    std::string out;
    for (char c : k) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// Builds the document from SAX events so that nesting depth, duplicate
// members and number kinds are all seen before anything reads the value.
class StrictBuilder : public nlohmann::json_sax<Value> {
  public:
    // The value and the duplicate pointers go straight into doc, which must outlive the builder.
    explicit StrictBuilder(Doc& doc) : doc_(doc) {}

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
    // The number's source text is dropped; only the parsed double is kept.
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    // A binary value cannot come from JSON text; one would be stored as null.
    bool binary(binary_t&) override { return put(Value(nullptr)); }

    bool start_object(std::size_t) override { return open(Value::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& f = stack_.back();
        // seen belongs to one object, so the same name in two objects is no duplicate. A repeat
        // adds its pointer, and place then overwrites the earlier value, so {"a":1,"a":2} keeps 2
        // and lists "/a".
        if (!f.seen.insert(k).second) doc_.duplicate_paths.insert(f.pointer + "/" + escape_key(k));
        f.key = k;
        return true;
    }

    bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) override {
        // Out of a double's range (406): the number is looked for again, so
        // that a member nobody reads may hold it.
        if (ex.id == 406) {
            out_of_range_ = true;
            return false;
        }
        error_ = clean_message(ex.what(), last_token);
        return false;
    }

    const std::string& error() const { return error_; }
    // Where a container nested too deep opens; none when the depth was fine.
    const std::optional<std::string>& too_deep_at() const { return too_deep_at_; }
    bool out_of_range() const { return out_of_range_; }

  private:
    struct Frame {
        Value* node;
        std::string pointer;
        std::string key;
        std::set<std::string> seen;
        std::size_t index = 0;
    };

    // "[json.exception.parse_error.101] parse error at line 1, column 2: ...;
    // last read: '<token>'" -> "parse error at ...", the token cut to its
    // end (where the fault was found) and escaped: a megabyte string with a
    // bad byte at its end makes a short message.
    static std::string clean_message(std::string msg, const std::string& last_token) {
        if (!msg.empty() && msg.front() == '[') {
            if (auto p = msg.find("] "); p != std::string::npos) msg.erase(0, p + 2);
        }
        const std::string quoted = "last read: '" + last_token + "'";
        if (auto p = msg.find(quoted); p != std::string::npos)
            msg.replace(p, quoted.size(), "last read: '" + escaped_piece(last_token, 40, Keep::End) + "'");
        return msg;
    }

    // The pointer of the next value the parser meets.
    std::string next_pointer() const {
        // This is called only when a container is refused, before it is placed. An object's key is
        // already set by key(), and an array's index is that of the element that would come next.
        if (stack_.empty()) return {};
        const Frame& f = stack_.back();
        return f.pointer + "/" + (f.node->is_object() ? escape_key(f.key) : std::to_string(f.index));
    }

    // Places a value where the parser stands and returns where it landed.
    Value* place(Value v, std::string& pointer_out) {
        // With no open container the value is the whole document, at the empty pointer.
        if (stack_.empty()) {
            doc_.value = std::move(v);
            pointer_out.clear();
            return &doc_.value;
        }
        Frame& f = stack_.back();
        if (f.node->is_object()) {
            pointer_out = f.pointer + "/" + escape_key(f.key);
            // operator[] creates the member or, for a repeated name, replaces the earlier one.
            Value& slot = (*f.node)[f.key];
            slot = std::move(v);
            return &slot;
        }
        // The index counts the elements placed so far, so the first element is "/0".
        pointer_out = f.pointer + "/" + std::to_string(f.index++);
        f.node->push_back(std::move(v));
        return &f.node->back();
    }

    bool put(Value v) {
        std::string ptr;
        place(std::move(v), ptr);
        return true;
    }

    bool open(Value container) {
        // stack_.size() is the number of open containers, so at most kMaxDepth are open at once,
        // the root among them. Returning false makes sax_parse stop and report failure.
        if (static_cast<int>(stack_.size()) >= kMaxDepth) {
            too_deep_at_ = next_pointer();
            return false;
        }
        std::string ptr;
        Value* node = place(std::move(container), ptr);
        // node points into the parent, which gets no new element until this frame closes, so the
        // pointer stays valid while the frame is on the stack.
        stack_.push_back(Frame{node, std::move(ptr), {}, {}, 0});
        return true;
    }

    bool close() {
        // The parser ends only a container it opened, so the stack is not empty here.
        stack_.pop_back();
        return true;
    }

    Doc& doc_;
    std::vector<Frame> stack_;
    std::string error_;
    std::optional<std::string> too_deep_at_;
    bool out_of_range_ = false;
};

template <class J> std::string dump_replace(const J& v, int indent) {
    // The replace handler writes invalid UTF-8 in a string as U+FFFD instead of throwing.
    // ensure_ascii is off, so other text is written as it is.
    return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// A position for a message: the pointer, escaped and, when long (a deep
// nesting, a long key), cut in the middle so both its ends show.
std::string shown_pointer(const std::string& pointer) {
    // The root pointer is empty and is shown as "/".
    return pointer.empty() ? std::string("/") : escaped_piece(pointer, 120, Keep::Ends);
}

// A refusal found at a place in the document: the place and the record.
CoreError placed(std::string_view what, const std::string& pointer, std::string_view record) {
    // Example: what "x", pointer "/a/0" and record "R" give "x at /a/0 in struct R"; an empty
    // record drops the suffix.
    std::string text = fmt::format("{} at {}", what, shown_pointer(pointer));
    if (!record.empty()) text += fmt::format(" in struct {}", record);
    return CoreError::json(std::move(text));
}

// One run of the parser; true when it stopped at a number out of range.
Result<bool> parse_into(std::string_view text, Doc& doc, std::string_view record) {
    StrictBuilder builder(doc);
    bool ok = false;
    try {
        // The last argument asks for strict parsing, so anything but white space after the value
        // is a fault.
        ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(CoreError::json(e.what()));
    }
    if (ok) return false;
    // Each of these stops the parse at once, so at most one is set. A plain syntax fault leaves
    // both unset and brings the cleaned message.
    if (builder.too_deep_at())
        return fail(placed("recursion limit exceeded: nesting deeper than 127 levels", *builder.too_deep_at(), record));
    if (builder.out_of_range()) return true;
    return fail(CoreError::json(builder.error().empty() ? "invalid JSON" : builder.error()));
}

struct NumberToken {
    std::size_t offset, length;
    std::string pointer;
};
// Defined after Minifier, which it drives; parse_doc calls it when the first run stops on a
// number.
std::vector<NumberToken> numbers_beyond_double(std::string_view text);

} // namespace

Result<Doc> parse_doc(std::string_view text, std::string_view record) {
    // A UTF-8 byte-order mark (EF BB BF) is refused, not skipped.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return fail(CoreError::json("byte-order mark before the value at line 1, column 1"));
    }
    Doc doc;
    auto stopped = parse_into(text, doc, record);
    if (!stopped) return fail(std::move(stopped.error()));
    if (*stopped) {
        // The parser cannot go past such a number: each one becomes a null
        // of the same length, and the document is read again.
        const auto numbers = numbers_beyond_double(text);
        // The walk stops at the first fault of the text; if it found no such number, there is
        // nothing to patch and the parse fails without a place.
        if (numbers.empty()) return fail(CoreError::json("number out of range"));
        std::string patched(text);
        // The first run left a partial value and duplicate list; the second run rebuilds both from
        // scratch.
        doc.value = nullptr;
        doc.duplicate_paths.clear();
        for (const auto& n : numbers) {
            // Every such number is at least five characters long, as in "1e309", so the padding
            // count cannot wrap. Keeping each length keeps every later offset and line/column
            // position. Example: "1e400" becomes "null " and its pointer maps to "1e400".
            patched.replace(n.offset, n.length, "null" + std::string(n.length - 4, ' '));
            doc.out_of_range.emplace(n.pointer, escaped_piece(text.substr(n.offset, n.length), 24, Keep::Ends));
        }
        auto again = parse_into(patched, doc, record);
        if (!again) return fail(std::move(again.error()));
        if (*again) return fail(CoreError::json("number out of range"));
    }
    // The parser takes a NUL byte for the end of the input, so whatever
    // follows one was never looked at. A NUL before the end of the value
    // already failed above: one found now stands after the value.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto before = text.substr(0, nul);
        const auto line_start = before.rfind('\n');
        const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
        const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
        return fail(CoreError::json(
            fmt::format("parse error at line {}, column {}: a NUL byte after the value; only white space may follow it",
                        line, column)));
    }
    return doc;
}

Result<Value> parse(std::string_view text) {
    auto doc = parse_doc(text);
    if (!doc) return fail(std::move(doc.error()));
    if (!doc->out_of_range.empty()) {
        // This reports the entry with the lowest pointer in the map's order, which need not be the
        // first in the text: "/a/1" comes before "/b".
        const auto& [pointer, piece] = *doc->out_of_range.begin();
        return fail(placed(fmt::format("number `{}` out of range", piece), pointer, {}));
    }
    return std::move(doc->value);
}

namespace {

// The grammar of one value, token by token, without building it: nothing is
// converted, so nothing (a number beyond double range) can be refused for
// what the reader would have made of it.
class Minifier {
  public:
    // out_ never outgrows the text, since tokens are copied and only white space is dropped.
    explicit Minifier(std::string_view text) : text_(text) { out_.reserve(text.size()); }

    // Also notes every number beyond a double's range, with its pointer.
    void collect_numbers_beyond_double(std::vector<NumberToken>* into) { beyond_ = into; }

    Result<std::string> run() {
        if (text_.starts_with("\xEF\xBB\xBF")) return error("byte-order mark before the value");
        for (;;) {
            skip_space();
            if (i_ == text_.size()) break;
            // done_ is set when the outermost value ends, so any later non-space byte fails here;
            // the end of the input breaks the loop instead.
            if (done_) return error("only white space may follow the value");
            if (auto ok = step(); !ok) return fail(std::move(ok.error()));
        }
        // Empty or white-space-only text, or an unclosed container, ends here without a complete
        // value.
        if (!done_) return error("unexpected end of the text");
        return std::move(out_);
    }

  private:
    enum class Want { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };

    // Positions are byte offsets into the original text, not lines and columns.
    CoreError at(std::string_view what) const { return CoreError::json(fmt::format("{} at byte {}", what, i_)); }
    Result<std::string> error(std::string_view what) const { return fail(at(what)); }

    void skip_space() {
        while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r'))
            ++i_;
    }

    void value_ended() {
        if (open_.empty()) {
            done_ = true;
            return;
        }
        // An array's index counts the values ended so far, so pointer() inside a number sees that
        // number's own index.
        if (open_.back().bracket == '[') ++open_.back().index;
        want_ = Want::CommaOrClose;
    }

    Status close(char c) {
        // Only the bracket that matches the innermost open one may close it, so "[1}" fails as an
        // unexpected character.
        if (open_.empty() || c != (open_.back().bracket == '{' ? '}' : ']')) return fail(at("unexpected character"));
        open_.pop_back();
        out_ += c;
        ++i_;
        value_ended();
        return {};
    }

    Status step() {
        const char c = text_[i_];
        switch (want_) {
        case Want::CommaOrClose:
            // Anything but a comma must close the container. open_ is not empty here, because only
            // value_ended inside a container sets this state.
            if (c != ',') return close(c);
            out_ += c;
            ++i_;
            // After a comma no close bracket is accepted, so trailing commas fail: "[1,]" at byte
            // 3 as an unexpected character, and {"a":1,} as a missing member name.
            want_ = open_.back().bracket == '{' ? Want::Key : Want::Value;
            return {};
        case Want::Colon:
            if (c != ':') return fail(at("expected ':'"));
            out_ += c;
            ++i_;
            want_ = Want::Value;
            return {};
        case Want::KeyOrClose:
            if (c == '}') return close(c);
            [[fallthrough]];
        case Want::Key:
            if (c != '"') return fail(at("expected a member name"));
            if (auto ok = string(); !ok) return ok;
            open_.back().key = last_string_;
            want_ = Want::Colon;
            return {};
        case Want::ValueOrClose:
            if (c == ']') return close(c);
            [[fallthrough]];
        case Want::Value: break;
        }
        if (c == '{' || c == '[') {
            // The limit and message match StrictBuilder's, so both readers refuse the same depth.
            if (open_.size() >= static_cast<std::size_t>(kMaxDepth))
                return fail(at("recursion limit exceeded: nesting deeper than 127 levels"));
            open_.push_back({c, {}, 0});
            out_ += c;
            ++i_;
            want_ = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
            return {};
        }
        // A value starts with '"', '-' or a digit, or else must be a literal; on success,
        // value_ended moves the state on.
        Status ok = c == '"' ? string() : c == '-' || (c >= '0' && c <= '9') ? number() : literal();
        if (ok) value_ended();
        return ok;
    }

    bool digit_at(std::size_t k) const { return k < text_.size() && text_[k] >= '0' && text_[k] <= '9'; }

    std::optional<unsigned> hex4(std::size_t k) const {
        if (k + 4 > text_.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t j = k; j < k + 4; ++j) {
            const char h = text_[j];
            const int d = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<unsigned>(d);
        }
        return v;
    }

    Status string() {
        std::size_t k = i_ + 1;
        for (;;) {
            if (k >= text_.size()) return fail(at("unterminated string"));
            const auto b = static_cast<unsigned char>(text_[k]);
            if (b == '"') break;
            if (b < 0x20) return fail(at("control character in a string"));
            if (b == '\\') {
                // A backslash as the last byte reads as '\0' and is refused.
                const char e = k + 1 < text_.size() ? text_[k + 1] : '\0';
                if (e != 'u') {
                    if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || e == '\0')
                        return fail(at("invalid escape in a string"));
                    k += 2;
                    continue;
                }
                const auto unit = hex4(k + 2);
                if (!unit) return fail(at("invalid \\u escape in a string"));
                k += 6;
                if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fail(at("unpaired surrogate escape in a string"));
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    const auto low =
                        k + 1 < text_.size() && text_[k] == '\\' && text_[k + 1] == 'u' ? hex4(k + 2) : std::nullopt;
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return fail(at("unpaired surrogate escape in a string"));
                    k += 6;
                }
                continue;
            }
            if (b < 0x80) {
                ++k;
                continue;
            }
            // Bytes of 0x80 and above go to decode_utf8, which checks the sequence starting at k.
            if (!decode_utf8(text_, k)) return fail(at("invalid UTF-8 in a string"));
        }
        // last_string_ holds the string as written, quotes and escapes included; for a member name
        // it becomes the key that pointer() unescapes.
        last_string_ = text_.substr(i_, k + 1 - i_);
        out_.append(last_string_);
        i_ = k + 1;
        return {};
    }

    Status number() {
        std::size_t k = i_;
        if (text_[k] == '-') ++k;
        if (!digit_at(k)) return fail(at("invalid number"));
        // A leading zero stands alone. In "01" the number ends after "0", and the "1" then fails
        // as a second value or an unexpected character.
        if (text_[k] == '0')
            ++k;
        else
            while (digit_at(k))
                ++k;
        if (k < text_.size() && text_[k] == '.') {
            if (!digit_at(++k)) return fail(at("invalid number"));
            while (digit_at(k))
                ++k;
        }
        if (k < text_.size() && (text_[k] == 'e' || text_[k] == 'E')) {
            ++k;
            if (k < text_.size() && (text_[k] == '+' || text_[k] == '-')) ++k;
            if (!digit_at(k)) return fail(at("invalid number"));
            while (digit_at(k))
                ++k;
        }
        // Only the walk started by numbers_beyond_double sets beyond_. The pointer is taken before
        // value_ended moves an array's index on.
        if (beyond_ != nullptr && beyond_double(text_.substr(i_, k - i_))) beyond_->push_back({i_, k - i_, pointer()});
        out_.append(text_.substr(i_, k - i_));
        i_ = k;
        return {};
    }

    // Whether a number lies beyond a double's range; a tiny one does not
    // (it reads as zero).
    static bool beyond_double(std::string_view number) {
        double d = 0;
        // from_chars reports both overflow and underflow as out of range, so only those reach the
        // digit count below. It takes the leading '-' and the exponent as JSON writes them.
        if (std::from_chars(number.data(), number.data() + number.size(), d).ec != std::errc::result_out_of_range)
            return false;
        // Too large or too small: the power of ten of the first significant
        // digit tells which.
        std::size_t k = number.front() == '-' ? 1 : 0;
        const std::size_t int_start = k;
        while (k < number.size() && number[k] >= '0' && number[k] <= '9')
            ++k;
        const std::size_t int_end = k;
        std::size_t frac_start = k, frac_end = k;
        if (k < number.size() && number[k] == '.') {
            frac_start = ++k;
            while (k < number.size() && number[k] >= '0' && number[k] <= '9')
                ++k;
            frac_end = k;
        }
        long long power = 0;
        // power is the decimal exponent of the first nonzero digit: "123" gives 2 and "0.004"
        // gives -3. Adding the written exponent, "1e400" gives 400 > 0 and is beyond range, while
        // "0.5e-400" gives -401 and reads as zero.
        if (const auto nz = number.find_first_not_of('0', int_start); nz < int_end) {
            power = static_cast<long long>(int_end - nz - 1);
        } else if (const auto fz = number.find_first_not_of('0', frac_start); fz < frac_end) {
            power = -static_cast<long long>(fz - frac_start + 1);
        } else {
            return false; // zero
        }
        long long exponent = 0;
        bool negative = false;
        if (k < number.size() && (number[k] == 'e' || number[k] == 'E')) {
            ++k;
            if (k < number.size() && (number[k] == '+' || number[k] == '-')) negative = number[k++] == '-';
            for (; k < number.size(); ++k)
                exponent = std::min(exponent * 10 + (number[k] - '0'), 1'000'000'000'000LL);
        }
        return power + (negative ? -exponent : exponent) > 0;
    }

    // The JSON pointer of the value at the current position.
    std::string pointer() const {
        // Object keys are stored as written, so each is parsed as a JSON string to undo its
        // escapes before escape_key. The pointers then match those that StrictBuilder and Reader
        // build from unescaped names. Example: key "a/b" around an array at index 2 gives
        // "/a~1b/2".
        std::string p;
        for (const auto& o : open_) {
            p += '/';
            if (o.bracket == '[') {
                p += std::to_string(o.index);
                continue;
            }
            try {
                p += escape_key(Value::parse(o.key).get<std::string>()); // checked by string()
            } catch (const std::exception&) {
                p += escape_key(o.key);
            }
        }
        return p;
    }

    Status literal() {
        // The match is on a prefix only: "nullx" takes "null", and then the 'x' fails as the next
        // token.
        for (const std::string_view word : {"true", "false", "null"}) {
            if (text_.substr(i_).starts_with(word)) {
                out_.append(word);
                i_ += word.size();
                return {};
            }
        }
        return fail(at("unexpected character"));
    }

    std::string_view text_;
    std::size_t i_ = 0;
    struct Open {
        char bracket;
        std::string_view key; // an object's current member name, as written
        std::size_t index;    // an array's count of values so far
    };

    std::string out_;
    std::vector<Open> open_; // the containers around the current position
    std::string_view last_string_;
    Want want_ = Want::Value;
    bool done_ = false;
    std::vector<NumberToken>* beyond_ = nullptr;
};

// Every number beyond a double's range up to the first fault of the text (a
// fault after them fails the parse anyway).
std::vector<NumberToken> numbers_beyond_double(std::string_view text) {
    std::vector<NumberToken> found;
    Minifier walk(text);
    walk.collect_numbers_beyond_double(&found);
    (void)walk.run();
    return found;
}

} // namespace

// Returns the text with the white space between tokens removed and every token copied byte for
// byte.
Result<std::string> minify(std::string_view text) { return Minifier(text).run(); }

std::string dump(const Value& v) { return dump_replace(v, -1); }
std::string dump(const OValue& v) { return dump_replace(v, -1); }
std::string dump_pretty(const Value& v) { return dump_replace(v, 2); }
std::string dump_pretty(const OValue& v) { return dump_replace(v, 2); }

Result<std::string> dump_checked(const OValue& v, int indent) {
    try {
        // The strict handler throws on invalid UTF-8 in a string instead of replacing it. The
        // message then loses its bracketed prefix, as in clean_message.
        return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::strict);
    } catch (const std::exception& e) {
        std::string msg = e.what();
        if (!msg.empty() && msg.front() == '[') {
            if (auto p = msg.find("] "); p != std::string::npos) msg.erase(0, p + 2);
        }
        return fail(CoreError::json(msg));
    }
}

namespace {

// Rebuilds a value in the other object flavour; sorted objects stay sorted
// because insertion follows the source's iteration order.
template <class To, class From> To convert(const From& v) {
    switch (v.type()) {
    case From::value_t::object: {
        To o = To::object();
        for (const auto& [k, x] : v.items())
            o[k] = convert<To>(x);
        return o;
    }
    case From::value_t::array: {
        To a = To::array();
        for (const auto& x : v)
            a.push_back(convert<To>(x));
        return a;
    }
    case From::value_t::string: return To(v.template get_ref<const std::string&>());
    case From::value_t::boolean: return To(v.template get<bool>());
    case From::value_t::number_unsigned: return To(v.template get<std::uint64_t>());
    case From::value_t::number_integer: return To(v.template get<std::int64_t>());
    case From::value_t::number_float: return To(v.template get<double>());
    // Null and any other type become null.
    default: return To(nullptr);
    }
}

} // namespace

OValue to_ordered(const Value& v) { return convert<OValue>(v); }
Value to_sorted(const OValue& v) { return convert<Value>(v); }

// ---- Reader ------------------------------------------------------------

bool Reader::fail(std::string message) {
    // Only the first failure is kept, with the path as it stood then. Later calls still return
    // false, so a check can return the result at once. Example: "missing field at /a/0 in struct
    // R".
    if (error_.empty()) {
        error_ = std::move(message);
        error_ += " at ";
        error_ += shown_pointer(path_);
        if (!record_.empty()) {
            error_ += " in struct ";
            error_ += record_;
        }
    }
    return false;
}

std::string describe_kind(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // A float is written as dump writes it, and a string is cut by escaped_piece to 60 characters.
    case Value::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Value::value_t::string: {
        return "string \"" + escaped_piece(v.get_ref<const std::string&>(), 60) + "\"";
    }
    case Value::value_t::array: return "a sequence";
    case Value::value_t::object: return "a map";
    default: return "a value";
    }
}

bool Reader::fail_type(const Value& v, std::string_view expected) {
    // Example: fail_type on the integer 5 with expected "a string" records "invalid type: integer
    // `5`, expected a string".
    return fail(fmt::format("invalid type: {}, expected {}", describe_kind(v), expected));
}

Reader::Scope Reader::enter_key(std::string_view key) {
    // The segment is escaped as StrictBuilder escapes it, and the Scope gets the path's length
    // from before the segment.
    const std::size_t old = path_.size();
    path_ += '/';
    path_ += escape_key(key);
    return Scope{*this, old};
}

Reader::Scope Reader::enter_index(std::size_t i) {
    const std::size_t old = path_.size();
    path_ += '/';
    path_ += std::to_string(i);
    return Scope{*this, old};
}

bool Reader::refuse_out_of_range(bool within) {
    // Returns true when it refused, after recording the message through fail; a missing or empty
    // map never refuses.
    if (out_of_range_ == nullptr || out_of_range_->empty()) return false;
    auto it = out_of_range_->find(path_);
    if (it == out_of_range_->end() && within) {
        // Inside: a pointer under this one ("/a/..."), never a sibling ("/ab").
        const std::string under = path_ + "/";
        // lower_bound on path + "/" finds the first pointer at or after it. With path "/a", "/a/3"
        // counts as inside, while "/ab" sorts after every "/a/..." pointer and fails the
        // starts_with test.
        it = out_of_range_->lower_bound(under);
        if (it != out_of_range_->end() && !it->first.starts_with(under)) it = out_of_range_->end();
    }
    if (it == out_of_range_->end()) return false;
    return !fail(fmt::format("number `{}` out of range", it->second));
}

bool Reader::is_duplicate(std::string_view key) const {
    if (dups_ == nullptr || dups_->empty()) return false;
    // dups_ holds the pointers StrictBuilder noted, so a name counts as repeated only under the
    // same path it was parsed at.
    return dups_->contains(path_ + "/" + escape_key(key));
}

CoreError reader_error(const Reader& r) { return CoreError::json(r.error()); }

} // namespace bm::json
