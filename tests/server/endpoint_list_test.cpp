// Endpoint list records, their minisign check, the URL rules and the cache.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "base/minisign.hpp"
#include "platform/fs.hpp"
#include "server/endpoints.hpp"
#include "support/fs_faults.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using bm::EndpointList;
using bm::test::MinisignKey;
using bm::test::SignOptions;
using bm::test::TempDir;

std::string list_json(std::uint64_t seq, const std::vector<std::string>& servers, int v = 1) {
    nlohmann::ordered_json j;
    j["v"] = v;
    j["seq"] = seq;
    j["servers"] = servers;
    j["update"] = nlohmann::json::array();
    return j.dump();
}

std::string error_of(const bm::Result<EndpointList>& r) { return r ? std::string("ok") : r.error().display(); }

TEST(VerifySignedList, AcceptsBothAlgorithmsAndRefusesEveryTamperedPart) {
    const MinisignKey key;
    const MinisignKey other;
    const std::string data = list_json(3, {"https://a.example"});
    const std::string body_key = key.public_key_setting();

    // A body with a valid signature over `signed_data` but carrying `data`.
    auto mixed = [&](std::string_view shown, std::string_view signed_data, const SignOptions& o = {}) {
        nlohmann::ordered_json j;
        j["data"] = std::string(shown);
        j["sig"] = bm::test::base64_encode(key.signature_text(signed_data, o));
        return j.dump();
    };
    // The signature text with its trusted comment edited after signing.
    std::string edited = key.signature_text(data);
    edited.replace(edited.find("timestamp:"), 10, "timestamp:9");
    nlohmann::ordered_json edited_body{{"data", data}, {"sig", bm::test::base64_encode(edited)}};
    // Another key that claims this key's id.
    MinisignKey impostor;
    impostor.key_id = key.key_id;

    struct Case {
        const char* name;
        std::string body;
        std::string key;
        std::string expect; // "ok", an exact display text, or a prefix ending in "..."
    };
    const Case cases[] = {
        {"prehashed", key.signed_list(data), body_key, "ok"},
        {"legacy", key.signed_list(data, {.prehashed = false}), body_key, "ok"},
        {"key with blanks around it", key.signed_list(data), "  " + body_key + "\n", "ok"},
        {"tampered data", mixed(list_json(4, {"https://a.example"}), data), body_key,
         "config: endpoint list: signature mismatch"},
        {"other key", other.signed_list(data), body_key, "config: endpoint list: signature mismatch"},
        {"same key id, other key", impostor.signed_list(data), body_key, "config: endpoint list: signature mismatch"},
        {"edited trusted comment", edited_body.dump(), body_key, "config: endpoint list: signature mismatch"},
        {"version 2", key.signed_list(list_json(1, {}, 2)), body_key, "config: endpoint list: unsupported version 2"},
        {"empty object", key.signed_list("{}"), body_key, "config: endpoint list: unsupported version 0"},
        {"key not Base64", key.signed_list(data), "not base64!", "config: endpoint list: bad public key"},
        {"key not UTF-8", key.signed_list(data), bm::test::base64_encode("\xff\xfe"),
         "config: endpoint list: bad public key"},
        {"sig not Base64", R"({"data":"{}","sig":"%%%"})", body_key, "config: endpoint list: bad signature encoding"},
        {"key text not a key", key.signed_list(data), bm::test::base64_encode("hello"),
         "config: endpoint list: public key: ..."},
        {"sig text not a signature", R"({"data":"{}","sig":")" + bm::test::base64_encode("hello") + "\"}", body_key,
         "config: endpoint list: signature: ..."},
        {"data not JSON", key.signed_list("not json"), body_key, "config: endpoint list: data: ..."},
        {"envelope instead of a list", R"({"e":"NONE","d":{}})", body_key, "config: endpoint list: missing field..."},
        {"data twice", R"({"data":"{}","data":"{}","sig":""})", body_key, "config: endpoint list: duplicate field..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = error_of(bm::verify_signed_list(c.body, c.key));
        if (c.expect.ends_with("...")) {
            EXPECT_TRUE(got.starts_with(c.expect.substr(0, c.expect.size() - 3))) << got;
        } else {
            EXPECT_EQ(got, c.expect);
        }
    }
}

