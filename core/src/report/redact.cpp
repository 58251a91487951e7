#include "report/redact.hpp"

#include <array>
#include <vector>

#include <re2/re2.h>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/env.hpp"

namespace bm {

namespace {

// RE2's \s is ASCII only; the rules mean Unicode White_Space.
constexpr std::string_view kSpaceMembers =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

constexpr std::string_view kKeyWords = "authtoken|sessionid|session_id|x-access-token|mgsessionid|authorization|"
                                       "set-cookie|cookie|password|passwd|token|cl_ticket|encryption_key|ws_key|"
                                       "secret|api_key|apikey|api-key|ticket";

// How a match becomes its replacement.
enum class Replace {
    KeepOneAndThreeAroundRedacted, // group 1, <redacted>, group 3
    KeepOneThenRedacted,           // group 1, <redacted>
    KeepOneThenQuotedRedacted,     // group 1, <redacted> inside group 2's quotes
    Redacted,                      // <redacted>
    KeepOneThenUser,               // group 1, <user>
    KeepOneThenUserThenTwo,        // group 1, <user>, group 2
    Email,                         // <email>
};

struct Rule {
    std::unique_ptr<RE2> re;
    Replace replace;
    int groups;
};

std::string space_class() { return "[" + std::string(kSpaceMembers) + "]"; }

std::string key_pattern() { return "[A-Za-z0-9_.-]*(?:" + std::string(kKeyWords) + ")"; }

RE2::Options rule_options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(64 << 20); // the Unicode case-folded classes want a larger DFA budget
    return o;
}

// One rule's pattern, and a simpler pattern that every match of it
// contains: a line where no rule's hint occurs is one no rule changes.
struct RuleText {
    bool ignore_case;
    std::string body;
    Replace replace;
    int groups;
    std::string hint;
};

std::vector<RuleText> rule_texts(const std::optional<std::filesystem::path>& home) {
    const std::string s = space_class();
    const std::string key = key_pattern();
    // An account name in a Linux path stops where a name can't go on.
    const std::string linux_name = "[^/\\\\\"'<>|:*?,;()\\[\\]{}=`" + std::string(kSpaceMembers) + "]+";
    const std::string key_word = "(?i:" + std::string(kKeyWords) + ")";
    std::vector<RuleText> rules = {
        {true, R"((")" + key + R"("\s*:\s*")((?:[^"\\]|\\.)*)("))", Replace::KeepOneAndThreeAroundRedacted, 3,
         key_word},
        {true, R"((\\")" + key + R"(\\"\s*:\s*\\")((?:[^\\]|\\[^"])*?)(\\"))", Replace::KeepOneAndThreeAroundRedacted,
         3, key_word},
        {true, R"(\b([A-Za-z0-9_-]*(?:authorization|set-cookie|cookie)\s*[:=]\s*)(.+)$)", Replace::KeepOneThenRedacted,
         2, key_word},
        {true, "(" + key + R"("?\s*[:=]\s*)("[^"]*"|'[^']*'|[^)" + std::string(kSpaceMembers) + R"(&,;"')\]}]+))",
         Replace::KeepOneThenQuotedRedacted, 2, key_word},
        {true, R"(\b(Bearer\s+)[A-Za-z0-9._~+/=-]+)", Replace::KeepOneThenRedacted, 1, "(?i:bearer)"},
        {false, R"(\b[0-9a-fA-F]{64,}\b)", Replace::Redacted, 0, "[0-9a-fA-F]{64}"},
        // Windows profiles, and the Linux home folder as Wine shows it (Z:\home\<name>).
        {true, R"(\b([A-Za-z]:(?:\\{1,2}|/)(?:Users|home)(?:\\{1,2}|/))([^\\/"'<>|:*?\r\n]+))",
         Replace::KeepOneThenUser, 2, "(?i:users|home)"},
        // Linux profiles, and the Windows profiles of a Wine prefix.
        {false, "(/home/|(?i:drive_c(?:\\\\{1,2}|/)users(?:\\\\{1,2}|/)))(" + linux_name + ")",
         Replace::KeepOneThenUser, 2, "/home/|(?i:drive_c)"},
        // The account name a crash context records.
        {true, "(<UserName>)[^<]+", Replace::KeepOneThenUser, 1, "(?i:<username>)"},
    };
    // A home folder elsewhere (/root, /var/lib/<name>): its last part names
    // the account as well.
    if (home && home->is_absolute()) {
        auto h = home->lexically_normal().string();
        while (h.size() > 1 && h.back() == '/')
            h.pop_back();
        const auto slash = h.rfind('/');
        const bool under_home = h.starts_with("/home/");
        if (slash != std::string::npos && slash + 1 < h.size() && !under_home) {
            const std::string parent = h.substr(0, slash + 1), name = h.substr(slash + 1);
            rules.push_back({false, "(" + RE2::QuoteMeta(parent) + ")" + RE2::QuoteMeta(name) + "([^A-Za-z0-9._$-]|$)",
                             Replace::KeepOneThenUserThenTwo, 2, RE2::QuoteMeta(h)});
        }
    }
    rules.push_back(
        {false, R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})", Replace::Email, 0, "@"});
    for (auto& r : rules) {
        // \s spelled out as White_Space (outside classes; the one negated
        // class holds its members already).
        std::string out;
        for (std::size_t i = 0; i < r.body.size(); ++i) {
            if (r.body[i] == '\\' && i + 1 < r.body.size()) {
                if (r.body[i + 1] == 's') {
                    out += s;
                } else {
                    out += r.body.substr(i, 2);
                }
                ++i;
            } else {
                out += r.body[i];
            }
        }
        r.body = std::move(out);
    }
    return rules;
}

