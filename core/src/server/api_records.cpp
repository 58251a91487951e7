/*
 * Checks a User's optional fields before use: the public id passes only as 32 lower-case hex
 * digits, and the avatar URL is trimmed and dropped when blank.
 */
#include "server/api_records.hpp"

#include "base/text.hpp"

namespace bm {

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
