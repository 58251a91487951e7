#pragma once
// The launcher's one reading of "scheme://userinfo@host:port/path?query#fragment".
// Every check that looks inside a URL (where a redirect goes, whether a link
// may be opened, which host a log line names) uses it, so the host a check
// approves is the host the request reaches. Anything two readers could take
// for different hosts is refused rather than guessed: a second '@', a
// backslash, a percent sign or a character outside host names in the host,
// numbers that only some readers take for an IPv4 address, control
// characters anywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bm {

struct Url {
    std::string scheme;                  // lower case
    std::optional<std::string> userinfo; // as written, without its '@'
    std::string host;                    // lower case, never empty; an IPv6 literal without brackets
    bool ipv6 = false;
    std::optional<std::uint16_t> port; // none when absent or empty; never 0
    std::string path;                  // from the '/' after the authority, may be empty
    std::optional<std::string> query;  // after '?', up to '#'
    std::optional<std::string> fragment;

    // The host as it stands in a URL: an IPv6 literal in brackets.
    std::string host_text() const;
    // host_text() with ":port" when the URL names a port.
    std::string authority() const;
    // The port, else 443 for https and 80 for http; none for other schemes.
    std::optional<std::uint16_t> effective_port() const;
};

enum class UrlScheme : std::uint8_t {
    Required,
    // Text without "://" is read as what follows it ("host:port/path"), with
    // an empty scheme.
    Optional,
};

// Path, query and fragment keep their characters as written (spaces
// included); only control characters and backslashes are refused there.
Result<Url> parse_url(std::string_view text, UrlScheme scheme = UrlScheme::Required);

// The host (and port) of a URL for a log line or an error text: never the
// user information, path, query or fragment; empty when the text does not
// read as a URL. A missing scheme is allowed.
std::string url_host(std::string_view url);

} // namespace bm
