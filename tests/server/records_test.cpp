/*
 * Checks how the API reply records (session, user, service state, server status, hosts and launch
 * config) are read from JSON and written back. It also covers two helpers, one that validates a
 * user's public id and one that tidies the avatar URL. A table of replies states which ones read:
 * wrong types, negative counts, fractional integers and null in non-optional members are rejected,
 * while unknown members are ignored. Other tests pin the defaults for absent members, that the
 * last duplicate key wins, the exact member order on output, and the error kind and text for a bad
 * member.
 */
#include "server/api_records.hpp"

#include <gtest/gtest.h>

using bm::ServerStatus;
using bm::ServiceState;
using bm::Session;
using bm::User;

namespace {

// Parsing and decoding must both succeed; malformed JSON and a record that does not fit both count
// as false.
template <class T> bool reads(std::string_view text) {
    auto v = bm::json::parse(text);
    return v && bm::json::from_value<T>(*v).has_value();
}

} // namespace

TEST(ApiRecords, WhichRepliesRead) {
    // Each row names its record through the instantiated reader, so one table covers several
    // types.
    struct Case {
        const char* what;
        bool (*read)(std::string_view);
        const char* json;
        bool ok;
    };
    // 10.0 is refused for expires_at even though its value is whole, so integers must be written
    // without a fraction. A user may be given as an array of its members in order, but seven
    // entries are too many.
    const Case cases[] = {
        {"session", reads<Session>, R"({"token":"t","expires_at":5,"user":{"id":"1","username":"u","nickname":"n"}})",
         true},
        {"session negative expiry", reads<Session>,
         R"({"token":"t","expires_at":-5,"user":{"id":"1","username":"u","nickname":"n"}})", false},
        {"session fraction expiry", reads<Session>,
         R"({"token":"t","expires_at":10.0,"user":{"id":"1","username":"u","nickname":"n"}})", false},
        {"session text expiry", reads<Session>,
         R"({"token":"t","expires_at":"5","user":{"id":"1","username":"u","nickname":"n"}})", false},
        {"session null user", reads<Session>, R"({"token":"t","expires_at":5,"user":null})", false},
        {"user numeric id", reads<User>, R"({"id":42,"username":"u","nickname":"n"})", false},
        {"user null optionals", reads<User>,
         R"({"id":"1","username":"u","nickname":"n","avatar":null,"avatar_url":null,"public_id":null})", true},
        {"user extra member", reads<User>, R"({"id":"1","username":"u","nickname":"n","email":{"x":1}})", true},
        {"user as array", reads<User>, R"(["1","u","n"])", true},
        {"user array too long", reads<User>, R"(["1","u","n",null,null,null,null])", false},
        {"service empty", reads<ServiceState>, R"({})", true},
        {"service allow_play null", reads<ServiceState>, R"({"allow_play":null})", false},
        {"service negative start", reads<ServiceState>, R"({"starts_at":-1000})", true},
        {"service fraction start", reads<ServiceState>, R"({"starts_at":1.5})", false},
        {"service future member", reads<ServiceState>, R"({"banner_color":"red"})", true},
        {"service state null", reads<ServiceState>, R"({"state":null})", false},
        {"status without ok", reads<ServerStatus>, R"({"players_online":3})", false},
        {"status ok only", reads<ServerStatus>, R"({"ok":true})", true},
        {"status negative players", reads<ServerStatus>, R"({"ok":true,"players_online":-1})", false},
        {"hosts without ip", reads<bm::HostsConfig>, R"({"domains":["a"]})", true},
        {"hosts null ip", reads<bm::HostsConfig>, R"({"ip":null})", false},
        {"launch args null", reads<bm::LaunchConfig>, R"({"executable":"a.exe","args":null})", false},
        {"launch numeric env", reads<bm::LaunchConfig>, R"({"executable":"a.exe","env":{"A":1}})", false},
    };
    // The row's name is streamed into the failure message so a failing row can be found.
    for (const auto& c : cases)
        EXPECT_EQ(c.read(c.json), c.ok) << c.what;
}

TEST(ApiRecords, DefaultsAndLastDuplicate) {
    // An empty object fills every member with its default: state open, an empty title, no start
    // time, version 0 and play allowed.
    auto s = bm::json::from_value<ServiceState>(*bm::json::parse("{}"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, "open");
    EXPECT_EQ(s->title, "");
    EXPECT_FALSE(s->starts_at);
    EXPECT_EQ(s->version, 0);
    EXPECT_TRUE(s->allow_play);

    // players_online and service are optional, so only ok is required.
    auto st = bm::json::from_text<ServerStatus>(R"({"ok":true})");
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->players_online);
    EXPECT_FALSE(st->service);

    // The token is given twice and the later value b is kept.
    auto sess = bm::json::from_value<Session>(*bm::json::parse(
        R"({"token":"a","token":"b","expires_at":1,"user":{"id":"1","username":"u","nickname":"n"}})"));
    ASSERT_TRUE(sess);
    EXPECT_EQ(sess->token, "b");

    // A numeric id fails with a Json-kind error whose text names the offending member.
    auto bad = bm::json::from_value<User>(*bm::json::parse(R"({"id":42,"username":"u","nickname":"n"})"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(bm::CoreError::Kind::Json));
    EXPECT_NE(bad.error().text.find("id"), std::string::npos) << bad.error().text;
}

TEST(ApiRecords, ServiceStateWritesAllNineMembersInOrder) {
    // Members left unset are still written, the optional ones as null, so the output lists all
    // nine members in a fixed order; only ends_at differs from the default here.
    ServiceState s;
    s.ends_at = -5;
    EXPECT_EQ(bm::json::to_text(s), R"({"state":"open","title":"","message":"","starts_at":null,"ends_at":-5,)"
                                    R"("kick_at":null,"server_time":null,"version":0,"allow_play":true})");
}

TEST(ApiRecords, PublicId) {
    // A valid id is 32 lower-case hex digits. The other rows reject an upper-case digit, one
    // character too few, one too many, a non-hex letter and a missing id.
    const std::string good = "0123456789abcdef0123456789abcdef";
    const struct {
        std::optional<std::string> id;
        bool valid;
    } cases[] = {
        {good, true},        {"0123456789abcdeF0123456789abcdef", false}, {good.substr(1), false},
        {good + "0", false}, {"0123456789abcdeg0123456789abcdef", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        User u;
        u.public_id = c.id;
        // Only whether the returned optional holds a value is checked, not the value itself.
        EXPECT_EQ(bm::valid_public_id(u).has_value(), c.valid) << c.id.value_or("(none)");
    }
}

TEST(ApiRecords, AvatarUrlTrimsUnicodeWhiteSpace) {
    const struct {
        std::optional<std::string> in;
        std::optional<std::string> out;
    } cases[] = {
        {"   ", std::nullopt},        {"\n https://img/a b.png  \t", "https://img/a b.png"},
        {"\u3000\u00a0x\u2029", "x"}, {std::nullopt, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        User u;
        u.avatar_url = c.in;
        EXPECT_EQ(bm::user_avatar_url(u), c.out) << c.in.value_or("(none)");
    }
}
