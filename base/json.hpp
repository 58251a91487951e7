#pragma once
// Strict JSON records: every record the launcher reads from a file or a
// server goes through here, and every record it writes comes out of here.
//
// A record type opts in by specialising bm::json::Record:
//
//   template <> struct bm::json::Record<FileEntry> {
//       static constexpr std::string_view name = "FileEntry";
//       static constexpr auto fields = std::tuple{
//           required("path", &FileEntry::path),
//           required("size", &FileEntry::size),
//           defaulted("sha256", &FileEntry::sha256),    // absent: keeps the initialiser
//           optional("note", &FileEntry::note)};         // std::optional<X>; null = absent
//   };
//
// Reading from text rejects a listed member given twice; reading from an
// already parsed value sees its last occurrence. Integers must be written
// without sign, fraction or exponent (signed members may carry a '-') and fit
// the member's width. A record may also come as an array of its members'
// values in declaration order. Other value types plug in by specialising
// bm::json::Codec<T> with `static bool read(Reader&, const Value&, T&)` and
// `static OValue write(const T&)`.

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace bm::json {

using Value = nlohmann::json;          // objects keep keys sorted
using OValue = nlohmann::ordered_json; // objects keep insertion order

inline constexpr int kMaxDepth = 127;

// A strictly parsed document: the value, the JSON pointers of members that
// were given more than once (the value holds the last occurrence), and those
// of numbers beyond the range of a double, each with a short piece of its
// text (the value holds null there). A record refuses such a number only
// where it reads one: a member it does not list is skipped whatever it holds.
struct Doc {
    Value value;
    std::set<std::string> duplicate_paths;
    std::map<std::string, std::string> out_of_range;
};

// Parses exactly one JSON value: no byte-order mark, nesting of at most 127
// levels, only space/tab/LF/CR after the value, valid UTF-8 in strings. A
// refusal names its position; `record`, when given, is named as the struct
// the text was read for.
Result<Doc> parse_doc(std::string_view text, std::string_view record = {});
// The same rules; duplicates are kept as their last occurrence, and a number
// out of range is refused wherever it stands.
Result<Value> parse(std::string_view text);

// Writers never throw: invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump(const Value& v);
std::string dump(const OValue& v);
// Two blanks per level, ": " between name and value, {} and [] when empty,
// no final line feed.
std::string dump_pretty(const Value& v);
std::string dump_pretty(const OValue& v);
// Fails with CoreError::Json instead of replacing invalid UTF-8.
Result<std::string> dump_checked(const OValue& v, int indent = -1);

OValue to_ordered(const Value& v);
Value to_sorted(const OValue& v);

// ---- record descriptions -------------------------------------------------

enum class Presence { Required, Default, Optional };

template <class C, class M> struct Field {
    std::string_view name;
    M C::*member;
    Presence presence;
};

template <class C, class M> constexpr Field<C, M> required(std::string_view n, M C::*m) {
    return {n, m, Presence::Required};
}
template <class C, class M> constexpr Field<C, M> defaulted(std::string_view n, M C::*m) {
    return {n, m, Presence::Default};
}
template <class C, class M> constexpr Field<C, M> optional(std::string_view n, M C::*m) {
    return {n, m, Presence::Optional};
}

template <class T> struct Record; // specialised per record type
template <class T, class = void> struct Codec;

template <class T, class = void> struct is_record : std::false_type {};
template <class T> struct is_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

// ---- reading ---------------------------------------------------------------

class Reader {
  public:
    Reader() = default;
    // Reads a value parsed from text, with what the parser found in it.
    explicit Reader(const Doc* doc) : dups_(&doc->duplicate_paths), out_of_range_(&doc->out_of_range) {}

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

    // Records the first failure only; always returns false for `return r.fail(...)`.
    bool fail(std::string message);
    bool fail_type(const Value& v, std::string_view expected);

    std::string position() const { return path_.empty() ? "/" : path_; }
    std::string_view current_record() const { return record_; }

    // Path bookkeeping while descending.
    struct Scope {
        Reader& r;
        std::size_t old_len;
        ~Scope() { r.path_.resize(old_len); }
    };
    Scope enter_key(std::string_view key);
    Scope enter_index(std::size_t i);
    bool is_duplicate(std::string_view key) const;
    // Refuses (and returns true) when the value being read is a number out
    // of range, or, with `within`, holds one anywhere inside.
    bool refuse_out_of_range(bool within);

    std::string_view set_record(std::string_view name) {
        auto old = record_;
        record_ = name;
        return old;
    }

  private:
    const std::set<std::string>* dups_ = nullptr;
    const std::map<std::string, std::string>* out_of_range_ = nullptr;
    std::string path_;
    std::string_view record_;
    std::string error_;
};

std::string describe_kind(const Value& v);

template <class T> bool read_value(Reader& r, const Value& v, T& out);
template <class T> OValue to_value(const T& x);

template <class T> struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static bool read(Reader& r, const Value& v, T& out) {
        constexpr bool is_signed = std::is_signed_v<T>;
        const char* expected = is_signed ? "a signed integer" : "an unsigned integer";
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return r.fail(fmt::format("invalid value: integer {}, out of range for {}", u, expected));
            out = static_cast<T>(u);
            return true;
        }
        if (v.is_number_integer()) { // negative, or "-0"
            if constexpr (is_signed) {
                const auto s = v.get<std::int64_t>();
                if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                    return r.fail(fmt::format("invalid value: integer {}, out of range for {}", s, expected));
                out = static_cast<T>(s);
                return true;
            } else {
                return r.fail(fmt::format("invalid value: integer {}, expected {}", v.get<std::int64_t>(), expected));
            }
        }
        return r.fail_type(v, expected);
    }
    static OValue write(const T& x) { return OValue(x); }
};

