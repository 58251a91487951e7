#pragma once
// The JSON-lines hosts (the command host, the page driver of test builds)
// answer every input line under its id, also a line the strict reader
// refused (bad UTF-8, a lone surrogate, nesting too deep): what can still be
// read of such a line.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace bm::shell {

// An aggregate: its implicit constructor only default-constructs members that
// do not throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct LineHead {
    json::Value id;                 // null when the line has none that reads strictly
    std::optional<std::string> cmd; // a text "cmd" member
};

// The "id" and "cmd" members of the line's top-level object (the last of
// each when repeated), each read strictly on its own. The rest of the line
// is only stepped over: any bytes inside its strings, any depth of nesting,
// in time linear in its length and with no recursion.
LineHead read_line_head(std::string_view line);

} // namespace bm::shell
