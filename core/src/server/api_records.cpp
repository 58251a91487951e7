#include "server/api_records.hpp"

namespace bm {

namespace {

// Decodes one UTF-8 character at s[i]; returns its length (0 when invalid).
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b < 0x80) {
        out = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0 && cont(1)) {
        out = (char32_t(b & 0x1F) << 6) | (s[i + 1] & 0x3F);
        return out >= 0x80 ? 2 : 0;
    }
    if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        out = (char32_t(b & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        return out >= 0x800 ? 3 : 0;
    }
    if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        out = (char32_t(b & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) | (char32_t(s[i + 2] & 0x3F) << 6) |
              (s[i + 3] & 0x3F);
        return out >= 0x10000 && out <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

// Length of the UTF-8 character ending at s[end-1] when it is white space.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        char32_t c = 0;
        if (decode(s, end - len, c) == len) return is_white_space(c) ? len : 0;
    }
    return 0;
}

} // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t n = decode(text, begin, c);
        if (n == 0 || !is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t n = white_space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::string remove_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = decode(text, i, c);
        if (n == 0) {
            out += text[i++];
            continue;
        }
        if (!is_white_space(c)) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::optional<std::string> valid_public_id(const User& user) {
    if (!user.public_id || user.public_id->size() != 32) return std::nullopt;
    for (char c : *user.public_id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return user.public_id;
}

std::optional<std::string> user_avatar_url(const User& user) {
    if (!user.avatar_url) return std::nullopt;
    const auto t = trim_white_space(*user.avatar_url);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

} // namespace bm
