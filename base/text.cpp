/*
 * Validates, repairs, measures, escapes and trims UTF-8 text, and converts UTF-16LE into it.
 * Everything rests on lead_of and fitting_prefix: a lead byte fixes the sequence length and the
 * range of its first continuation byte. sequence_length accepts a sequence only when every byte
 * fits, and maximal_subpart reuses the same walk to size the stretch one U+FFFD replaces.
 * char_span and tail_start count characters forward and backward, an invalid byte counting as one,
 * and escaped_piece uses both to cut text before escaping it. split_lines and trim_white_space
 * return views into the caller's text, valid only while that text lives.
 */
#include "base/text.hpp"

#include <cstdio>
#include <utility>

namespace bm {

namespace {

// What a lead byte promises: the sequence length (0: not a lead byte) and
// the range its first continuation byte must lie in (overlong forms and
// surrogates excluded).
struct Lead {
    // n is also the length sequence_length must reach; lo and hi bound only the byte right after
    // the lead, and later continuation bytes always take 0x80-0xBF.
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
};

// Examples: 0xE0 needs a second byte of at least 0xA0, refusing overlong forms below U+0800; 0xED
// stops at 0x9F, refusing surrogates; 0xF0 starts at 0x90 and 0xF4 stops at 0x8F, so four-byte
// forms cover U+10000 to U+10FFFF. Continuation bytes, 0xC0, 0xC1 and 0xF5-0xFF lead nothing.
Lead lead_of(unsigned char c) {
    if (c < 0x80) return {1};
    if (c >= 0xC2 && c <= 0xDF) return {2};
    if (c >= 0xE0 && c <= 0xEF)
        return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
    if (c >= 0xF0 && c <= 0xF4)
        return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
    return {};
}

// How many bytes from s[i] fit the sequence its lead byte starts (the lead
// included; 1 for a byte that leads nothing).
std::size_t fitting_prefix(std::string_view s, std::size_t i, const Lead& lead) {
    // k counts the lead, so it ends below lead.n when a byte is out of range or s ends early.
    // Example: "\xE2\x82" at the end of s stops with k = 2, which sequence_length refuses and
    // maximal_subpart replaces as one stretch.
    std::size_t k = 1;
    while (k < lead.n && i + k < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lead.lo : 0x80) || b > (k == 1 ? lead.hi : 0xBF)) break;
        ++k;
    }
    return k;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
    if (lead.n == 0) return 0;
    return fitting_prefix(s, i, lead) == lead.n ? lead.n : 0;
}

// Length of the ill-formed stretch at s[i] that one replacement character
// stands for: a valid lead byte with the continuation bytes that still fit
// it, or a single byte.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
    const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
    return lead.n == 0 ? 1 : fitting_prefix(s, i, lead);
}

} // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// One U+FFFD per invalid byte, or per maximal ill-formed subpart.
std::string replace_invalid(std::string_view s, bool per_subpart) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // Example: "\xE2\x82A" gives two U+FFFD before "A" per byte and one per subpart; the "A"
        // survives either way because fitting_prefix stops at the first byte that does not fit.
        const std::size_t n = sequence_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += per_subpart ? maximal_subpart(s, i) : 1;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

} // namespace

std::string replace_invalid_utf8(std::string_view s) { return replace_invalid(s, false); }

std::string replace_invalid_utf8_subparts(std::string_view s) { return replace_invalid(s, true); }

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        // The CR is dropped only when an LF follows, so a last line "x\r" keeps it; the loop ends
        // on empty text, so "a\n" gives one line, "a\n\nb" three and "" none.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return lines;
}

std::string utf16le_to_utf8(std::string_view bytes) {
    const auto unit = [&](std::size_t k) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                     (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
    };
    // Integer division drops an odd last byte.
    const std::size_t units = bytes.size() / 2;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t u = unit(k);
        // A high surrogate followed by a low one forms one code point. Example: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and ++k skips the low half already used.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
            append_utf8(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(k + 1) - 0xDC00), out);
            ++k;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(0xFFFD, out);
        } else {
            append_utf8(u, out);
        }
    }
    return out;
}

namespace {

// How far the first `max_chars` characters reach: (bytes, characters); an
// invalid byte counts as one character.
std::pair<std::size_t, std::size_t> char_span(std::string_view s, std::size_t max_chars) {
    // An invalid byte advances one and still counts as a character, so the character count never
    // exceeds the byte count; utf8_length passes s.size() as the bound for that reason.
    std::size_t i = 0, chars = 0;
    while (i < s.size() && chars < max_chars) {
        const std::size_t n = sequence_length(s, i);
        i += n == 0 ? 1 : n;
        ++chars;
    }
    return {i, chars};
}

} // namespace

