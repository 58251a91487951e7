#include <gtest/gtest.h>

#include "base/url.hpp"

namespace bm {
namespace {

// What a URL reads as, or why it is refused.
struct Row {
    const char* url;
    const char* error = nullptr; // refused with this text
    const char* scheme = "";
    const char* host = "";
    std::optional<std::uint16_t> port = {};
    const char* userinfo = nullptr;
    const char* path = "";
    const char* query = nullptr;
    const char* fragment = nullptr;
    bool ipv6 = false;
};

void check(const Row& r, UrlScheme mode = UrlScheme::Required) {
    SCOPED_TRACE(r.url);
    const auto got = parse_url(r.url, mode);
    if (r.error) {
        ASSERT_FALSE(got.has_value()) << got->host;
        EXPECT_EQ(got.error().text, r.error);
        return;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->scheme, r.scheme);
    EXPECT_EQ(got->host, r.host);
    EXPECT_EQ(got->ipv6, r.ipv6);
    EXPECT_EQ(got->port, r.port);
    EXPECT_EQ(got->userinfo, r.userinfo ? std::optional<std::string>(r.userinfo) : std::nullopt);
    EXPECT_EQ(got->path, r.path);
    EXPECT_EQ(got->query, r.query ? std::optional<std::string>(r.query) : std::nullopt);
    EXPECT_EQ(got->fragment, r.fragment ? std::optional<std::string>(r.fragment) : std::nullopt);
}

TEST(Url, PartsOfWellFormedUrls) {
    const Row rows[] = {
        {.url = "https://api.example.test/launcher/api?x=1#top",
         .scheme = "https",
         .host = "api.example.test",
         .path = "/launcher/api",
         .query = "x=1",
         .fragment = "top"},
        {.url = "http://127.0.0.1:8080", .scheme = "http", .host = "127.0.0.1", .port = 8080},
        {.url = "HTTPS://Dl.Example.TEST:0443/A/B",
         .scheme = "https",
         .host = "dl.example.test",
         .port = 443,
         .path = "/A/B"},
        // An empty port is the scheme's own.
        {.url = "https://host.test:/x", .scheme = "https", .host = "host.test", .path = "/x"},
        {.url = "http://[::1]:8443/x", .scheme = "http", .host = "::1", .port = 8443, .path = "/x", .ipv6 = true},
        {.url = "http://[FE80::A:1]", .scheme = "http", .host = "fe80::a:1", .ipv6 = true},
        {.url = "http://[::ffff:127.0.0.1]/", .scheme = "http", .host = "::ffff:127.0.0.1", .path = "/", .ipv6 = true},
        {.url = "https://user:p%40ss:word@host.test:99/",
         .scheme = "https",
         .host = "host.test",
         .port = 99,
         .userinfo = "user:p%40ss:word",
         .path = "/"},
        // Credentials that spell another host are only credentials.
        {.url = "https://host.test:80@evil.test/",
         .scheme = "https",
         .host = "evil.test",
         .userinfo = "host.test:80",
         .path = "/"},
        // '?' and '#' end the host even without a path, and hide whatever follows.
        {.url = "https://host.test?@evil.test/", .scheme = "https", .host = "host.test", .query = "@evil.test/"},
        {.url = "https://host.test#@evil.test/", .scheme = "https", .host = "host.test", .fragment = "@evil.test/"},
        {.url = "http://a.test://b.test/x", .scheme = "http", .host = "a.test", .path = "//b.test/x"},
        {.url = "https://kook.example/invite?code=a b",
         .scheme = "https",
         .host = "kook.example",
         .path = "/invite",
         .query = "code=a b"},
        {.url = "https://host.test./", .scheme = "https", .host = "host.test.", .path = "/"},
    };
    for (const auto& r : rows)
        check(r);
}

TEST(Url, HostileFormsAreRefused) {
    const Row rows[] = {
        {.url = "", .error = "relative URL without a base"},
        {.url = "example.test/path", .error = "relative URL without a base"},
        {.url = "//example.test/path", .error = "relative URL without a base"},
        {.url = "https:example.test", .error = "relative URL without a base"},
        {.url = " https://example.test", .error = "relative URL without a base"},
        {.url = "https://", .error = "empty host"},
        {.url = "https:///path", .error = "empty host"},
        {.url = "http://user@:80/", .error = "empty host"},
        {.url = "https://:443", .error = "empty host"},
        {.url = "https://host.test:0", .error = "port out of range"},
        {.url = "https://host.test:65536", .error = "port out of range"},
        {.url = "https://host.test:99999999999999999999", .error = "port out of range"},
        {.url = "https://host.test:8a", .error = "invalid port"},
        {.url = "https://host.test:+80", .error = "invalid port"},
        {.url = "https://host.test:80:81", .error = "invalid port"},
        {.url = "http://[::1]x/", .error = "invalid port"},
        {.url = "http://::1/", .error = "empty host"},
        {.url = "http://[::1/x", .error = "invalid IPv6 address"},
        {.url = "http://[]/", .error = "invalid IPv6 address"},
        {.url = "http://[1::2::3]/", .error = "invalid IPv6 address"},
        {.url = "http://[1:2:3:4:5:6:7:8:9]/", .error = "invalid IPv6 address"},
        {.url = "http://[12345::1]/", .error = "invalid IPv6 address"},
        {.url = "http://[fe80::1%25eth0]/", .error = "invalid IPv6 address"},
        {.url = "http://[::1.2.3.256]/", .error = "invalid IPv6 address"},
        // Two '@': one reader's user information is another's host.
        {.url = "https://a@b@host.test/", .error = "invalid character in the host"},
        {.url = "https://us er@host.test/", .error = "invalid user information"},
        {.url = "https://[x]@host.test/", .error = "invalid user information"},
        {.url = "https://evil.test\\@good.test/", .error = "invalid URL character"},
        {.url = "https://good.test/a\\b", .error = "invalid URL character"},
        {.url = "https://host .test/", .error = "invalid character in the host"},
        {.url = "https://host.test /", .error = "invalid character in the host"},
        {.url = "https://host.test/\tx", .error = "invalid URL character"},
        {.url = "https://host.test/x\n", .error = "invalid URL character"},
        {.url = "https://host\x7f.test/", .error = "invalid URL character"},
        {.url = "https://%65vil.test/", .error = "invalid character in the host"},
        {.url = "https://h\xC3\xA9.test/", .error = "invalid character in the host"},
        {.url = "https://127.1/", .error = "invalid IPv4 address"},
        {.url = "https://0x7f.0.0.1/", .error = "invalid IPv4 address"},
        {.url = "https://2130706433/", .error = "invalid IPv4 address"},
        {.url = "https://127.000.0.1/", .error = "invalid IPv4 address"},
        {.url = "https://256.0.0.1/", .error = "invalid IPv4 address"},
    };
    for (const auto& r : rows)
        check(r);
    // The NUL byte inside the text, not as its end.
    const std::string nul("https://host.test\0.evil.test/", 29);
    EXPECT_EQ(parse_url(nul).error().text, "invalid URL character");
}

TEST(Url, WithoutSchemeTheTextIsTheAuthority) {
    check({.url = "example.test:8080/x?y", .host = "example.test", .port = 8080, .path = "/x", .query = "y"},
          UrlScheme::Optional);
    check({.url = "javascript:alert(1)", .error = "invalid port"}, UrlScheme::Optional);
    check({.url = "", .error = "empty host"}, UrlScheme::Optional);
}

TEST(Url, PortsAndAuthorityText) {
    const auto v6 = parse_url("https://[::1]:8443/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host_text(), "[::1]");
    EXPECT_EQ(v6->authority(), "[::1]:8443");
    EXPECT_EQ(v6->effective_port(), 8443);
    EXPECT_EQ(parse_url("HTTPS://h.test")->effective_port(), 443);
    EXPECT_EQ(parse_url("http://h.test:")->effective_port(), 80);
    EXPECT_EQ(parse_url("ftp://h.test")->effective_port(), std::nullopt);
}

TEST(Url, HostForLogsNeverCarriesSecrets) {
    const std::pair<const char*, const char*> rows[] = {
        {"https://api.example.test:8443/launcher/api?x=1", "api.example.test:8443"},
        {"example.test", "example.test"},
        {"example.test/path", "example.test"},
        {"", ""},
        {"https://user:secret@host.test/a", "host.test"},
        {"http://a.test://b.test/x", "a.test"},
        {"https://", ""},
        {"https://host.test?token=abc", "host.test"},
        {"https://host.test#frag", "host.test"},
        {"http://[::1]:80/x", "[::1]:80"},
        {"http://user:pw@[::1/x?token=abc", ""},
        {"https://a@b@host.test/?token=abc", ""},
    };
    for (const auto& [url, host] : rows)
        EXPECT_EQ(url_host(url), host) << url;
}

} // namespace
} // namespace bm