TEST(VerifySignedList, SignatureCoversTheDataTextWithItsEscapesResolved) {
    const MinisignKey key;
    const std::string data = R"({"v":1,"seq":1,"servers":["https://A.example"],"updated_at":"日"})";
    // The body spells the 'A' as \u0041 and quotes as \"; the signature is over `data` itself.
    auto body_with_sig_over = [&](std::string_view signed_text) {
        return R"({"data":"{\"v\":1,\"seq\":1,\"servers\":[\"https://\u0041.example\"],\"updated_at\":\"日\"}","sig":")" +
               bm::test::base64_encode(key.signature_text(signed_text)) + "\"}";
    };
    auto list = bm::verify_signed_list(body_with_sig_over(data), key.public_key_setting());
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_EQ(list->servers, std::vector<std::string>{"https://A.example"});
    EXPECT_EQ(list->updated_at, "日");

    const std::string escaped = R"({"v":1,"seq":1,"servers":["https://\u0041.example"],"updated_at":"日"})";
    EXPECT_EQ(error_of(bm::verify_signed_list(body_with_sig_over(escaped), key.public_key_setting())),
              "config: endpoint list: signature mismatch");
}

TEST(VerifySignedList, NormalisesKeepingTheFirstEightDistinctServers) {
    const MinisignKey key;
    std::vector<std::string> servers = {"https://S0.example/", "https://s0.example", "ftp://x.example",
                                        "https://bad.example/path"};
    for (int i = 1; i <= 11; ++i)
        servers.push_back(fmt::format("https://s{}.example", i));
    nlohmann::ordered_json j{{"v", 1},
                             {"seq", 9},
                             {"servers", servers},
                             {"update", {"https://u.example/{{target}}", "HTTPS://u.example/{{target}}/", "x"}},
                             {"updated_at", nullptr}};
    auto list = bm::verify_signed_list(key.signed_list(j.dump()), key.public_key_setting());
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_EQ(list->servers, (std::vector<std::string>{"https://S0.example", "https://s1.example", "https://s2.example",
                                                       "https://s3.example", "https://s4.example", "https://s5.example",
                                                       "https://s6.example", "https://s7.example"}));
    // The capital scheme passes the update rule and then counts as a duplicate.
    EXPECT_EQ(list->update, std::vector<std::string>{"https://u.example/{{target}}"});
    EXPECT_EQ(list->seq, 9u);
}

// Signatures made by the minisign program itself, in both of its algorithms.
TEST(VerifySignedList, AcceptsListsSignedByTheMinisignProgram) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign not installed";
    TempDir dir;
    const std::string data = list_json(5, {"http://127.0.0.1:1"});
    dir.write("list.json", data);
    const std::string d = dir.path().string();
    ASSERT_EQ(std::system(("cd " + d + " && minisign -G -W -p pub -s sec >/dev/null 2>&1").c_str()), 0);
    for (const char* flags : {"", "-l"}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(std::system(fmt::format("cd {} && minisign -S {} -s sec -m list.json -x list.sig -t "
                                          "'made by minisign' >/dev/null 2>&1",
                                          d, flags)
                                  .c_str()),
                  0);
        nlohmann::ordered_json body{{"data", data},
                                    {"sig", bm::test::base64_encode(bm::test::read_text(dir / "list.sig"))}};
        auto list = bm::verify_signed_list(body.dump(), bm::test::base64_encode(bm::test::read_text(dir / "pub")));
        ASSERT_TRUE(list) << list.error().display();
        EXPECT_EQ(list->seq, 5u);
    }
}

TEST(EndpointListRecord, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"v":1,"seq":7,"servers":["https://a"],"extra":{"x":[1]}})", true},
        {R"({"seq":-1})", false},
        {R"({"seq":1.5})", false},
        {R"({"updated_at":null})", true},
        {R"({"updated_at":5})", false},
        {R"({"v":4294967296})", false},
        {R"([1,2,["https://a"],[],"t"])", true},
        {R"({"servers":"https://a"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = bm::json::from_text<EndpointList>(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().display());
    }
    auto r = bm::json::from_text<EndpointList>(cases[0].text);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->update.empty());
    EXPECT_FALSE(r->updated_at);
    auto bad = bm::json::from_text<bm::SignedList>(R"({"data":"x"})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("struct SignedList"), std::string::npos) << bad.error().text;
}

TEST(EndpointUrls, ServerUrlRules) {
    const std::string host253(253 - 4, 'h');
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"  https://API.Example.com:8443/ ", "https://API.Example.com:8443"},
        {"HTTPS://api.example.com", std::nullopt},
        {"https://api.example.com/v1", std::nullopt},
        {"https://user@api.example.com", std::nullopt},
        {"https://a.example:0", std::nullopt},
        {"https://a.example:65536", std::nullopt},
        {"https://a.example:65535", "https://a.example:65535"},
        {"https://a.example:", std::nullopt},
        {"https://a.example:+", std::nullopt},
        {"http://a.example:+80", "http://a.example:+80"},
        {"https://a_b.example", std::nullopt},
        {"https://a.example?x", std::nullopt},
        {"https://a .example", std::nullopt},
        {"https://", std::nullopt},
        {"https://" + host253 + ".com", "https://" + host253 + ".com"},
        {"https://" + host253 + "x.com", std::nullopt},
        {"\u00A0http://127.0.0.1:80//\u3000", "http://127.0.0.1:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(bm::normalize_server_url(c.in), c.out);
    }
    EXPECT_EQ(bm::endpoint_dedupe_key("https://API.Example.com:8443//"), "https://api.example.com:8443");
}

