/*
 * Works in fixed buffers the caller supplies. It holds a printf-style appender whose ok flag
 * latches at the first overflow, and SMBIOS structure and string lookup over a raw structure
 * table. It also holds the placeholder test with the serial normalising that feeds it, the
 * description and hash slot rules, and small copy, trim, escape and sort routines. Only
 * prefixed_hash allocates, through its OpenSSL digest context. A serial is normalised before
 * serial_usable, and sort_unique_hashes builds on sort_text_slots.
 */
#include "shared.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <openssl/evp.h>

namespace bm::fp {

JsonBuf json_buf_wrap(char* data, std::size_t capacity) {
    data[0] = '\0';
    return JsonBuf{data, 0, capacity, 1};
}

// Once ok is 0, later appends do nothing, so the text stays the prefix that fit. A piece fits only
// if its NUL fits too: with 5 bytes of room, "hello" (n = 5) fails, vsnprintf leaves "hell", and
// length is unchanged.
void json_buf_appendf(JsonBuf& buf, const char* format, ...) {
    if (!buf.ok) return;
    const std::size_t room = buf.capacity - buf.length;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf.data + buf.length, room, format, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) >= room) {
        buf.ok = 0;
        return;
    }
    buf.length += static_cast<std::size_t>(n);
}

int fp_snprintf(char* dst, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(dst, size, format, args);
    va_end(args);
    // A cut text still returns its full length; only an encoding error clears the destination and
    // returns -1.
    if (n < 0 && size > 0) dst[0] = '\0';
    return n < 0 ? -1 : n;
}

int fp_swprintf(wchar_t* dst, std::size_t size, const wchar_t* format, ...) {
    if (size == 0) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(dst, size, format, args);
    va_end(args);
    if (n < 0) {
        // vswprintf also returns a negative value when the text does not fit, so the terminator is
        // forced.
        dst[size - 1] = L'\0';
        return -1;
    }
    return n;
}

// Each structure has its type at byte 0 and its formatted length, at least 4, at byte 1. Its
// strings follow and end at a double NUL, and the next structure starts after that pair. A
// length-8 structure at 0 with strings "A\0\0" puts the next one at 11. A short length, a match
// running past the table, or type 127 reached first all give -1.
long smbios_find_structure(const std::uint8_t* table, std::size_t length, std::uint8_t type,
                           std::uint8_t* formatted_length) {
    std::size_t off = 0;
    while (off + 4 <= length) {
        const std::uint8_t len = table[off + 1];
        if (len < 4) return -1;
        if (table[off] == type) {
            if (off + len > length) return -1;
            if (formatted_length) *formatted_length = len;
            return static_cast<long>(off);
        }
        if (table[off] == 127) return -1;
        std::size_t p = off + len;
        while (p + 1 < length && !(table[p] == 0 && table[p + 1] == 0))
            ++p;
        off = p + 2;
    }
    return -1;
}

// String 1 starts right after the formatted area, and each string ends at its NUL. A second NUL
// ends the set, so number 0 or a number past the last string gives the empty text. For "A\0B\0\0",
// number 2 skips "A" and copies "B". A long string is cut to size - 1 bytes.
void smbios_get_string(const std::uint8_t* table, std::size_t length, std::size_t offset, std::uint8_t formatted_length,
                       unsigned number, char* dst, std::size_t size) {
    if (size == 0) return;
    dst[0] = '\0';
    if (number < 1) return;
    std::size_t p = offset + formatted_length;
    for (unsigned index = 1;; ++index) {
        if (p >= length) return;
        const std::size_t start = p;
        while (p < length && table[p] != 0)
            ++p;
        if (index == number) {
            const std::size_t n = std::min(p - start, size - 1);
            std::memcpy(dst, table + start, n);
            dst[n] = '\0';
            return;
        }
        if (p >= length) return;
        if (p + 1 < length && table[p + 1] == 0) return;
        ++p;
    }
}