template <> struct Codec<bool> {
    static bool read(Reader& r, const Value& v, bool& out) {
        if (!v.is_boolean()) return r.fail_type(v, "a boolean");
        out = v.get<bool>();
        return true;
    }
    static OValue write(bool x) { return OValue(x); }
};

template <> struct Codec<double> {
    static bool read(Reader& r, const Value& v, double& out) {
        if (!v.is_number()) return r.fail_type(v, "a number");
        out = v.get<double>();
        return true;
    }
    static OValue write(double x) { return OValue(x); }
};

template <> struct Codec<std::string> {
    static bool read(Reader& r, const Value& v, std::string& out) {
        if (!v.is_string()) return r.fail_type(v, "a string");
        out = v.get_ref<const std::string&>();
        return true;
    }
    static OValue write(const std::string& x) { return OValue(x); }
};

template <> struct Codec<std::filesystem::path> {
    static bool read(Reader& r, const Value& v, std::filesystem::path& out) {
        if (!v.is_string()) return r.fail_type(v, "a path string");
        out = std::filesystem::path(v.get_ref<const std::string&>());
        return true;
    }
    static OValue write(const std::filesystem::path& x) { return OValue(x.string()); }
};

template <> struct Codec<Value> {
    static bool read(Reader&, const Value& v, Value& out) {
        out = v;
        return true;
    }
    static OValue write(const Value& x) { return to_ordered(x); }
};

template <> struct Codec<OValue> {
    static bool read(Reader&, const Value& v, OValue& out) {
        out = to_ordered(v);
        return true;
    }
    static OValue write(const OValue& x) { return x; }
};

template <class T> struct Codec<std::optional<T>> {
    static bool read(Reader& r, const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        T inner{};
        if (!read_value(r, v, inner)) return false;
        out = std::move(inner);
        return true;
    }
    static OValue write(const std::optional<T>& x) { return x ? to_value(*x) : OValue(nullptr); }
};