TEST(EndpointUrls, UpdateUrlRules) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"http://", "http://"},
        {" https://u.example/{{target}}/ ", "https://u.example/{{target}}/"},
        {"https://u.example/a b", std::nullopt},
        {"https://u.example\\x", std::nullopt},
        {"ftp://u.example", std::nullopt},
        {"https://" + std::string(504, 'a'), "https://" + std::string(504, 'a')},
        {"https://" + std::string(505, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        EXPECT_EQ(bm::validate_update_url(c.in), c.out);
    }
}

// ---- the cache ---------------------------------------------------------------

class EndpointCache : public ::testing::Test {
  protected:
    TempDir dir;
    MinisignKey key;
    fs::path cache = bm::endpoints_cache_path(dir / "data");
    std::string pub = key.public_key_setting();

    std::string body(std::uint64_t seq, const std::vector<std::string>& servers, const SignOptions& o = {}) {
        return key.signed_list(list_json(seq, servers), o);
    }
    // "accepted", "ignored" or the error's display text.
    std::string accept(const std::string& b) {
        auto r = bm::accept_endpoint_list(cache, b, pub);
        if (!r) return r.error().display();
        return *r ? "accepted" : "ignored";
    }
    std::string on_disk() { return bm::test::read_text(cache); }
};

TEST_F(EndpointCache, SequenceRules) {
    const std::string first = body(5, {"https://a.example"});
    ASSERT_EQ(accept(first), "accepted");
    EXPECT_EQ(on_disk(), first) << "the cache holds the body exactly as received";
    EXPECT_FALSE(fs::exists(dir / "data" / "endpoints.tmp"));

    struct Step {
        const char* name;
        std::string body;
        std::string outcome;
        bool rewrites;
    };
    const std::string same_list_other_bytes = body(5, {"https://a.example"}, {.trusted_comment = "another"});
    const std::string same_seq_other_servers = body(5, {"https://b.example"});
    const std::string older_but_newer_content = body(4, {"https://c.example"});
    const std::string newer = body(6, {"https://a.example"});
    const Step steps[] = {
        {"identical list", same_list_other_bytes, "accepted", false},
        {"same seq, other servers", same_seq_other_servers, "accepted", true},
        {"lower seq", older_but_newer_content, "ignored", false},
        {"higher seq", newer, "accepted", true},
        {"refused list", body(9, {}).replace(10, 1, "X"), "config: endpoint list: ...", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const std::string before = on_disk();
        const std::string got = accept(s.body);
        if (s.outcome.ends_with("...")) {
            EXPECT_TRUE(got.starts_with(s.outcome.substr(0, s.outcome.size() - 3))) << got;
        } else {
            EXPECT_EQ(got, s.outcome);
        }
        EXPECT_EQ(on_disk(), s.rewrites ? s.body : before);
    }
    EXPECT_EQ(bm::load_cached_endpoints(cache, pub)->seq, 6u);
}

TEST_F(EndpointCache, DamagedOrForeignCacheCountsAsAbsent) {
    const MinisignKey other;
    const std::string cases[] = {"{not json", other.signed_list(list_json(99, {})), ""};
    for (const auto& content : cases) {
        dir.write("data/endpoints.json", content);
        EXPECT_FALSE(bm::load_cached_endpoints(cache, pub));
        const std::string b = body(1, {"https://a.example"});
        EXPECT_EQ(accept(b), "accepted");
        EXPECT_EQ(on_disk(), b);
    }
    fs::remove(cache);
    EXPECT_FALSE(bm::load_cached_endpoints(cache, pub));
}

TEST_F(EndpointCache, FailedReplacementKeepsTheOldCache) {
    const std::string first = body(1, {"https://a.example"});
    ASSERT_EQ(accept(first), "accepted");
    bm::test::FsFaults faults(
        [](bm::platform::FsOp op, const fs::path&) { return op == bm::platform::FsOp::Rename ? EXDEV : 0; });
    const std::string got = accept(body(2, {"https://b.example"}));
    faults.clear();
    EXPECT_TRUE(got.starts_with("io: ")) << got;
    EXPECT_EQ(on_disk(), first);
    EXPECT_TRUE(fs::exists(dir / "data" / "endpoints.tmp")) << "left for the next replacement to overwrite";
    EXPECT_EQ(accept(body(3, {"https://c.example"})), "accepted");
}

} // namespace
