#pragma once
// Routines both collectors share: the bounded JSON append, the formatting
// wrappers, SMBIOS structure and string access, the placeholder test, and the
// small text rules (serial normalising, descriptions, hashing) that have to
// give the same result for the same input on every system.

#include <cstddef>
#include <cstdint>

namespace bm::fp {

// A bounded text being built in a caller's buffer; always NUL-terminated.
struct JsonBuf {
    char* data = nullptr;
    std::size_t length = 0;   // bytes of text so far, NUL not counted
    std::size_t capacity = 0; // size of the buffer in bytes
    int ok = 1;               // 0 from the first append that did not fit
};

// Wraps a buffer of at least one byte: empty text, ok.
JsonBuf json_buf_wrap(char* data, std::size_t capacity);

// Appends the formatted text when it fits with its NUL; otherwise clears `ok`
// and leaves the cut piece NUL-terminated at the buffer's end.
void json_buf_appendf(JsonBuf& buf, const char* format, ...) __attribute__((format(printf, 2, 3)));

// snprintf that always terminates a non-empty destination; returns the length
// of the complete text or -1.
int fp_snprintf(char* dst, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The wide twin; returns the characters written, or -1 on an error or when the
// text does not fit. The size counts wide characters.
int fp_swprintf(wchar_t* dst, std::size_t size, const wchar_t* format, ...);

// Offset of the first structure of `type` in an SMBIOS structure table, its
// formatted length in `formatted_length`; -1 when there is none.
long smbios_find_structure(const std::uint8_t* table, std::size_t length, std::uint8_t type,
                           std::uint8_t* formatted_length);
// Copies string `number` (1-based) of the structure at `offset` into `dst`;
// the empty text when there is no such string.
void smbios_get_string(const std::uint8_t* table, std::size_t length, std::size_t offset, std::uint8_t formatted_length,
                       unsigned number, char* dst, std::size_t size);

// 1 when the text is what firmware and drivers write where an identifier is
// missing (the fixed table, or one byte repeated at least four times).
int fp1_is_placeholder(const char* text);
int fp2_is_placeholder(const char* text);

// Skips leading blanks and tabs, upper-cases at most `max_chars` bytes, drops
// trailing blanks, tabs and dots; `dst` is cut to its size.
void normalise_serial(const char* text, std::size_t max_chars, char* dst, std::size_t size);
// Non-empty and not a placeholder.
bool serial_usable(const char* normalised);

// Description slot: 64 bytes, at most 63 printable ASCII bytes, '"' and '\\'
// and everything outside 0x20..0x7E as '_', trailing blanks removed.
constexpr std::size_t kDescriptionSize = 64;
void description_rule(const char* text, char* slot);

// Hash slot: 32 lower-case hex digits of SHA-256(prefix name "|" value) cut
// to 16 bytes, and a NUL.
constexpr std::size_t kHashSize = 33;
inline constexpr char kFp1Prefix[] = "qzvm-hh1|";
inline constexpr char kFp2Prefix[] = "qzvm-hh2|";
int prefixed_hash(const char* prefix, const char* name, const char* value, char* slot);

// Lower-case hex of `count` bytes into `dst` (2 * count + 1 bytes).
void hex_lower(const std::uint8_t* bytes, std::size_t count, char* dst);
// Copies at most `max_bytes` bytes up to the NUL, lower-cased (C locale).
void lower_copy(const char* text, std::size_t max_bytes, char* dst, std::size_t size);
// The index of the first token found in `text`, or -1.
int find_token(const char* text, const char* const* tokens, std::size_t count);
// Copies at most `max_bytes` bytes of `text` up to its NUL into `dst`, cut to
// its size.
void bounded_copy(const char* text, std::size_t max_bytes, char* dst, std::size_t size);
// Removes trailing bytes found in `chars`, then leading ones.
void trim_in_place(char* text, const char* chars);

// Collector-1 reason escaping: at most the first 60 bytes, JSON-escaped, a
// cut text loses its last multi-byte character.
void escape_reason(const char* reason, char* dst, std::size_t size);

// Sorts fixed-size NUL-terminated slots (stride at most 256) in byte order.
void sort_text_slots(char* slots, int count, std::size_t stride);
// Sorts hash slots in byte order; returns how many stay after dropping
// repeats (the kept slots move to the front).
int sort_unique_hashes(char (*slots)[kHashSize], int count);

// Little-endian reads within a buffer the caller has bounds-checked.
std::uint16_t le16(const std::uint8_t* p);
std::uint32_t le32(const std::uint8_t* p);
std::uint64_t le64(const std::uint8_t* p);

} // namespace bm::fp
