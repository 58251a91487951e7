#include <gtest/gtest.h>

#include "server/manifest.hpp"

namespace bm {
namespace {

FileEntry entry(std::string path, std::string sha = std::string(64, 'a')) { return {std::move(path), 1, sha}; }

TEST(ManifestPathRule, AcceptsAndRefuses) {
    struct Case {
        const char* path;
        bool ok;
    };
    const Case cases[] = {
        {"MarrowgateGame/Content/Paks/pakchunk1-WindowsClient.pak", true},
        {"file.pak", true},
        {"\xE6\xB8\xB8\xE6\x88\x8F/\xC3\x84.pak", true},
        {"x/com10.dll", true},
        {"x/console.txt", true},
        {"x/conx", true},
        {"x/COMA", true},
        {"x/LPT", true},
        {"a/.hidden", true},
        {"", false},
        {"a//b", false},
        {"a/b/", false},
        {"/etc/passwd", false},
        {"C:/x", false},
        {"a\\b", false},
        {"a/./b", false},
        {"a/../../b", false},
        {"..", false},
        {"a/b ", false},
        {"a/b.", false},
        {"Engine/con.txt", false},
        {"Engine/Con", false},
        {"Engine/AUX.dat.bak", false},
        {"x/com1.dll", false},
        {"LPT0", false},
        {"nul/x", false},
    };
    for (const auto& c : cases) {
        const auto r = check_safe_rel_path(c.path);
        EXPECT_EQ(r.has_value(), c.ok) << c.path;
        if (!r) {
            EXPECT_TRUE(r.error().is(CoreError::Kind::UnsafePath));
            EXPECT_EQ(r.error().display(), std::string("unsafe path in manifest: ") + c.path);
        }
    }
    EXPECT_FALSE(check_safe_rel_path(std::string_view("a\0b", 3)));
}

TEST(ManifestPathRule, SafeJoinStaysInsideBase) {
    const std::filesystem::path base = "/games/cal";
    auto ok = safe_join(base, "MarrowgateGame/Content/Paks/a b.pak");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, base / "MarrowgateGame" / "Content" / "Paks" / "a b.pak");
    for (const char* bad : {"../x", "/abs", "a/../../x", "a\\..\\x"}) {
        auto r = safe_join(base, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().is(CoreError::Kind::UnsafePath));
        EXPECT_EQ(r.error().text, bad);
    }
}

TEST(ManifestCheck, FirstProblemWins) {
    const std::string P = "MarrowgateGame/Content/Paks/";
    struct Case {
        const char* name;
        Manifest m;
        std::string error; // empty: valid
    };
    auto with = [](auto f) {
        Manifest m;
        f(m);
        return m;
    };
    const Case cases[] = {
        {"empty files", Manifest{}, ""},
        {"remove upper-case extension", with([&](Manifest& m) { m.remove = {P + "old.PAK"}; }),
         "invalid manifest: remove not allowed: " + P + "old.PAK"},
        {"remove in subfolder", with([&](Manifest& m) { m.remove = {P + "sub/old.sig"}; }), ""},
        {"remove lower-case folder", with([](Manifest& m) { m.remove = {"marrowgateGame/Content/Paks/x.pak"}; }),
         "invalid manifest: remove not allowed: marrowgateGame/Content/Paks/x.pak"},
        {"remove unsafe", with([&](Manifest& m) { m.remove = {P + "../x.pak"}; }),
         "invalid manifest: remove not allowed: " + P + "../x.pak"},
        {"remove before sources", with([&](Manifest& m) {
             m.sources = {"ftp://x"};
             m.remove = {"x.pak"};
         }),
         "invalid manifest: remove not allowed: x.pak"},
        {"https anything", with([](Manifest& m) {
             m.sources = {"https://", "https://cdn.example/game/"};
         }),
         ""},
        {"loopback", with([](Manifest& m) {
             m.sources = {"http://127.0.0.1", "http://127.0.0.1:8080/g", "http://localhost/", "http://localhost:1"};
         }),
         ""},
        {"plain http elsewhere", with([](Manifest& m) { m.sources = {"http://cdn.example/"}; }),
         "invalid manifest: bad download source: http://cdn.example/"},
        {"localhost lookalike", with([](Manifest& m) { m.sources = {"http://localhost.evil.example/"}; }),
         "invalid manifest: bad download source: http://localhost.evil.example/"},
        {"loopback lookalike", with([](Manifest& m) { m.sources = {"http://127.0.0.1.evil.example"}; }),
         "invalid manifest: bad download source: http://127.0.0.1.evil.example"},
        {"loopback query and fragment", with([](Manifest& m) {
             m.sources = {"http://localhost?x=@y", "http://127.0.0.1#@z", "http://localhost:/g"};
         }),
         ""},
        {"user info before another host", with([](Manifest& m) { m.sources = {"http://localhost:80@evil.example/"}; }),
         "invalid manifest: bad download source: http://localhost:80@evil.example/"},
        {"address user info before another host",
         with([](Manifest& m) { m.sources = {"http://127.0.0.1:1@evil.example/"}; }),
         "invalid manifest: bad download source: http://127.0.0.1:1@evil.example/"},
        {"user info before loopback", with([](Manifest& m) { m.sources = {"http://user@localhost/"}; }),
         "invalid manifest: bad download source: http://user@localhost/"},
        {"loopback then backslash", with([](Manifest& m) { m.sources = {"http://127.0.0.1:1\\@evil.example/"}; }),
         "invalid manifest: bad download source: http://127.0.0.1:1\\@evil.example/"},
        {"upper-case scheme", with([](Manifest& m) { m.sources = {"HTTPS://cdn.example"}; }),
         "invalid manifest: bad download source: HTTPS://cdn.example"},
        {"too short", with([](Manifest& m) { m.sources = {"https:/"}; }),
         "invalid manifest: bad download source: https:/"},
        {"unsafe file", with([](Manifest& m) { m.files = {entry("../evil.dll")}; }),
         "unsafe path in manifest: ../evil.dll"},
        {"sha 63", with([](Manifest& m) { m.files = {entry("a.pak", std::string(63, 'a'))}; }),
         "invalid manifest: bad sha256 for a.pak"},
        {"sha g", with([](Manifest& m) { m.files = {entry("a.pak", std::string(63, 'a') + "g")}; }),
         "invalid manifest: bad sha256 for a.pak"},
        {"sha upper", with([](Manifest& m) { m.files = {entry("a.pak", std::string(64, 'F'))}; }), ""},
        {"duplicate ascii", with([](Manifest& m) {
             m.files = {entry("a/B.pak"), entry("A/b.pak")};
         }),
         "invalid manifest: duplicate path A/b.pak"},
        {"duplicate unicode", with([](Manifest& m) {
             m.files = {entry("\xC3\x84/\xCE\xA3.pak"), entry("\xC3\xA4/\xCF\x83.pak")}; // Ä/Σ.pak vs ä/σ.pak
         }),
         "invalid manifest: duplicate path \xC3\xA4/\xCF\x83.pak"},
        {"distinct", with([](Manifest& m) {
             m.files = {entry("a/b.pak"), entry("a/c.pak")};
         }),
         ""},
    };
    for (const auto& c : cases) {
        const auto r = validate_manifest(c.m);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().display());
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().display(), c.error) << c.name;
        }
    }
}

