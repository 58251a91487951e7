#pragma once
// Case folding of UTF-8 text for comparisons that must treat "A/b.pak" and
// "a/B.pak" (and their non-ASCII counterparts) as the same file.

#include <string>
#include <string_view>

namespace bm {

// The full Unicode lower-case mapping of UTF-8 text (one character may become
// several, as U+0130 does; a capital sigma at the end of a word becomes the
// final form). Bytes that are not valid UTF-8 are kept as they are.
std::string to_lower_full(std::string_view utf8);

// ASCII letters folded to lower case, every other byte kept.
std::string to_lower_ascii(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

} // namespace bm
