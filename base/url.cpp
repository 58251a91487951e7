/*
 * Splits a URL text into scheme, userinfo, host, port, path, query and fragment, refusing any part
 * that could be read two ways. parse_url makes one left-to-right pass. It rejects control bytes
 * and backslashes, then takes a scheme only when "://" follows. It cuts the authority at the first
 * '/', '?' or '#', then reads userinfo, a bracketed IPv6 or a checked host name, and a port. Path,
 * query and fragment are kept as written. Url's accessors rebuild host and port for display and
 * connection, and url_host uses them to name a URL without its userinfo or path.
 */
#include "base/url.hpp"

#include <algorithm>

namespace bm {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Every refusal is a config error with a short reason, returned directly from Result or Status
// functions.
std::unexpected<CoreError> refuse(std::string_view why) { return fail(CoreError::config(std::string(why))); }

// The length of the scheme that starts `text` when "://" follows it, else 0.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return 0;
    std::size_t i = 1;
    while (i < text.size() &&
           (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    return text.substr(i).starts_with("://") ? i : 0;
}

// RFC 3986 userinfo: unreserved, percent-encoded, sub-delims and ':'.
bool valid_userinfo(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || std::string_view("-._~%!$&'()*+,;=:").find(c) != std::string_view::npos;
    });
}

// Dotted decimal only: every part 0-255 without leading zeros.
bool valid_ipv4(std::string_view s) {
    int parts = 0;
    for (std::size_t at = 0;;) {
        const auto dot = s.find('.', at);
        const auto part = s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        // An empty part fails all_digits, so "1..2.3" or a trailing dot is refused; leading zeros
        // like "010" are refused, and three digits at most keep stoi's input small.
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    // Exactly four parts are needed, so "127.1" fails here.
    return parts == 4;
}

// Groups of one to four hex digits, one "::" at most, an IPv4 address in
// place of the last two groups; no zone.
bool valid_ipv6(std::string_view s) {
    if (s.empty()) return false;
    int groups = 0;
    bool gap = false;
    std::size_t i = 0;
    // A lone leading ':' is refused; a leading "::" opens the one allowed gap.
    if (s.starts_with("::")) {
        gap = true;
        i = 2;
    } else if (s[0] == ':') {
        return false;
    }
    while (i < s.size()) {
        std::size_t j = i;
        while (j < s.size() && is_hex(s[j]))
            ++j;
        if (j < s.size() && s[j] == '.') {
            if (!valid_ipv4(s.substr(i))) return false;
            groups += 2;
            break;
        }
        if (j == i || j - i > 4) return false;
        ++groups;
        i = j;
        if (i == s.size()) break;
        // A ':' at the very end is refused, which also keeps s[i] in range after ++i; "1:::2"
        // fails on the empty group after the gap.
        if (s[i] != ':' || i + 1 == s.size()) return false;
        ++i;
        if (s[i] == ':') {
            if (gap) return false;
            gap = true;
            ++i;
        }
    }
    // The gap stands for at least one zero group, so at most seven may be written with it and
    // exactly eight without it.
    return gap ? groups <= 7 : groups == 8;
}

// Letters, digits, '-', '.' and '_'. A host whose last label is a number
// must be a dotted-decimal IPv4 address: "127.1", "0x7f.1" or "2130706433"
// are an address to some readers and a name to others.
Status check_host_name(std::string_view host) {
    if (host.empty()) return refuse("empty host");
    const bool name_chars = std::all_of(host.begin(), host.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
    });
    if (!name_chars) return refuse("invalid character in the host");
    std::string_view last = host;
    // The last label is read without a trailing dot. "127.1", "0x7f.1" and "2130706433" end in a
    // numeric label and fail valid_ipv4; "10.0.0.1." fails too, since valid_ipv4 checks the whole
    // host, dot included; "a1.b2" passes as a name.
    if (last.ends_with('.')) last.remove_suffix(1);
    last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
    const bool numeric = all_digits(last) || ((last.starts_with("0x") || last.starts_with("0X")) &&
                                              std::all_of(last.begin() + 2, last.end(), is_hex));
    if (numeric && !valid_ipv4(host)) return refuse("invalid IPv4 address");
    return {};
}

