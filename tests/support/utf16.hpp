#pragma once
// UTF-16LE bytes without a byte-order mark, as a game on Windows may write
// its log (text of the Basic Multilingual Plane only: no surrogates).

#include <string>
#include <string_view>

namespace bm::test {

inline std::string utf16le(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

} // namespace bm::test
