/*
 * Tests the previous-snapshot store. It keeps one JSON copy as fp-prev.json in a data folder and a
 * second as a text value in a user registry, which here lives under XDG_CONFIG_HOME.
 * load_prev_noting reads both copies and takes the newer by at, with a tie going to the file. It
 * lists each copy it passed over with a reason that never quotes the bad bytes. save_prev writes
 * the same compact text to both places and returns one error for each copy it could not write.
 */
#include "fingerprint/prev_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "fingerprint/device_report.hpp"
#include "platform/registry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using platform::RegistryType;
using platform::RegistryValue;

const std::string kFileHash(32, 'f');
const std::string kRegistryHash(32, 'e');

// A valid version-1 copy; its cpu hash shows which copy a load returned.
std::string copy_text(std::uint64_t at, const std::string& hash) {
    return fmt::format(R"({{"v":1,"at":{},"snap":{{"cpu":"{}"}}}})", at, hash);
}

// A data folder and a user registry of the test's own.
class PrevStoreTest : public ::testing::Test {
  protected:
    fs::path data() const { return dir / "data"; }
    fs::path file() const { return data() / "fp-prev.json"; }
    // Used only to check that the registry was never created.
    fs::path registry_file() const { return dir / "config" / "cn.brightmere.launcher" / "registry.json"; }
    PrevStore store() const { return prev_store_new(data()); }
    void plant_registry(const RegistryValue& v) const {
        ASSERT_TRUE(platform::registry_write(kPrevRegistryKey, kPrevRegistryValue, v));
    }
    std::string registry_text() const {
        auto v = platform::registry_read(platform::RegistryHive::CurrentUser, kPrevRegistryKey, kPrevRegistryValue);
        // A read error becomes bracketed text, so a comparison with the file's text fails with the
        // error in view.
        return v ? platform::registry_text_utf8(v->data) : "<" + v.error().text + ">";
    }

    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
};

TEST_F(PrevStoreTest, NewStoreNamesTheFileAndUsesTheRegistry) {
    // The file name is fixed, and the registry is on by default.
    const PrevStore s = prev_store_new("/some/data");
    EXPECT_EQ(s.path, fs::path("/some/data/fp-prev.json"));
    EXPECT_TRUE(s.use_registry);
}