Result<std::optional<std::uint16_t>> read_port(std::string_view text) {
    // Empty port text, as after "host:", means no port.
    if (text.empty()) return std::optional<std::uint16_t>{};
    if (!all_digits(text)) return refuse("invalid port");
    std::uint32_t n = 0;
    for (const char c : text) {
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked per digit so a long digit string cannot overflow n: "70000" is refused at its
        // fifth digit, while "0080" reads as 80.
        if (n > 65535) return refuse("port out of range");
    }
    if (n == 0) return refuse("port out of range");
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
}

} // namespace

std::string Url::host_text() const { return ipv6 ? "[" + host + "]" : host; }

// Example: host "::1" with port 8080 gives "[::1]:8080".
std::string Url::authority() const { return port ? host_text() + ":" + std::to_string(*port) : host_text(); }

std::optional<std::uint16_t> Url::effective_port() const {
    if (port) return port;
    if (scheme == "https") return std::uint16_t{443};
    if (scheme == "http") return std::uint16_t{80};
    return std::nullopt;
}

Result<Url> parse_url(std::string_view text, UrlScheme scheme) {
    // Bytes are read unsigned, so UTF-8 bytes of 0x80 and above pass; only C0 controls, DEL and
    // backslash are refused, anywhere in the text.
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f || c == '\\') return refuse("invalid URL character");

    Url url;
    std::string_view rest = text;
    if (const auto n = scheme_length(text); n > 0) {
        url.scheme = lower(text.substr(0, n));
        // Under Optional, text without "://" keeps an empty scheme and is read whole as authority
        // and the rest.
        rest = text.substr(n + 3);
    } else if (scheme == UrlScheme::Required) {
        return refuse("relative URL without a base");
    }

    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // The first '@' ends the userinfo; a second one stays in the host and fails check_host_name,
    // so "a@b@c" is refused.
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        if (!valid_userinfo(userinfo)) return refuse("invalid user information");
        url.userinfo = std::string(userinfo);
        authority.remove_prefix(at + 1);
    }

    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || !valid_ipv6(authority.substr(1, close - 1)))
            return refuse("invalid IPv6 address");
        url.host = lower(authority.substr(1, close - 1));
        url.ipv6 = true;
        const auto after = authority.substr(close + 1);
        // Only ":port" may follow the ']', so "[::1]x" is refused.
        if (!after.empty() && after[0] != ':') return refuse("invalid port");
        if (!after.empty()) port_text = after.substr(1);
    } else {
        // The first colon starts the port, so "h:80:90" fails as a port, and an unbracketed "::1"
        // leaves an empty host.
        const auto colon = authority.find(':');
        const auto host = authority.substr(0, colon);
        if (auto ok = check_host_name(host); !ok) return fail(ok.error());
        url.host = lower(host);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    auto port = read_port(port_text);
    if (!port) return fail(port.error());
    url.port = *port;

    const auto path_end = rest.find_first_of("?#");
    url.path = std::string(rest.substr(0, path_end));
    rest = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end);
    // A bare "?" gives an empty query, which differs from none; hash - 1 is the query's length
    // because it starts one past the '?'.
    if (rest.starts_with('?')) {
        const auto hash = rest.find('#');
        url.query = std::string(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1));
        rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    }
    if (rest.starts_with('#')) url.fragment = std::string(rest.substr(1));
    return url;
}

std::string url_host(std::string_view url) {
    // Example: "user:pw@host:8443/p" reads without a scheme and gives "host:8443".
    const auto parsed = parse_url(url, UrlScheme::Optional);
    return parsed ? parsed->authority() : std::string();
}

} // namespace bm