// A line that ends with a key and its separator, or with "Bearer", leaves its
// secret to the start of the next line: a value wrapped onto a line of its own.
std::string open_secret_pattern() {
    const std::string s = space_class();
    return "(?i)(?:" + key_pattern() + "\"?" + s + "*[:=]|\\bBearer)" + s + "*$";
}

// The value at the start of the line after an open secret (quotes kept).
std::string carried_value_pattern() {
    return "(" + space_class() + "*)(\"[^\"]*\"|'[^']*'|[^" + std::string(kSpaceMembers) + "&,;\"')\\]}]+)";
}

} // namespace

struct RedactionRules::Impl {
    std::vector<Rule> rules;
    std::unique_ptr<RE2> open_secret;
    Rule carried_value;
    // The rules' hints as one alternation: mostly literals, so it scans far
    // faster than the rules themselves.
    std::unique_ptr<RE2> any;
};

RedactionRules::RedactionRules(const std::optional<std::filesystem::path>& home) : impl_(std::make_unique<Impl>()) {
    const auto opts = rule_options();
    std::string any;
    for (const auto& t : rule_texts(home)) {
        const std::string flag = t.ignore_case ? "(?i)" : "";
        impl_->rules.push_back({std::make_unique<RE2>(flag + t.body, opts), t.replace, t.groups});
        if (!any.empty()) any += '|';
        any += "(?:" + t.hint + ")";
    }
    impl_->any = std::make_unique<RE2>(any, opts);
    impl_->open_secret = std::make_unique<RE2>(open_secret_pattern(), opts);
    impl_->carried_value = {std::make_unique<RE2>(carried_value_pattern(), opts), Replace::KeepOneThenQuotedRedacted,
                            2};
}

RedactionRules::~RedactionRules() = default;

const RedactionRules& redaction_rules() {
    static const RedactionRules rules([]() -> std::optional<std::filesystem::path> {
        if (auto h = platform::env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
        return std::nullopt;
    }());
    return rules;
}

namespace {

void append_replacement(const Rule& rule, const std::array<re2::StringPiece, 4>& g, std::string& out) {
    const auto piece = [&](int i) { return std::string_view(g[static_cast<std::size_t>(i)].data(), g[i].size()); };
    switch (rule.replace) {
    case Replace::KeepOneAndThreeAroundRedacted: out.append(piece(1)).append(kRedacted).append(piece(3)); break;
    case Replace::KeepOneThenRedacted: out.append(piece(1)).append(kRedacted); break;
    case Replace::KeepOneThenQuotedRedacted: {
        out.append(piece(1));
        const auto v = piece(2);
        if (v.size() > 1 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            out += v.front();
            out.append(kRedacted);
            out += v.front();
        } else {
            out.append(kRedacted);
        }
        break;
    }
    case Replace::Redacted: out.append(kRedacted); break;
    case Replace::KeepOneThenUser: out.append(piece(1)).append(kUserPlaceholder); break;
    case Replace::KeepOneThenUserThenTwo: out.append(piece(1)).append(kUserPlaceholder).append(piece(2)); break;
    case Replace::Email: out.append(kEmailPlaceholder); break;
    }
}

// All matches of one rule replaced, left to right, never searching what a
// replacement put in. False (and `out` untouched) when nothing matched.
bool apply_rule(const Rule& rule, std::string_view in, std::string& out) {
    const re2::StringPiece text(in.data(), in.size());
    std::array<re2::StringPiece, 4> g;
    std::size_t pos = 0;
    bool any = false;
    while (pos <= in.size() && rule.re->Match(text, pos, in.size(), RE2::UNANCHORED, g.data(), rule.groups + 1)) {
        const auto start = static_cast<std::size_t>(g[0].data() - in.data());
        const auto end = start + g[0].size();
        if (!any) {
            out.clear();
            out.reserve(in.size() + 16);
            any = true;
        }
        out.append(in.substr(pos, start - pos));
        append_replacement(rule, g, out);
        pos = end;
        if (end == start) break; // no rule matches empty text; never loop on one place
    }
    if (any) out.append(in.substr(pos));
    return any;
}

bool may_match(const RedactionRules& rules, std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *rules.impl().any);
}

std::string redact_rules(std::string_view text, const RedactionRules& rules) {
    std::string current(text), next;
    for (const auto& rule : rules.impl().rules) {
        if (apply_rule(rule, current, next)) current.swap(next);
    }
    return current;
}

// A line whose secret the line before left open: its leading value goes,
// then the rules run as on any line.
std::string redact_carried_line(std::string_view line, const RedactionRules& rules) {
    const Rule& rule = rules.impl().carried_value;
    std::array<re2::StringPiece, 4> g;
    const re2::StringPiece text(line.data(), line.size());
    if (!rule.re->Match(text, 0, line.size(), RE2::ANCHOR_START, g.data(), rule.groups + 1)) return redact(line, rules);
    std::string out;
    append_replacement(rule, g, out);
    out.append(line.substr(g[0].size()));
    return redact(out, rules);
}

} // namespace