TEST(ManifestSources, EffectiveSources) {
    Manifest m;
    const std::vector<std::string> configured = {"https://a"};
    EXPECT_EQ(effective_sources(m, configured), configured);
    EXPECT_TRUE(effective_sources(m, {}).empty());
    m.backup = Backup{"https://b", 0};
    EXPECT_EQ(effective_sources(m, configured), (std::vector<std::string>{"https://a", "https://b"}));
    m.backup = Backup{"https://a", 0};
    EXPECT_EQ(effective_sources(m, configured), configured);
    m.backup = Backup{"", 0};
    EXPECT_EQ(effective_sources(m, configured), configured);
    m.sources = {"https://m"};
    m.backup = Backup{"https://b", 0};
    EXPECT_EQ(effective_sources(m, configured), m.sources);
}

TEST(ManifestParams, Clamps) {
    struct Case {
        std::optional<DownloadParams> in;
        EffectiveDownloadParams out;
    };
    const Case cases[] = {
        {std::nullopt, {4, 6, 16, std::nullopt}},
        {DownloadParams{0, 99, 1, std::nullopt}, {1, 16, 4, std::nullopt}},
        {DownloadParams{9, 0, 65, 0}, {8, 1, 64, 1}},
        {DownloadParams{4, 6, 16, 500}, {4, 6, 16, 128}},
        {DownloadParams{2, 3, 8, 12}, {2, 3, 8, 12}},
    };
    for (const auto& c : cases) {
        Manifest m;
        m.download = c.in;
        const auto p = effective_download_params(m);
        EXPECT_EQ(p.files, c.out.files);
        EXPECT_EQ(p.chunks, c.out.chunks);
        EXPECT_EQ(p.chunk_mb, c.out.chunk_mb);
        EXPECT_EQ(p.connections, c.out.connections);
    }
}

