#include "report/redact.hpp"

#include <algorithm>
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
    std::string_view needs; // bytes of which every match holds one; empty: no such byte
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
    // A line without any of these bytes is not searched by this rule (most
    // lines the hints let through hold a few rules' matches at most).
    std::string_view needs = {};
};

std::vector<RuleText> rule_texts(const std::optional<std::filesystem::path>& home) {
    const std::string s = space_class();
    const std::string key = key_pattern();
    // An account name in a Linux path stops where a name can't go on.
    const std::string linux_name = "[^/\\\\\"'<>|:*?,;()\\[\\]{}=`" + std::string(kSpaceMembers) + "]+";
    const std::string key_word = "(?i:" + std::string(kKeyWords) + ")";
    std::vector<RuleText> rules = {
        {true, R"((")" + key + R"("\s*:\s*")((?:[^"\\]|\\.)*)("))", Replace::KeepOneAndThreeAroundRedacted, 3, key_word,
         "\""},
        {true, R"((\\")" + key + R"(\\"\s*:\s*\\")((?:[^\\]|\\[^"])*?)(\\"))", Replace::KeepOneAndThreeAroundRedacted,
         3, key_word, "\\"},
        {true, R"(\b([A-Za-z0-9_-]*(?:authorization|set-cookie|cookie)\s*[:=]\s*)(.+)$)", Replace::KeepOneThenRedacted,
         2, key_word, ":="},
        {true, "(" + key + R"("?\s*[:=]\s*)("[^"]*"|'[^']*'|[^)" + std::string(kSpaceMembers) + R"(&,;"')\]}]+))",
         Replace::KeepOneThenQuotedRedacted, 2, key_word, ":="},
        {true, R"(\b(Bearer\s+)[A-Za-z0-9._~+/=-]+)", Replace::KeepOneThenRedacted, 1, "(?i:bearer)"},
        // A signed URL's signature (sig=, X-Amz-Signature=...) in its query.
        // Its hint is the query's separator: "sig" folded for case among the
        // hints slows the scan of every line by a third.
        {true, R"(([?&][A-Za-z0-9_.-]*(?:sig|signature)=)[^)" + std::string(kSpaceMembers) + R"(&#"'<>]+)",
         Replace::KeepOneThenRedacted, 1, "[?&]", "?&"},
        // A JSON Web Token standing alone: its header (and its claims) are
        // Base64 of a JSON object, so they begin with "eyJ".
        {false, R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]*)+)", Replace::Redacted, 0, "eyJ", "."},
        {false, R"(\b[0-9a-fA-F]{64,}\b)", Replace::Redacted, 0, "[0-9a-fA-F]{64}"},
        // Windows profiles, and the Linux home folder as Wine shows it (Z:\home\<name>).
        {true, R"(\b([A-Za-z]:(?:\\{1,2}|/)(?:Users|home)(?:\\{1,2}|/))([^\\/"'<>|:*?\r\n]+))",
         Replace::KeepOneThenUser, 2, "(?i:users|home)", ":"},
        // Linux profiles, and the Windows profiles of a Wine prefix. /home
        // counts only at the root of a path: a folder of that name deeper
        // down (a home folder set elsewhere, .../demo/home/Games) holds no
        // accounts. Nor does one right after a '>', the end of the
        // placeholder, so the rule leaves its own output alone.
        {false,
         "((?:^|[^A-Za-z0-9._~$>\\x{80}-\\x{10FFFF}-])/home/|(?i:drive_c(?:\\\\{1,2}|/)users(?:\\\\{1,2}|/)))(" +
             linux_name + ")",
         Replace::KeepOneThenUser, 2, "/home/|(?i:drive_c)", R"(/\)"},
        // The account name a crash context records.
        {true, "(<UserName>)[^<]+", Replace::KeepOneThenUser, 1, "(?i:<username>)", "<"},
    };
    // A home folder elsewhere (/root, /var/lib/<name>): its last part names
    // the account as well, unless it is a folder called home.
    if (home && home->is_absolute()) {
        auto h = home->lexically_normal().string();
        while (h.size() > 1 && h.back() == '/')
            h.pop_back();
        const auto slash = h.rfind('/');
        const bool under_home = h.starts_with("/home/");
        if (slash != std::string::npos && slash + 1 < h.size() && !under_home && h.substr(slash + 1) != "home") {
            const std::string parent = h.substr(0, slash + 1), name = h.substr(slash + 1);
            rules.push_back({false, "(" + RE2::QuoteMeta(parent) + ")" + RE2::QuoteMeta(name) + "([^A-Za-z0-9._$-]|$)",
                             Replace::KeepOneThenUserThenTwo, 2, RE2::QuoteMeta(h), "/"});
        }
    }
    rules.push_back(
        {false, R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})", Replace::Email, 0, "@", "@"});
    for (auto& r : rules) {
        // \s spelled out as White_Space (outside classes; the negated
        // classes hold its members already).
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
    // A JSON member name that marks its value as secret.
    std::unique_ptr<RE2> secret_key;
    // The rules' hints as one alternation: mostly literals, so it scans far
    // faster than the rules themselves.
    std::unique_ptr<RE2> any;
};