std::string utf8_prefix(std::string_view s, std::size_t max_chars) {
    return std::string(s.substr(0, char_span(s, max_chars).first));
}

std::size_t utf8_length(std::string_view s) { return char_span(s, s.size()).second; }

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return std::nullopt;
    // Indexed by sequence length, each mask keeps the payload bits of the lead byte. Example:
    // "\xC3\xA9" has n = 2: 0xC3 & 0x1F = 3, then (3 << 6) | (0xA9 & 0x3F) = 0xE9.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(s[i]) & kLeadMask[n];
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

void append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// One character of s at s[i] as escaped_piece writes it, moving `i` past it.
void append_escaped_char(std::string_view s, std::size_t& i, std::string& out) {
    const auto b = static_cast<unsigned char>(s[i]);
    char buf[16];
    // The backslash is doubled so that a literal one cannot pass for the start of an escape.
    if (b >= 0x20 && b < 0x7F) {
        if (b == '\\') out += '\\';
        out += static_cast<char>(b);
        ++i;
        return;
    }
    if (b == '\n' || b == '\r' || b == '\t') {
        out += b == '\n' ? "\\n" : b == '\r' ? "\\r" : "\\t";
        ++i;
        return;
    }
    std::size_t k = i;
    if (const auto cp = decode_utf8(s, k)) {
        std::snprintf(buf, sizeof buf, *cp > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(*cp));
        i = k;
    } else {
        std::snprintf(buf, sizeof buf, "\\x%02X", b);
        ++i;
    }
    out += buf;
}

std::string escape_all(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();)
        append_escaped_char(s, i, out);
    return out;
}

// Where the last `max_chars` characters of s start; an invalid byte counts
// as one character.
std::size_t tail_start(std::string_view s, std::size_t max_chars) {
    // From i, up to three continuation bytes are skipped back to a candidate lead; the whole
    // character counts only when a valid sequence from there ends exactly at i, else the last byte
    // alone counts. Example: for "A\x82", j reaches 'A', whose sequence is one byte, not two, so
    // only "\x82" is taken.
    std::size_t i = s.size();
    for (std::size_t chars = 0; i > 0 && chars < max_chars; ++chars) {
        std::size_t j = i - 1;
        while (j > 0 && i - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80)
            --j;
        i = sequence_length(s, j) == i - j ? j : i - 1;
    }
    return i;
}

} // namespace

std::string escaped_piece(std::string_view s, std::size_t max_chars, Keep keep) {
    // Counting to max_chars + 1 tells whether the text fits without scanning all of a long text.
    if (char_span(s, max_chars + 1).second <= max_chars) return escape_all(s);
    switch (keep) {
    case Keep::Start: return escape_all(s.substr(0, char_span(s, max_chars).first)) + "...";
    case Keep::End: return "..." + escape_all(s.substr(tail_start(s, max_chars)));
    case Keep::Ends: break;
    }
    // Ends keeps about two thirds at the start: max_chars 10 gives head 7 and tail 3. The "..."
    // marker comes on top of max_chars.
    const std::size_t head = max_chars - max_chars / 3;
    return escape_all(s.substr(0, char_span(s, head).first)) + "..." +
           escape_all(s.substr(tail_start(s, max_chars - head)));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text, WhiteSpace set) {
    // The ASCII set works byte by byte, so text that is not UTF-8 is never decoded.
    if (set == WhiteSpace::Ascii) {
        const auto ascii = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (!text.empty() && ascii(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && ascii(text.back()))
            text.remove_suffix(1);
        return text;
    }
    std::size_t begin = 0;
    // Stops at the first character that is not white space or does not decode, so invalid bytes at
    // the start stay.
    while (begin < text.size()) {
        std::size_t next = begin;
        const auto c = decode_utf8(text, next);
        if (!c || !is_white_space(*c)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The character ending at `end`, found by its lead byte.
        std::size_t lead = end - 1;
        // lead > begin keeps the walk out of the prefix already trimmed; a character that does not
        // decode, or does not end exactly at `end`, stops the trim.
        while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
            --lead;
        std::size_t after = lead;
        const auto c = decode_utf8(text, after);
        if (!c || after != end || !is_white_space(*c)) break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        // Only quotes and backslashes are escaped; other bytes, control characters included, are
        // copied as they are. An empty vector gives "[]".
        for (const char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

bool iequal_ascii(std::string_view a, std::string_view b) {
    // Folding keeps the byte count, so texts of different sizes never match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

} // namespace bm