TEST(ManifestTotal, SumsAndSaturates) {
    Manifest m;
    EXPECT_EQ(manifest_total_bytes(m), 0u);
    m.files = {{"a", 10, ""}, {"b", 5, ""}};
    EXPECT_EQ(manifest_total_bytes(m), 15u);
    m.files.push_back({"c", UINT64_MAX - 3, ""});
    EXPECT_EQ(manifest_total_bytes(m), UINT64_MAX);
}

TEST(ManifestJson, ReadingRules) {
    const std::string sha(64, 'a');
    struct Case {
        std::string text;
        bool ok;
        std::string error_part; // a part of the error text
    };
    const Case cases[] = {
        {R"({"files":[]})", true, ""},
        {R"({})", false, "missing field `files`"},
        {R"({"files":null})", false, "files"},
        {R"({"files":[],"sources":null})", false, "sources"},
        {R"({"files":[],"download":null,"backup":null,"prefer_ips":null,"release":null,"version":null})", true, ""},
        {R"({"files":[],"version":2.0})", false, "version"},
        {R"({"files":[],"version":-2})", false, "version"},
        {R"({"files":[],"version":4294967296})", false, "version"},
        {R"({"files":[{"path":"a","size":1.5,"sha256":"x"}]})", false, "size"},
        {R"({"files":[],"zzz":{"deep":[1,2]},"download":{"what":null}})", true, ""},
        {R"([2,"r",[],null])", false, "struct Manifest with 10 elements"},
        {R"({"files":[["a",1]]})", false, "struct FileEntry with 3 elements"},
        {R"({"files":[["a",1,")" + sha + R"("]]})", true, ""},
        {R"({"files":[{"path":"../x","size":1,"sha256":")" + sha + R"("}]})", false, "unsafe path in manifest: ../x"},
    };
    for (const auto& c : cases) {
        const auto r = load_manifest_file(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!r) {
            EXPECT_NE(r.error().display().find(c.error_part), std::string::npos)
                << c.text << " -> " << r.error().display();
        }
    }
    const auto m = load_manifest_file(
        R"({"version":2,"release":"r1","download":{"chunks":3},"prefer_ips":{"enabled":true,"groups":{"b":["1.1.1.1"],"a":[]}},"files":[]})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, 2u);
    EXPECT_EQ(m->download->files, 4u);
    EXPECT_EQ(m->download->chunks, 3u);
    EXPECT_EQ(m->prefer_ips->groups.begin()->first, "a");
}

} // namespace
} // namespace bm
