/*
 * Reads the top-level "id" and "cmd" of a line holding one JSON object without parsing the whole
 * line. The scan walks key after key, skipping each value by its shape, and parses only those two
 * values. It stops at the first thing that breaks the object's shape and returns what it has found
 * by then.
 */
#include "shell/line_head.hpp"

namespace bm::shell {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From the opening quote at `i` to just past its closing quote (or the end).
std::size_t string_end(std::string_view s, std::size_t i) {
    // The scan starts past the opening quote; a backslash skips the next character, so an escaped
    // quote never ends the string.
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return s.size();
}

// Just past the value starting at `i`: a string, a container with whatever
// it holds, or a bare word up to the next delimiter.
std::size_t value_end(std::string_view s, std::size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '"') return string_end(s, i);
    if (s[i] != '{' && s[i] != '[') {
        while (i < s.size() && !is_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']')
            ++i;
        return i;
    }
    // Braces and brackets count alike and strings are skipped whole, so brackets inside them are
    // ignored: for [{}] depth goes 1, 2, 1, 0 and the end is 4.
    std::size_t depth = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            i = string_end(s, i);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
    }
    return i;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size() && is_space(s[i]))
        ++i;
    return i;
}

} // namespace

LineHead read_line_head(std::string_view line) {
    LineHead head;
    std::size_t i = skip_space(line, 0);
    // Anything but an object yields a head with nothing set.
    if (i >= line.size() || line[i] != '{') return head;
    i = skip_space(line, i + 1);
    while (i < line.size() && line[i] == '"') {
        const std::size_t key_end = string_end(line, i);
        auto key = json::parse(line.substr(i, key_end - i));
        i = skip_space(line, key_end);
        if (i >= line.size() || line[i] != ':') break;
        const std::size_t start = skip_space(line, i + 1);
        i = value_end(line, start);
        if (key && key->is_string()) {
            const auto& name = key->get_ref<const std::string&>();
            if (name == "id" || name == "cmd") {
                auto value = json::parse(line.substr(start, i - start));
                // Each occurrence overwrites the last, so with duplicate keys the last wins; an
                // unparsable id becomes a default-constructed value and a non-string cmd clears
                // cmd.
                if (name == "id")
                    head.id = value ? std::move(*value) : json::Value();
                else if (value && value->is_string())
                    head.cmd = value->get<std::string>();
                else
                    head.cmd.reset();
            }
        }
        i = skip_space(line, i);
        // Anything but a comma, such as the closing brace, ends the scan.
        if (i >= line.size() || line[i] != ',') break;
        i = skip_space(line, i + 1);
    }
    return head;
}

} // namespace bm::shell