RedactionRules::RedactionRules(const std::optional<std::filesystem::path>& home) {
    auto impl = std::make_shared<Impl>();
    const auto opts = rule_options();
    std::string any;
    for (const auto& t : rule_texts(home)) {
        const std::string flag = t.ignore_case ? "(?i)" : "";
        impl->rules.push_back({std::make_unique<RE2>(flag + t.body, opts), t.replace, t.groups, t.needs});
        if (!any.empty()) any += '|';
        any += "(?:" + t.hint + ")";
    }
    impl->any = std::make_unique<RE2>(any, opts);
    impl->open_secret = std::make_unique<RE2>(open_secret_pattern(), opts);
    impl->carried_value = {
        std::make_unique<RE2>(carried_value_pattern(), opts), Replace::KeepOneThenQuotedRedacted, 2, {}};
    impl->secret_key = std::make_unique<RE2>("(?i)" + key_pattern(), opts);
    impl_ = std::move(impl);
}

RedactionRules::~RedactionRules() = default;
RedactionRules::RedactionRules(const RedactionRules&) = default;
RedactionRules& RedactionRules::operator=(const RedactionRules&) = default;

RedactionRules RedactionRules::with_known_secrets(std::vector<std::string> values) const {
    RedactionRules out(*this);
    for (auto& v : values)
        if (v.size() >= kKnownSecretMinBytes && std::find(out.known_.begin(), out.known_.end(), v) == out.known_.end())
            out.known_.push_back(std::move(v));
    std::stable_sort(out.known_.begin(), out.known_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

const RedactionRules& redaction_rules() {
    static const RedactionRules rules([]() -> std::optional<std::filesystem::path> {
        if (auto h = platform::env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
        return std::nullopt;
    }());
    return rules;
}

namespace {

using Groups = std::array<re2::StringPiece, 4>;

std::string_view group(const Groups& g, int i) {
    const auto& p = g[static_cast<std::size_t>(i)];
    return {p.data(), p.size()};
}

void append_replacement(const Rule& rule, const Groups& g, std::string& out) {
    switch (rule.replace) {
    case Replace::KeepOneAndThreeAroundRedacted: out.append(group(g, 1)).append(kRedacted).append(group(g, 3)); break;
    case Replace::KeepOneThenRedacted: out.append(group(g, 1)).append(kRedacted); break;
    case Replace::KeepOneThenQuotedRedacted: {
        out.append(group(g, 1));
        const auto v = group(g, 2);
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
    case Replace::KeepOneThenUser: out.append(group(g, 1)).append(kUserPlaceholder); break;
    case Replace::KeepOneThenUserThenTwo: out.append(group(g, 1)).append(kUserPlaceholder).append(group(g, 2)); break;
    case Replace::Email: out.append(kEmailPlaceholder); break;
    }
}

// Where an input position inside a match lands in its replacement: inside
// a kept group it keeps its place there; inside what was replaced it moves
// to the start of the placeholder. Every kept first group begins the match.
std::size_t position_in_replacement(const Rule& rule, const Groups& g, std::size_t at) {
    const char* p = g[0].data() + at;
    const auto inside = [&](int i) { return p >= g[i].data() && p < g[i].data() + g[i].size(); };
    const std::size_t one = rule.replace == Replace::Redacted || rule.replace == Replace::Email ? 0 : g[1].size();
    if (at < one) return at;
    if (rule.replace == Replace::KeepOneAndThreeAroundRedacted && inside(3))
        return one + kRedacted.size() + static_cast<std::size_t>(p - g[3].data());
    if (rule.replace == Replace::KeepOneThenUserThenTwo && inside(2))
        return one + kUserPlaceholder.size() + static_cast<std::size_t>(p - g[2].data());
    // Past the opening quote of a quoted value the placeholder keeps.
    if (rule.replace == Replace::KeepOneThenQuotedRedacted && at > one) {
        const auto v = group(g, 2);
        if (v.size() > 1 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return one + 1;
    }
    return one;
}

// All matches of one rule replaced, left to right, never searching what a
// replacement put in. False (and `out` untouched) when nothing matched.
// `mark`, when given, is a position in `in` moved to where it stands in `out`.
bool apply_rule(const Rule& rule, std::string_view in, std::string& out, std::size_t* mark = nullptr) {
    if (!rule.needs.empty() && std::none_of(rule.needs.begin(), rule.needs.end(), [in](char c) {
            return in.find(c) != std::string_view::npos; // memchr, byte by byte would cost more than the rule
        }))
        return false;
    const re2::StringPiece text(in.data(), in.size());
    Groups g;
    std::size_t pos = 0;
    bool any = false;
    std::optional<std::size_t> moved;
    while (pos <= in.size() && rule.re->Match(text, pos, in.size(), RE2::UNANCHORED, g.data(), rule.groups + 1)) {
        const auto start = static_cast<std::size_t>(g[0].data() - in.data());
        const auto end = start + g[0].size();
        if (!any) {
            out.clear();
            out.reserve(in.size() + 16);
            any = true;
        }
        if (mark && !moved && *mark < start) moved = out.size() + (*mark - pos);
        out.append(in.substr(pos, start - pos));
        if (mark && !moved && *mark < end) moved = out.size() + position_in_replacement(rule, g, *mark - start);
        append_replacement(rule, g, out);
        pos = end;
        if (end == start) break; // no rule matches empty text; never loop on one place
    }
    if (!any) return false;
    if (mark) *mark = moved ? *moved : out.size() + (*mark - pos);
    out.append(in.substr(pos));
    return true;
}

// Each known secret replaced wherever it stands. False (and `out`
// untouched) when none occurs; `mark` as for apply_rule.
bool apply_known(const std::vector<std::string>& known, std::string_view in, std::string& out,
                 std::size_t* mark = nullptr) {
    bool any = false;
    std::string current, next;
    for (const auto& secret : known) {
        const std::string_view text = any ? std::string_view(current) : in;
        std::size_t hit = text.find(secret);
        if (hit == std::string_view::npos) continue;
        next.clear();
        next.reserve(text.size());
        std::size_t pos = 0;
        std::optional<std::size_t> moved;
        for (; hit != std::string_view::npos; hit = text.find(secret, pos)) {
            if (mark && !moved && *mark < hit) moved = next.size() + (*mark - pos);
            next.append(text.substr(pos, hit - pos));
            if (mark && !moved && *mark < hit + secret.size()) moved = next.size();
            next.append(kRedacted);
            pos = hit + secret.size();
        }
        if (mark) *mark = moved ? *moved : next.size() + (*mark - pos);
        next.append(text.substr(pos));
        current.swap(next);
        any = true;
    }
    if (any) out = std::move(current);
    return any;
}

bool may_match(const RedactionRules& rules, std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *rules.impl().any);
}

// The rules alone, in order; `mark` as for apply_rule.
std::string redact_rules(std::string_view text, const RedactionRules& rules, std::size_t* mark = nullptr) {
    std::string current(text), next;
    for (const auto& rule : rules.impl().rules) {
        if (apply_rule(rule, current, next, mark)) current.swap(next);
    }
    return current;
}

std::string redact_known_then_rules(std::string_view text, const RedactionRules& rules) {
    std::string scrubbed;
    if (apply_known(rules.known_secrets(), text, scrubbed)) text = scrubbed;
    if (!may_match(rules, text)) return std::string(text);
    return redact_rules(text, rules);
}

// A line whose secret the line before left open: its leading value goes,
// then the rules run as on any line.
std::string redact_carried_line(std::string_view line, const RedactionRules& rules) {
    const Rule& rule = rules.impl().carried_value;
    Groups g;
    const re2::StringPiece text(line.data(), line.size());
    if (!rule.re->Match(text, 0, line.size(), RE2::ANCHOR_START, g.data(), rule.groups + 1))
        return redact_known_then_rules(line, rules);
    std::string out;
    append_replacement(rule, g, out);
    out.append(line.substr(g[0].size()));
    return redact_known_then_rules(out, rules);
}

json::Value redact_value(const json::Value& value, const RedactionRules& rules, bool secret) {
    if (value.is_string())
        return secret ? json::Value(kRedacted) : json::Value(redact(value.get_ref<const std::string&>(), rules));
    if (value.is_number() && secret) return json::Value(kRedacted);
    if (value.is_array()) {
        auto out = json::Value::array();
        for (const auto& v : value)
            out.push_back(redact_value(v, rules, secret));
        return out;
    }
    if (value.is_object()) {
        auto out = json::Value::object();
        for (const auto& [k, v] : value.items())
            out[k] = redact_value(v, rules, secret || RE2::FullMatch(k, *rules.impl().secret_key));
        return out;
    }
    return value;
}

} // namespace

std::string redact(std::string_view text, const RedactionRules& rules) { return redact_known_then_rules(text, rules); }

std::string redact(std::string_view text) { return redact(text, redaction_rules()); }

std::string redact_text(std::string_view text, const RedactionRules& rules) {
    bool open = false;
    return redact_text(text, rules, open);
}

std::string redact_text(std::string_view input, const RedactionRules& rules, bool& open) {
    // The known secrets go first, from the whole text: a line that holds
    // nothing else has no hint of the rules.
    std::string scrubbed;
    const std::string_view text = apply_known(rules.known_secrets(), input, scrubbed) ? scrubbed : input;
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
        carried = leaves_secret_open(line, rules);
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

json::Value redact_value(const json::Value& value, const RedactionRules& rules) {
    return redact_value(value, rules, false);
}

json::Value redact_value(const json::Value& value) { return redact_value(value, redaction_rules()); }

std::string remove_known_secrets(std::string_view text, const RedactionRules& rules) {
    std::string out;
    if (!apply_known(rules.known_secrets(), text, out)) out.assign(text);
    return out;
}

bool leaves_secret_open(std::string_view line, const RedactionRules& rules) {
    return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *rules.impl().open_secret);
}

std::string redact_line_after(std::string_view line, std::size_t from, const RedactionRules& rules) {
    from = std::min(from, line.size());
    std::string current(line), next;
    if (apply_known(rules.known_secrets(), current, next, &from)) current.swap(next);
    if (may_match(rules, current)) current = redact_rules(current, rules, &from);
    return current.substr(from);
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
    // UTF-8 text has no zero bytes; Latin text in UTF-16LE has one in every
    // code unit, CJK text now and then (U+4E00 一), at even offsets. So
    // zero bytes mostly at odd offsets read as UTF-16; a run of zeros
    // (padding) has them on both sides alike and stays UTF-8.
    const std::size_t units = std::min(head.size(), kTextMarkBytes) / 2;
    std::size_t odd = 0, even = 0;
    for (std::size_t i = 0; i < units; ++i) {
        even += head[2 * i] == '\0';
        odd += head[2 * i + 1] == '\0';
    }
    if (odd > 0 && odd * 4 >= units && even * 2 < odd) return {TextEncoding::Utf16le, 0};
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
