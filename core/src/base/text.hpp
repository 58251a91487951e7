#pragma once
// UTF-8 helpers shared by the log, the records and the HTTP layer.

#include <cstddef>
#include <string>
#include <string_view>

namespace bm {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string replace_invalid_utf8(std::string_view s);
// The first `max_chars` Unicode characters (code points) of s; a string with
// invalid sequences is cut by bytes after they are replaced.
std::string utf8_prefix(std::string_view s, std::size_t max_chars);

} // namespace bm
