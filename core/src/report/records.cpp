/*
 * Converts problem kinds to and from their text form through one shared four-entry table, which
 * both lookups search in order.
 */
#include "report/records.hpp"

#include <array>
#include <utility>

namespace bm {

namespace {

constexpr std::array<std::pair<Kind, std::string_view>, 4> kKinds{{
    {Kind::Hang, "hang"},
    {Kind::Crash, "crash"},
    {Kind::Login, "login"},
    {Kind::Other, "other"},
}};

} // namespace

// Compares bytes exactly, so "Hang" or " hang" gives nullopt.
std::optional<Kind> kind_from_text(std::string_view text) {
    for (const auto& [kind, name] : kKinds)
        if (name == text) return kind;
    return std::nullopt;
}

std::string_view kind_text(Kind kind) {
    for (const auto& [k, name] : kKinds)
        if (k == kind) return name;
    // Only reached for a value outside the table's four kinds.
    return "other";
}

} // namespace bm