// Which copy a load takes, and what it says about a copy it had to pass over.
TEST_F(PrevStoreTest, FileAndRegistryMatrix) {
    enum class File { None, Valid100, Valid200, Version2, EmptySnap, NoAt, Corrupt, SecretInMember, Folder, Huge };
    enum class Reg { None, Valid100, Valid200, Dword, NotJson, BadUtf16 };
    struct Case {
        File file;
        Reg reg;
        const char* taken; // "file", "registry" or "none"
        std::vector<std::string> ignored;
    };
    // The newer at wins, 200 over 100. A copy that cannot be used is listed once under its source
    // and the other copy is taken. Reasons are matched by prefix, so "file: " only fixes the
    // source.
    const std::vector<Case> cases = {
        {File::None, Reg::None, "none", {}},
        {File::Valid100, Reg::None, "file", {}},
        {File::None, Reg::Valid200, "registry", {}},
        {File::Valid100, Reg::Valid200, "registry", {}},
        {File::Valid200, Reg::Valid100, "file", {}},
        {File::Valid100, Reg::Valid100, "file", {}}, // a tie keeps the file
        {File::Version2, Reg::Valid100, "registry", {"file: format version 2"}},
        {File::EmptySnap, Reg::Valid100, "registry", {"file: empty snapshot"}},
        {File::NoAt, Reg::None, "none", {"file: missing field `at` at /at in struct Prev"}},
        {File::Corrupt, Reg::Valid100, "registry", {"file: "}},
        {File::SecretInMember, Reg::Valid100, "registry", {"file: invalid type at /at in struct Prev"}},
        {File::Folder, Reg::Valid100, "registry", {"file: not a regular file"}},
        {File::Huge, Reg::Valid100, "registry", {"file: too large (104857600 bytes)"}},
        {File::Valid100, Reg::Dword, "file", {"registry: value of type 4, not text"}},
        {File::Valid100, Reg::NotJson, "file", {"registry: "}},
        {File::Valid100, Reg::BadUtf16, "file", {"registry: "}},
    };
    // Placed in broken copies so the test can check that no reason repeats what it failed to
    // parse.
    const std::string secret = "SECRET-0123456789abcdef";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        test::TempDir case_dir;
        // Fresh folders and config home per case, so no copy survives into the next case.
        test::ScopedEnv case_config("XDG_CONFIG_HOME", (case_dir / "config").c_str());
        const PrevStore s = prev_store_new(case_dir / "data");
        std::string file_bytes;
        switch (c.file) {
        case File::None: break;
        case File::Valid100: file_bytes = copy_text(100, kFileHash); break;
        case File::Valid200: file_bytes = copy_text(200, kFileHash); break;
        case File::Version2: file_bytes = fmt::format(R"({{"v":2,"at":900,"snap":{{"cpu":"{}"}}}})", kFileHash); break;
        case File::EmptySnap: file_bytes = R"({"v":1,"at":900,"snap":{}})"; break;
        case File::NoAt: file_bytes = fmt::format(R"({{"v":1,"snap":{{"cpu":"{}"}}}})", kFileHash); break;
        // The text stops right after the secret, so the parse fails at it.
        case File::Corrupt: file_bytes = "{\"v\":1,\"at\":" + secret; break;
        // at holds a string; the reason may give only the type and the path.
        case File::SecretInMember: file_bytes = R"({"v":1,"at":")" + secret + R"(","snap":{"a":"b"}})"; break;
        case File::Folder: fs::create_directories(s.path / "inside"); break;
        case File::Huge: {
            // Sparse: no 100 MB are written.
            fs::create_directories(s.path.parent_path());
            const int fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            // 100 << 20 is 104857600, the size in the expected reason; ftruncate extends the file
            // without writing its bytes.
            ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
            ::close(fd);
            break;
        }
        }
        // Folder and Huge leave file_bytes empty, so only text cases are written here and checked
        // for being left unchanged below.
        if (!file_bytes.empty()) test::write_text(s.path, file_bytes);
        switch (c.reg) {
        case Reg::None: break;
        case Reg::Valid100: plant_registry(platform::registry_text(copy_text(100, kRegistryHash))); break;
        case Reg::Valid200: plant_registry(platform::registry_text(copy_text(200, kRegistryHash))); break;
        // A value that is not text; the reason reports its numeric type.
        case Reg::Dword: plant_registry(RegistryValue{RegistryType::dword, std::string("\x01\0\0\0", 4)}); break;
        case Reg::NotJson: plant_registry(platform::registry_text("not json")); break;
        case Reg::BadUtf16: {
            // The copy's text with a lone surrogate for its first quote.
            std::string bytes = platform::registry_text(copy_text(100, kRegistryHash)).data;
            // Indices 2 and 3 hold the second UTF-16 unit, the quote after the opening brace.
            bytes[2] = '\x00';
            bytes[3] = '\xd8';
            plant_registry(RegistryValue{RegistryType::sz, bytes});
            break;
        }
        }

        const LoadedPrev loaded = load_prev_noting(s);
        // kFileHash only ever goes into the file, so the cpu hash tells the two copies apart.
        const std::string taken = !loaded.prev                               ? "none"
                                  : loaded.prev->snap.at("cpu") == kFileHash ? "file"
                                                                             : "registry";
        EXPECT_EQ(taken, c.taken);
        // load_prev must return exactly what load_prev_noting chose.
        EXPECT_EQ(load_prev(s), loaded.prev);
        ASSERT_EQ(loaded.ignored.size(), c.ignored.size()) << fmt::format("{}", fmt::join(loaded.ignored, " | "));
        for (std::size_t i = 0; i < c.ignored.size(); ++i) {
            EXPECT_TRUE(loaded.ignored[i].starts_with(c.ignored[i])) << loaded.ignored[i];
            EXPECT_EQ(loaded.ignored[i].find(secret), std::string::npos) << loaded.ignored[i];
        }
        // Loading changes nothing it read.
        if (!file_bytes.empty()) {
            EXPECT_EQ(test::read_text(s.path), file_bytes);
        }
        ++n;
    }
}

