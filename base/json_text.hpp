#pragma once
// JSON passed on as text rather than as a value the reader has made.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bm::json {

// Checks that `text` is exactly one JSON value (the grammar alone: numbers of
// any size, members in any order and repeated; valid UTF-8 and paired
// surrogate escapes in strings; at most 127 levels) and returns it with the
// white space between tokens removed, every token as written: a value passed
// on as the server sent it, on one line.
Result<std::string> minify(std::string_view text);

} // namespace bm::json