template <class T> struct Codec<std::vector<T>> {
    static bool read(Reader& r, const Value& v, std::vector<T>& out) {
        if (!v.is_array()) return r.fail_type(v, "an array");
        out.clear();
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto scope = r.enter_index(i);
            T item{};
            if (!read_value(r, v[i], item)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    static OValue write(const std::vector<T>& xs) {
        OValue a = OValue::array();
        for (const auto& x : xs)
            a.push_back(to_value(x));
        return a;
    }
};

template <class T> struct Codec<std::map<std::string, T>> {
    static bool read(Reader& r, const Value& v, std::map<std::string, T>& out) {
        if (!v.is_object()) return r.fail_type(v, "a map");
        out.clear();
        for (const auto& [k, item] : v.items()) {
            auto scope = r.enter_key(k);
            T x{};
            if (!read_value(r, item, x)) return false;
            out.insert_or_assign(k, std::move(x));
        }
        return true;
    }
    static OValue write(const std::map<std::string, T>& m) {
        OValue o = OValue::object(); // std::map iterates in sorted key order
        for (const auto& [k, x] : m)
            o[k] = to_value(x);
        return o;
    }
};

namespace detail {

// The caller has entered the member's position: its name in the object form,
// its index in the array form, so that duplicates found by the parser, which
// are keyed by the document's own positions, are seen in both forms.
template <class C, class M> bool read_member(Reader& r, C& obj, const Field<C, M>& f, const Value* v) {
    const bool absent = v == nullptr;
    if (!absent && r.refuse_out_of_range(false)) return false; // null stands in for it
    if constexpr (is_optional<M>::value) {
        if (absent || v->is_null()) {
            (obj.*f.member).reset();
            return true;
        }
        return read_value(r, *v, obj.*f.member);
    } else {
        if (absent) {
            if (f.presence == Presence::Required) return r.fail(fmt::format("missing field `{}`", f.name));
            return true; // default: keep the initialiser
        }
        if (v->is_null() && !std::is_same_v<M, Value>)
            return r.fail(fmt::format("invalid type: null, expected a value for `{}`", f.name));
        return read_value(r, *v, obj.*f.member);
    }
}

template <class T> bool read_record(Reader& r, const Value& v, T& out) {
    constexpr auto& fields = Record<T>::fields;
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    const auto outer = r.set_record(Record<T>::name);
    bool ok = true;
    if (v.is_object()) {
        std::apply(
            [&](const auto&... f) {
                ((ok = ok &&
                       [&] {
                           if (r.is_duplicate(f.name)) {
                               auto scope = r.enter_key(f.name);
                               return r.fail(fmt::format("duplicate field `{}`", f.name));
                           }
                           auto it = v.find(std::string(f.name));
                           auto scope = r.enter_key(f.name);
                           return read_member(r, out, f, it == v.end() ? nullptr : &*it);
                       }()),
                 ...);
            },
            fields);
    } else if (v.is_array()) {
        if (v.size() > n) {
            ok = r.fail(
                fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), Record<T>::name, n));
        } else {
            std::size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    ((ok = ok &&
                           [&] {
                               const std::size_t idx = i++;
                               if (idx >= v.size()) {
                                   if (f.presence == Presence::Required) {
                                       return r.fail(
                                           fmt::format("invalid length {}, expected struct {} with {} elements",
                                                       v.size(), Record<T>::name, n));
                                   }
                                   return true;
                               }
                               auto scope = r.enter_index(idx);
                               return read_member(r, out, f, &v[idx]);
                           }()),
                     ...);
                },
                fields);
        }
    } else {
        ok = r.fail_type(v, fmt::format("struct {}", Record<T>::name));
    }
    r.set_record(outer);
    return ok;
}

template <class T> OValue write_record(const T& x) {
    OValue o = OValue::object();
    std::apply([&](const auto&... f) { ((o[std::string(f.name)] = to_value(x.*f.member)), ...); }, Record<T>::fields);
    return o;
}

} // namespace detail

template <class T> bool read_value(Reader& r, const Value& v, T& out) {
    // A value kept whole carries whatever stands inside it; every other
    // reader descends to the number itself.
    if (r.refuse_out_of_range(std::is_same_v<T, Value> || std::is_same_v<T, OValue>)) return false;
    if constexpr (is_record<T>::value) {
        return detail::read_record(r, v, out);
    } else {
        return Codec<T>::read(r, v, out);
    }
}

template <class T> OValue to_value(const T& x) {
    if constexpr (is_record<T>::value) {
        return detail::write_record(x);
    } else {
        return Codec<T>::write(x);
    }
}

CoreError reader_error(const Reader& r);

// Reads T from an already parsed value; a repeated member counts once, as
// its last occurrence.
template <class T> Result<T> from_value(const Value& v) {
    Reader r;
    T out{};
    if (!read_value(r, v, out)) return fail(reader_error(r));
    return out;
}

// Reads T from text under every rule above.
template <class T> Result<T> from_text(std::string_view text) {
    std::string_view record;
    if constexpr (is_record<T>::value) record = Record<T>::name;
    auto doc = parse_doc(text, record);
    if (!doc) return fail(std::move(doc.error()));
    Reader r(&*doc);
    T out{};
    if (!read_value(r, doc->value, out)) return fail(reader_error(r));
    return out;
}

template <class T> std::string to_text(const T& x) { return dump(to_value(x)); }
template <class T> std::string to_pretty(const T& x) { return dump_pretty(to_value(x)); }

} // namespace bm::json
