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

#include "base/json.hpp"

namespace bm {

inline constexpr std::string_view kRedacted = "<redacted>";
inline constexpr std::string_view kUserPlaceholder = "<user>";
inline constexpr std::string_view kEmailPlaceholder = "<email>";

// The compiled rule set: read-only once built, shared by any number of
// threads.
class RedactionRules {
  public:
    // `home` is the user's home folder, whose last part is an account name
    // wherever it stands (when it lies under /home the general profile rule
    // covers it already).
    explicit RedactionRules(const std::optional<std::filesystem::path>& home);
    ~RedactionRules();
    RedactionRules(const RedactionRules&) = delete;
    RedactionRules& operator=(const RedactionRules&) = delete;

    struct Impl;
    const Impl& impl() const { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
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
// string is caught too); keys are kept as they are.
json::Value redact_value(const json::Value& value);

// The name ends in .log .txt .xml .runtime-xml .json .ini .cfg or .csv
// (ASCII case ignored).
bool is_text_file_name(std::string_view name);

enum class TextEncoding { Utf8, Utf16le };
// What a file's first bytes announce: UTF-16LE after FF FE, UTF-8 after
// EF BB BF, else UTF-8 without a mark; and the mark's length.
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