std::string redact(std::string_view text, const RedactionRules& rules) {
    if (!may_match(rules, text)) return std::string(text);
    return redact_rules(text, rules);
}

std::string redact(std::string_view text) { return redact(text, redaction_rules()); }

std::string redact_text(std::string_view text, const RedactionRules& rules) {
    bool open = false;
    return redact_text(text, rules, open);
}

std::string redact_text(std::string_view text, const RedactionRules& rules, bool& open) {
    std::string out;
    out.reserve(text.size());
    const re2::StringPiece whole(text.data(), text.size());
    const RE2& any = *rules.impl().any;
    std::size_t pos = 0; // start of the next line not yet written
    bool carried = open; // the line at `pos` holds a secret the line before left open
    while (pos < text.size()) {
        std::size_t line_start = pos, hit = pos;
        if (!carried) {
            re2::StringPiece m;
            if (!any.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
            hit = static_cast<std::size_t>(m.data() - text.data());
            // Lines before the hit are copied as they are.
            const auto nl_before = text.substr(pos, hit - pos).rfind('\n');
            line_start = nl_before == std::string_view::npos ? pos : pos + nl_before + 1;
            out.append(text.substr(pos, line_start - pos));
        }
        const auto nl = text.find('\n', hit);
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
        auto line = text.substr(line_start, line_end - line_start);
        std::string_view ending;
        if (line.ends_with("\r\n")) {
            ending = line.substr(line.size() - 2);
        } else if (line.ends_with('\n')) {
            ending = line.substr(line.size() - 1);
        }
        line.remove_suffix(ending.size());
        out += carried ? redact_carried_line(line, rules) : redact_rules(line, rules);
        out.append(ending);
        carried = RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *rules.impl().open_secret);
        pos = line_end;
    }
    if (pos < text.size()) {
        out.append(text.substr(pos));
        carried = false;
    }
    open = carried;
    return out;
}

std::string redact_text(std::string_view text) { return redact_text(text, redaction_rules()); }

json::Value redact_value(const json::Value& value) {
    if (value.is_string()) return redact(value.get_ref<const std::string&>());
    if (value.is_array()) {
        auto out = json::Value::array();
        for (const auto& v : value)
            out.push_back(redact_value(v));
        return out;
    }
    if (value.is_object()) {
        auto out = json::Value::object();
        for (const auto& [k, v] : value.items())
            out[k] = redact_value(v);
        return out;
    }
    return value;
}

bool is_text_file_name(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kExtensions = {".log",  ".txt", ".xml", ".runtime-xml",
                                                                    ".json", ".ini", ".cfg", ".csv"};
    const auto lower = to_lower_ascii(name);
    for (const auto ext : kExtensions)
        if (lower.ends_with(ext)) return true;
    return false;
}

TextMark text_mark(std::string_view head) {
    if (head.starts_with("\xFF\xFE")) return {TextEncoding::Utf16le, 2};
    if (head.starts_with("\xEF\xBB\xBF")) return {TextEncoding::Utf8, 3};
    return {};
}

std::string decode_text(std::string_view bytes, TextEncoding encoding) {
    return encoding == TextEncoding::Utf16le ? utf16le_to_utf8(bytes) : replace_invalid_utf8_subparts(bytes);
}

std::string decode_and_redact_text(std::string_view bytes) {
    const auto mark = text_mark(bytes);
    return redact_text(decode_text(bytes.substr(mark.length), mark.encoding));
}

} // namespace bm