TEST_F(PrevStoreTest, SaveCreatesTheFolderAndWritesTheSameCompactTextTwice) {
    const Prev prev{.v = 1, .at = 1700000000, .snap = {{"gpu", json::Value{kFileHash}}, {"cpu", kFileHash}}};
    EXPECT_TRUE(save_prev(store(), prev).empty());
    const std::string text = test::read_text(file());
    // json::Value{kFileHash} is written as a one-element array, and snap keys come out sorted even
    // though gpu was given first.
    EXPECT_EQ(text, fmt::format(R"({{"v":1,"at":1700000000,"snap":{{"cpu":"{0}","gpu":["{0}"]}}}})", kFileHash));
    EXPECT_EQ(registry_text(), text);
    auto raw = platform::registry_read(platform::RegistryHive::CurrentUser, kPrevRegistryKey, kPrevRegistryValue);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, RegistryType::sz);
    EXPECT_EQ(raw->data, platform::registry_text(text).data); // UTF-16 with its terminating NUL
    EXPECT_EQ(load_prev(store()), prev);
}

TEST_F(PrevStoreTest, AFolderInTheFilesPlaceStillLetsTheRegistryCopyBeWritten) {
    // The child lets the test check that the folder and its contents survive the failed write.
    fs::create_directories(file() / "kept");
    const Prev prev{.v = 1, .at = 5, .snap = {{"cpu", kFileHash}}};
    const auto errors = save_prev(store(), prev);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("file: ")) << errors[0];
    EXPECT_TRUE(fs::is_directory(file() / "kept"));
    // The registry copy holds write_prev's text, and a load falls back to it.
    EXPECT_EQ(registry_text(), write_prev(prev));
    EXPECT_EQ(load_prev(store()), prev);
}

TEST_F(PrevStoreTest, WithoutTheRegistryOnlyTheFileIsWritten) {
    PrevStore s = store();
    s.use_registry = false;
    const Prev prev{.v = 1, .at = 5, .snap = {{"cpu", kFileHash}}};
    EXPECT_TRUE(save_prev(s, prev).empty());
    EXPECT_EQ(test::read_text(file()), write_prev(prev));
    EXPECT_FALSE(fs::exists(registry_file()));
    EXPECT_EQ(load_prev(s), prev);
}

TEST_F(PrevStoreTest, TextThatCannotBeEncodedWritesNothing) {
    // The key holds a byte that is not valid UTF-8, so the save stops with one encode error before
    // either copy is written.
    const Prev prev{.v = 1, .at = 5, .snap = {{"bad\xff", kFileHash}}};
    const auto errors = save_prev(store(), prev);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("encode: ")) << errors[0];
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(registry_file()));
}

// Saves share one temporary file; overlapping ones must neither fail nor
// leave a broken copy.
TEST_F(PrevStoreTest, OverlappingSavesAreSerialised) {
    // Six threads each save 15 times, every time through a new store on the same paths.
    std::vector<std::thread> savers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t)
        savers.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const Prev prev{.v = 1,
                                .at = static_cast<std::uint64_t>(t * 100 + i),
                                .snap = {{"cpu", std::string(32, static_cast<char>('a' + t))}}};
                if (!save_prev(store(), prev).empty()) ++failures;
            }
        });
    for (auto& s : savers)
        s.join();
    EXPECT_EQ(failures.load(), 0);
    // Which thread's copy remains varies, so only agreement between the copies and readability are
    // checked.
    EXPECT_EQ(test::read_text(file()), registry_text()); // the last save wrote both
    EXPECT_TRUE(load_prev(store()));
}

TEST_F(PrevStoreTest, TheRunKeepsItsFirstStore) {
    DeviceFingerprint device;
    // No store until one is set; after that the first setting stays and later ones are ignored.
    EXPECT_FALSE(device.prev_store());
    device.set_prev_store(prev_store_new("/first"));
    device.set_prev_store(prev_store_new("/second"));
    ASSERT_TRUE(device.prev_store());
    EXPECT_EQ(device.prev_store()->path, fs::path("/first/fp-prev.json"));
}

} // namespace
} // namespace bm
