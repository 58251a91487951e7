#pragma once
// Redaction of everything a problem report carries off the player's machine:
// secrets (tokens, passwords, cookies, authorization headers, keys), long
// hexadecimal runs, the account name in profile paths and e-mail addresses
// become fixed placeholders.
//
// The rules run on RE2 (linear time whatever the input). Two differences from
// a Perl-style engine are deliberate: `\s` is spelled out as the Unicode
// White_Space set, and `\b` is RE2's ASCII word boundary, so a secret glued
// to CJK text is redacted too (a Unicode boundary would see no boundary
// there); it can redact more, never less.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace bm {

inline constexpr std::string_view kRedacted = "<redacted>";
inline constexpr std::string_view kUserPlaceholder = "<user>";
inline constexpr std::string_view kEmailPlaceholder = "<email>";

// Values of the launcher's own shorter than this are not removed as known
// secrets: they would cut up ordinary text (a login code has 8 characters).
inline constexpr std::size_t kKnownSecretMinBytes = 6;

// The compiled rule set: read-only once built, shared by any number of
// threads; a copy shares the compiled rules.
class RedactionRules {
  public:
    // `home` is the user's home folder, whose last part is an account name
    // wherever it stands (when it lies under /home the general profile rule
    // covers it already).
    explicit RedactionRules(const std::optional<std::filesystem::path>& home);
    ~RedactionRules();
    RedactionRules(const RedactionRules&);
    RedactionRules& operator=(const RedactionRules&);

    // These rules, and before them the exact `values` removed wherever they
    // stand: what the launcher itself holds (its session token, the login
    // codes it sent), which no key word marks where a game log repeats it.
    // Values shorter than kKnownSecretMinBytes are left out.
    RedactionRules with_known_secrets(std::vector<std::string> values) const;
    const std::vector<std::string>& known_secrets() const { return known_; }

    struct Impl;
    const Impl& impl() const { return *impl_; }

  private:
    std::shared_ptr<const Impl> impl_;
    std::vector<std::string> known_; // longest first, so no shorter one splits a longer one
};

// The process's rule set, built on first use with $HOME.
const RedactionRules& redaction_rules();

// Every rule applied, in order, to the whole text (a text of several lines
// meets the header rule on its last line only).
std::string redact(std::string_view text);
std::string redact(std::string_view text, const RedactionRules& rules);
// Each line redacted on its own; line endings (LF, CRLF, none) kept. A line
// that ends with a secret's key and separator, or with "Bearer", wrapped its
// value onto the next line: that line's leading value is redacted as well.
std::string redact_text(std::string_view text);
std::string redact_text(std::string_view text, const RedactionRules& rules);
// The same for a text taken in pieces that each end with a line feed:
// `open` says on entry whether the piece before left a secret open for this
// piece's first line, and on return whether this piece's last line does.
std::string redact_text(std::string_view text, const RedactionRules& rules, bool& open);
// Every string of the value redacted whole (a multi-line token inside a
// string is caught too); keys are kept as they are. A member whose key ends
// in a secret's key word (password, access_token...) keeps no string or
// number at any depth of its value: each becomes "<redacted>".
json::Value redact_value(const json::Value& value);
json::Value redact_value(const json::Value& value, const RedactionRules& rules);

// Only the rules' known secrets removed (each becomes "<redacted>"), for a
// text whose parts went through the rules already.
std::string remove_known_secrets(std::string_view text, const RedactionRules& rules);

// A line (without its ending) that ends with a secret's key and separator,
// or with "Bearer": the next line begins with that secret's value.
bool leaves_secret_open(std::string_view line, const RedactionRules& rules);
// `line` (one line, without its ending) redacted as a whole, and only what
// follows its first `from` bytes returned: those bytes are context the
// caller does not keep, such as the start of a line that a cut tail begins
// inside, so a value whose key lies before the cut still goes.
std::string redact_line_after(std::string_view line, std::size_t from, const RedactionRules& rules);

// The name ends in .log .txt .xml .runtime-xml .json .ini .cfg or .csv
// (ASCII case ignored).
bool is_text_file_name(std::string_view name);

enum class TextEncoding { Utf8, Utf16le };
// How many of a file's first bytes text_mark looks at.
inline constexpr std::size_t kTextMarkBytes = 1024;
// What a file's first bytes announce: UTF-16LE after FF FE, UTF-8 after
// EF BB BF; without a mark, UTF-16LE when the zero bytes of the first
// kTextMarkBytes stand mostly at odd offsets, as the high bytes of Latin
// text do (a log written without its mark would otherwise reach the rules
// with a zero byte between every two letters, and no rule would see a key
// word), else UTF-8. And the mark's length.
struct TextMark {
    TextEncoding encoding = TextEncoding::Utf8;
    std::size_t length = 0;
};
TextMark text_mark(std::string_view head);
// Bytes of that encoding, without the mark, as UTF-8: ill-formed sequences
// replaced, a last odd byte of UTF-16 ignored.
std::string decode_text(std::string_view bytes, TextEncoding encoding);

// Raw file bytes as text (by their mark, see text_mark), then redact_text.
std::string decode_and_redact_text(std::string_view bytes);

} // namespace bm
