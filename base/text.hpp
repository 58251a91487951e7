#pragma once
// UTF-8 helpers shared by the log, the records and the HTTP layer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string replace_invalid_utf8(std::string_view s);
// As replace_invalid_utf8, but one U+FFFD per maximal ill-formed subpart (a
// cut-off three-byte character is one replacement, not two), the practice
// the Unicode Standard recommends for text shown to people.
std::string replace_invalid_utf8_subparts(std::string_view s);
// The lines of a text: split at each LF, a CR right before it belonging to
// the line break; a final LF starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// UTF-16 little-endian bytes as UTF-8: two bytes to a code unit (a last odd
// byte is ignored), an unpaired surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
// The first `max_chars` Unicode characters (code points) of s; a string with
// invalid sequences is cut by bytes after they are replaced.
std::string utf8_prefix(std::string_view s, std::size_t max_chars);

// The character at s[i], moving `i` past it; none, with `i` unchanged, for a
// malformed, overlong or surrogate sequence.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);
void append_utf8(char32_t cp, std::string& out);
// The number of Unicode characters (code points) of s; an invalid byte counts
// as one.
std::size_t utf8_length(std::string_view s);

// ASCII letters folded to lower case, every other byte kept: for names the
// protocols and Windows compare without case (header names, file names),
// never for text shown to people.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequal_ascii(std::string_view a, std::string_view b);

// A piece of outside text fit to quote in a message: at most `max_chars`
// characters of it (its start, its end, or both ends around the cut), a cut
// marked "...", and every byte outside printable ASCII written as an escape
// (\n, \uXXXX, \U0001XXXX, \xNN for an invalid byte), a backslash as \\:
// a hostile text can neither flood the log nor hide or reorder what stands
// beside it.
enum class Keep { Start, End, Ends };
std::string escaped_piece(std::string_view s, std::size_t max_chars, Keep keep = Keep::Start);

// Unicode White_Space, the set the launcher trims and strips from outside text.
bool is_white_space(char32_t c);
// The white space a trim removes: Unicode White_Space for text that people and
// servers write; ASCII's space, tab, line feed, carriage return, form feed and
// vertical tab for the fields of a protocol or file format whose bytes need
// not be UTF-8 (HTTP header lines, key files, address texts).
enum class WhiteSpace { Unicode, Ascii };
// `text` without white space of the set at both ends (with Unicode, invalid
// UTF-8 is left as it is).
std::string_view trim_white_space(std::string_view text, WhiteSpace set = WhiteSpace::Unicode);

// Items as a list for a log line: '[', each item in double quotes with a
// backslash before a double quote or backslash in it, ", " between items, ']'.
std::string quoted_list(const std::vector<std::string>& items);

} // namespace bm
