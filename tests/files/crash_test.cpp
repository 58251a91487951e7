// A synchronisation killed at random points and run again ends with the
// same tree as an uninterrupted one, never fetches a part twice once its
// record said it was stored, and restarts cleanly from a record it cannot trust.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "download_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kChunk = 64 * 1024;

struct Crashable {
    test::HttpServer srv;
    test::TempDir work;
    fs::path game = work / "game";
    Manifest m;
    std::map<std::string, std::string> content;

    Crashable() {
        m.release = "r2";
        const std::pair<const char*, std::size_t> files[] = {{"MarrowgateGame/Content/Paks/a.pak", 12 * kChunk + 5},
                                                             {"MarrowgateGame/Content/Paks/b.pak", 9 * kChunk},
                                                             {"small1.bin", 1000},
                                                             {"small2.bin", kChunk},
                                                             {"empty.bin", 0}};
        unsigned seed = 1;
        for (auto [path, size] : files) {
            std::string bytes = test::pseudo_random_bytes(size, seed++);
            m.files.push_back({path, bytes.size(), sha256_hex(bytes)});
            // Slow enough that a kill lands in the middle of the work: about
            // a second in all on four connections, whatever the machine's speed.
            srv.file(std::string("/g/") + path, bytes, {test::Fault{.throttle_bps = 400'000}});
            content[path] = std::move(bytes);
        }
        fs::create_directories(game);
        nlohmann::ordered_json j = json::to_value(m);
        work.write("manifest.json", j.dump());
    }

    platform::SpawnSpec spec() const {
        return {fs::path(BM_TEST_BINARY_DIR) / "tests" / "engine_child",
                {"sync", game.string(), (work / "manifest.json").string(), srv.url("/g"), std::to_string(kChunk)},
                {},
                {}};
    }

    // Parts each resume record says are stored: "path@start".
    std::set<std::string> recorded_parts() const {
        std::set<std::string> out;
        for (const auto& f : m.files) {
            auto text = platform::read_file(game / (f.path + ".part.json"));
            if (!text) continue;
            auto st = parse_part_state(*text);
            if (!st) continue;
            for (std::size_t i = 0; i < st->done.size(); ++i)
                if (st->done[i]) out.insert(fmt::format("{}@bytes={}-", f.path, i * kChunk));
        }
        return out;
    }

    // One more uninterrupted run ends with the whole, clean tree.
    void run_to_completion() {
        auto child = platform::spawn_process(spec());
        ASSERT_TRUE(child);
        auto code = child->wait();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0u);
        expect_complete();
    }

    void expect_complete() {
        for (const auto& [path, bytes] : content)
            EXPECT_TRUE(test::read_text(game / path) == bytes) << path;
        for (const auto& e : fs::recursive_directory_iterator(game)) {
            const auto name = e.path().filename().string();
            EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".part.json") || name.ends_with(".tmp")) << name;
        }
        EXPECT_EQ(load_verify_cache(game).release, "r2");
    }
};

TEST(SyncCrash, KilledAtRandomPointsThenCompletes) {
    Crashable c;
    std::mt19937 rng(12345);
    int killed = 0;
    for (int round = 0; round < 6; ++round) {
        const auto stored = c.recorded_parts();
        c.srv.clear_log();
        auto child = platform::spawn_process(c.spec());
        ASSERT_TRUE(child) << child.error().display();
        const auto wait = std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(rng));
        const bool ended = test::wait_until([&] { return child->try_wait().value_or(std::nullopt).has_value(); }, wait);
        if (!ended) {
            ASSERT_TRUE(child->kill());
            ASSERT_TRUE(child->wait());
            ++killed;
        }
        // A part a trusted record called stored is never asked for again.
        for (const auto& r : c.srv.requests()) {
            const auto range = r.header("range");
            if (!range) continue;
            const std::string key = r.path.substr(3) + "@" + range->substr(0, range->find('-') + 1);
            EXPECT_FALSE(stored.contains(key)) << key;
        }
        if (ended) break;
    }
    EXPECT_GT(killed, 0);
    c.run_to_completion();
}

TEST(SyncCrash, UntrustedRecordRestartsCleanly) {
    Crashable c;
    auto child = platform::spawn_process(c.spec());
    ASSERT_TRUE(child);
    // Kill once a resume record exists.
    ASSERT_TRUE(test::wait_until([&] { return !c.recorded_parts().empty(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
    // Damage every record in a different way: garbage, wrong digest, short part file.
    int n = 0;
    for (const auto& f : c.m.files) {
        const auto rec = c.game / (f.path + ".part.json");
        if (!fs::exists(rec)) continue;
        switch (n++ % 3) {
        case 0: c.work.write(fs::relative(rec, c.work.path()).string(), "{not json"); break;
        case 1: {
            auto st = parse_part_state(*platform::read_file(rec));
            st->sha256 = std::string(64, '0');
            ASSERT_TRUE(save_part_state(*st, rec));
            break;
        }
        default: fs::resize_file(c.game / (f.path + ".part"), 10); break;
        }
    }
    c.run_to_completion();
}

} // namespace
} // namespace bm