namespace {

// Compared with the lower-cased, trimmed text; entry_length first drops each entry's trailing dots
// and spaces, so "o.e.m." is compared as "o.e.m".
constexpr const char* kPlaceholders[] = {"",
                                         "to be filled by o.e.m.",
                                         "to be filled by oem",
                                         "default string",
                                         "none",
                                         "not specified",
                                         "not applicable",
                                         "system serial number",
                                         "system product name",
                                         "base board serial number",
                                         "n/a",
                                         "na",
                                         "unknown",
                                         "serialnumber",
                                         "0",
                                         "123456789",
                                         "1234567890",
                                         "00000000",
                                         "0123456789",
                                         "chassis serial number",
                                         "o.e.m.",
                                         "oem",
                                         "default",
                                         "to be filled by o.e.m",
                                         "x.x",
                                         "not available",
                                         "none none"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The entry as compared: trailing dots and spaces stripped.
std::size_t entry_length(const char* entry) {
    std::size_t n = std::strlen(entry);
    while (n > 0 && (entry[n - 1] == '.' || entry[n - 1] == ' '))
        --n;
    return n;
}

} // namespace

// Skips leading blanks, lower-cases at most 95 bytes and strips trailing blanks and dots. The
// result must then equal a table entry or be one byte repeated at least 4 times. "  Default
// String.. " becomes "default string" and matches, and "0000" matches by repetition. An empty or
// all-blank text matches the "" entry.
int fp1_is_placeholder(const char* text) {
    while (is_blank(*text))
        ++text;
    char work[96];
    std::size_t n = 0;
    while (n < 95 && text[n]) {
        work[n] = lower(text[n]);
        ++n;
    }
    while (n > 0 && (is_blank(work[n - 1]) || work[n - 1] == '.'))
        --n;
    work[n] = '\0';
    for (const char* entry : kPlaceholders) {
        const std::size_t len = entry_length(entry);
        if (len == n && std::memcmp(entry, work, n) == 0) return 1;
    }
    if (n >= 4 && std::all_of(work, work + n, [&](char c) { return c == work[0]; })) return 1;
    return 0;
}

int fp2_is_placeholder(const char* text) { return fp1_is_placeholder(text); }

// Cuts at max_chars and at size - 1 before trimming, so dots left at the cut are dropped too; "
// ab12. " gives "AB12".
void normalise_serial(const char* text, std::size_t max_chars, char* dst, std::size_t size) {
    if (size == 0) return;
    while (is_blank(*text))
        ++text;
    std::size_t n = 0;
    while (n < max_chars && n + 1 < size && text[n]) {
        dst[n] = upper(text[n]);
        ++n;
    }
    while (n > 0 && (is_blank(dst[n - 1]) || dst[n - 1] == '.'))
        --n;
    dst[n] = '\0';
}

bool serial_usable(const char* normalised) { return normalised[0] != '\0' && !fp1_is_placeholder(normalised); }

// `slot` must hold kDescriptionSize bytes; "a\"b\tc " becomes "a_b_c".
void description_rule(const char* text, char* slot) {
    std::size_t n = 0;
    for (; n < kDescriptionSize - 1 && text[n]; ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        slot[n] = (c < 0x20 || c > 0x7E || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    }
    while (n > 0 && slot[n - 1] == ' ')
        --n;
    slot[n] = '\0';
}

// Hashes prefix, name, "|" and value back to back, then writes the first 16 digest bytes as 32 hex
// digits. Any OpenSSL failure returns 0 and leaves the slot empty.
int prefixed_hash(const char* prefix, const char* name, const char* value, char* slot) {
    slot[0] = '\0';
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return 0;
    const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, prefix, std::strlen(prefix)) == 1 &&
                    EVP_DigestUpdate(ctx, name, std::strlen(name)) == 1 && EVP_DigestUpdate(ctx, "|", 1) == 1 &&
                    EVP_DigestUpdate(ctx, value, std::strlen(value)) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1 && digest_len >= 16;
    EVP_MD_CTX_free(ctx);
    if (!ok) return 0;
    hex_lower(digest, 16, slot);
    return 1;
}

void hex_lower(const std::uint8_t* bytes, std::size_t count, char* dst) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        dst[2 * i] = digits[bytes[i] >> 4];
        dst[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    dst[2 * count] = '\0';
}

void lower_copy(const char* text, std::size_t max_bytes, char* dst, std::size_t size) {
    if (size == 0) return;
    std::size_t n = 0;
    while (n < max_bytes && n + 1 < size && text[n]) {
        dst[n] = lower(text[n]);
        ++n;
    }
    dst[n] = '\0';
}

// The first token in table order that occurs anywhere in the text wins, not the one that appears
// earliest.
int find_token(const char* text, const char* const* tokens, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (std::strstr(text, tokens[i])) return static_cast<int>(i);
    return -1;
}

void bounded_copy(const char* text, std::size_t max_bytes, char* dst, std::size_t size) {
    if (size == 0) return;
    std::size_t n = 0;
    while (n < max_bytes && n + 1 < size && text[n]) {
        dst[n] = text[n];
        ++n;
    }
    dst[n] = '\0';
}

// Moves the kept bytes and their NUL to the front; a text made only of trim bytes becomes empty.
void trim_in_place(char* text, const char* chars) {
    std::size_t n = std::strlen(text);
    while (n > 0 && std::strchr(chars, text[n - 1]))
        --n;
    text[n] = '\0';
    std::size_t start = 0;
    while (start < n && std::strchr(chars, text[start]))
        ++start;
    std::memmove(text, text + start, n - start + 1);
}

void escape_reason(const char* reason, char* dst, std::size_t size) {
    constexpr std::size_t kMaxInput = 60;
    constexpr std::size_t kWorkArea = 1200;
    char work[kWorkArea];
    std::size_t out = 0;
    std::size_t in = 0;
    bool cut = false;
    for (; reason[in]; ++in) {
        if (in == kMaxInput) {
            cut = true;
            break;
        }
        const auto c = static_cast<unsigned char>(reason[in]);
        const std::size_t room = kWorkArea - out;
        if (c == '"' || c == '\\') {
            if (room < 3) {
                cut = true;
                break;
            }
            work[out++] = '\\';
            work[out++] = static_cast<char>(c);
        } else if (c < 0x20) {
            if (room < 7) {
                cut = true;
                break;
            }
            out += static_cast<std::size_t>(std::snprintf(work + out, room, "\\u%04x", c));
        } else {
            if (room < 2) {
                cut = true;
                break;
            }
            work[out++] = static_cast<char>(c);
        }
    }
    // A cut text drops its trailing continuation bytes and the lead byte before them. A complete
    // multi-byte character at the end is removed just like a split one, while ASCII at the end is
    // kept.
    if (cut) {
        std::size_t end = out;
        while (end > 0 && (static_cast<unsigned char>(work[end - 1]) & 0xC0) == 0x80)
            --end;
        if (end > 0 && static_cast<unsigned char>(work[end - 1]) >= 0xC0) out = end - 1;
    }
    work[out] = '\0';
    bounded_copy(work, out, dst, size);
}

// `held` is 256 bytes, so stride must not exceed 256. Slots are ordered by strcmp, and equal slots
// keep their order.
void sort_text_slots(char* slots, int count, std::size_t stride) {
    // Insertion sort: at most a few dozen short slots, no allocation.
    char held[256];
    for (int i = 1; i < count; ++i) {
        std::memcpy(held, slots + i * stride, stride);
        int j = i;
        for (; j > 0 && std::strcmp(slots + (j - 1) * stride, held) > 0; --j)
            std::memcpy(slots + j * stride, slots + (j - 1) * stride, stride);
        std::memcpy(slots + j * stride, held, stride);
    }
}

// Sorts, then moves each slot that differs from the last kept one forward; "b","a","b" becomes
// "a","b" and returns 2.
int sort_unique_hashes(char (*slots)[kHashSize], int count) {
    sort_text_slots(slots[0], count, kHashSize);
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (kept > 0 && std::strcmp(slots[kept - 1], slots[i]) == 0) continue;
        if (kept != i) std::memcpy(slots[kept], slots[i], kHashSize);
        ++kept;
    }
    return kept;
}

// Bytes are read low first, so 34 12 gives 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

} // namespace bm::fp
