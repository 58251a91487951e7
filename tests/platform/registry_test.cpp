/*
 * Checks the registry emulation. It keeps the current user's values in a JSON store under
 * XDG_CONFIG_HOME and reads the machine hive from a store named by BM_MACHINE_REGISTRY. Each test
 * gets its own config folder through UserHive, writes with registry_write and reads back with
 * registry_read, then checks types, raw bytes, file modes and error codes. Text values are stored
 * as little-endian UTF-16 with a terminating NUL; registry_text encodes them and
 * registry_text_utf8 decodes them. An unreadable store is moved aside on the next write, and
 * writes go through a temporary name and a rename.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/fs.hpp"
#include "support/fake_registry.hpp"
#include "support/fs_faults.hpp"
#include "support/http_server.hpp" // kLoadedDeadline
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = bm::platform;
using platform::RegistryHive;
using platform::RegistryType;
using platform::RegistryValue;

namespace {

constexpr const char* kKey = "Software\\cn.brightmere.launcher";

// A user hive of its own under the test's folder.
struct UserHive {
    bm::test::TempDir dir;
    // Declared after dir because members are built in declaration order and this one reads dir's
    // path.
    bm::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
    fs::path store() const { return dir.path() / "config" / "cn.brightmere.launcher" / "registry.json"; }
};

// Keeps the setuid, setgid and sticky bits too, so an expected 0700 or 0600 also proves none of
// them is set.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Packs x low byte first: dword(0x01020304) gives the bytes 04 03 02 01.
std::string dword(std::uint32_t x) {
    return {static_cast<char>(x & 0xFF), static_cast<char>(x >> 8 & 0xFF), static_cast<char>(x >> 16 & 0xFF),
            static_cast<char>(x >> 24)};
}

} // namespace

TEST(Registry, UserValuesRoundTripInAPrivateStoreOutsideTheDataFolder) {
    UserHive hive;
    // The text mixes JSON punctuation, two- and three-byte UTF-8 and an emoji outside the BMP,
    // which needs a surrogate pair in UTF-16.
    const RegistryValue text = platform::registry_text("{\"v\":1} ü€😀");
    const RegistryValue number{RegistryType::dword, dword(0x01020304)};
    const RegistryValue bytes{RegistryType::binary, std::string("\0\xff\x01", 3)};
    ASSERT_TRUE(platform::registry_write(kKey, "fp_prev", text));
    ASSERT_TRUE(platform::registry_write(kKey, "count", number));
    // A second key goes into the same store file as kKey.
    ASSERT_TRUE(platform::registry_write("Software\\Other", "blob", bytes));

    EXPECT_EQ(mode_of(hive.store().parent_path()), 0700u);
    EXPECT_EQ(mode_of(hive.store()), 0600u);

    // Names match ignoring ASCII case, as Windows matches them.
    auto got = platform::registry_read(RegistryHive::CurrentUser, "SOFTWARE\\CN.Brightmere.Launcher", "FP_PREV");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->type, RegistryType::sz);
    EXPECT_EQ(got->data, text.data);
    EXPECT_EQ(platform::registry_text_utf8(got->data), "{\"v\":1} ü€😀");
    auto n = platform::registry_read(RegistryHive::CurrentUser, kKey, "count");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->type, RegistryType::dword);
    EXPECT_EQ(n->data, number.data);
    auto b = platform::registry_read(RegistryHive::CurrentUser, "Software\\Other", "blob");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data, bytes.data);

    // A second write replaces the value and keeps the others.
    ASSERT_TRUE(platform::registry_write(kKey, "Fp_Prev", platform::registry_text("new")));
    EXPECT_EQ(platform::registry_text_utf8(platform::registry_read(RegistryHive::CurrentUser, kKey, "fp_prev")->data),
              "new");
    EXPECT_TRUE(platform::registry_read(RegistryHive::CurrentUser, kKey, "count"));
}

TEST(Registry, MissingStoreKeyOrValueIsFileNotFound) {
    UserHive hive;
    auto missing = [](RegistryHive h, const char* key, const char* name) {
        auto r = platform::registry_read(h, key, name);
        EXPECT_FALSE(r);
        // Returns the error code, or 0 when the read unexpectedly succeeds, so that the EXPECT_EQ
        // below fails too.
        return r ? 0u : r.error().code;
    };
    EXPECT_EQ(missing(RegistryHive::CurrentUser, kKey, "fp_prev"), 2u); // no store yet
    ASSERT_TRUE(platform::registry_write(kKey, "other", platform::registry_text("x")));
    // The store now exists with the key but without this value; the next line has neither key nor
    // value, and both cases still report 2.
    EXPECT_EQ(missing(RegistryHive::CurrentUser, kKey, "fp_prev"), 2u);
    EXPECT_EQ(missing(RegistryHive::CurrentUser, "Software\\Nobody", "fp_prev"), 2u);
    // No machine registry here unless a test names one.
    bm::test::ScopedEnv none("BM_MACHINE_REGISTRY", nullptr);
    EXPECT_EQ(missing(RegistryHive::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName"), 2u);
}

TEST(Registry, MachineHiveReadsThePlantedStoreAndReturnsValuesAsStored) {
    bm::test::TempDir t;
    const std::string lone_surrogate("\x00\xd8\x41\x00", 4); // U+D800 then 'A'
    // The store is written straight to a file and named through BM_MACHINE_REGISTRY; this test
    // only reads the machine hive.
    const fs::path store = bm::test::write_registry_store(
        t / "machine.json",
        {
            {"HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName", platform::registry_text("Model 7080 ")},
            {"SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", {RegistryType::dword, dword(7)}},
            {"SOFTWARE\\Broken", "Text", {RegistryType::sz, lone_surrogate}},
        });
    bm::test::ScopedEnv machine("BM_MACHINE_REGISTRY", store.c_str());

    auto product =
        platform::registry_read(RegistryHive::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName");
    ASSERT_TRUE(product);
    // The trailing space survives, because values come back as stored and are not trimmed.
    EXPECT_EQ(platform::registry_text_utf8(product->data), "Model 7080 ");
    // A value of the wrong type comes back with its type, for the caller to refuse.
    auto guid = platform::registry_read(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    ASSERT_TRUE(guid);
    EXPECT_EQ(guid->type, RegistryType::dword);
    // Broken UTF-16 comes back byte for byte; only decoding replaces it.
    auto broken = platform::registry_read(RegistryHive::LocalMachine, "SOFTWARE\\Broken", "Text");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->data, lone_surrogate);
    // Decoding turns the lone high surrogate into the three UTF-8 bytes of the replacement
    // character and keeps the 'A' that follows.
    EXPECT_EQ(platform::registry_text_utf8(broken->data), "\xEF\xBF\xBD"
                                                          "A");
}

TEST(Registry, TextDecodingTable) {
    struct Case {
        std::string bytes;
        std::string utf8;
    };
    // Bytes are read as little-endian pairs. Every trailing NUL unit is dropped while inner ones
    // are kept, and an unpaired surrogate or an odd final byte becomes U+FFFD.
    const std::vector<Case> cases = {
        {std::string(), ""},
        {std::string("A\0\0\0", 4), "A"},                                // terminating NUL dropped
        {std::string("A\0\0\0\0\0", 6), "A"},                            // every trailing NUL
        {std::string("A\0\0\0B\0\0\0\0\0", 10), std::string("A\0B", 3)}, // REG_MULTI_SZ keeps its inner NUL
        {std::string("=\xd8\x00\xde", 4), "😀"},                          // surrogate pair
        {std::string("\x00\xdc", 2), "\xEF\xBF\xBD"},                    // lone low surrogate
        {std::string("A\0B", 3), "A\xEF\xBF\xBD"},                       // odd last byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::registry_text_utf8(c.bytes), c.utf8);
    // Encoding adds one NUL unit: "A" becomes 'A',0 followed by 0,0.
    EXPECT_EQ(platform::registry_text("A").data, std::string("A\0\0\0", 4));
    EXPECT_EQ(platform::registry_text("\xff").data, std::string("\xfd\xff\0\0", 4)); // invalid UTF-8 -> U+FFFD
}

TEST(Registry, AnUnreadableStoreIsInvalidDataAndAWriteKeepsItAside) {
    UserHive hive;
    bm::test::write_text(hive.store(), "{\"Software\\\\Old\": {\"kept\": not json");
    auto r = platform::registry_read(RegistryHive::CurrentUser, kKey, "fp_prev");
    ASSERT_FALSE(r);
    // A store that does not parse fails the read with code 13, not with the code 2 that a missing
    // store gives.
    EXPECT_EQ(r.error().code, 13u);
    EXPECT_EQ(r.error().text, "The data is invalid.");

    ASSERT_TRUE(platform::registry_write(kKey, "fp_prev", platform::registry_text("x")));
    EXPECT_TRUE(platform::registry_read(RegistryHive::CurrentUser, kKey, "fp_prev"));
    // The write moved the unreadable file to registry.json.bad byte for byte and started a fresh
    // store holding the new value.
    EXPECT_EQ(bm::test::read_text(hive.store().parent_path() / "registry.json.bad"),
              "{\"Software\\\\Old\": {\"kept\": not json");

    // A folder in the store's place is unreadable the same way.
    UserHive other;
    fs::create_directories(other.store());
    auto folder = platform::registry_read(RegistryHive::CurrentUser, kKey, "fp_prev");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, 13u);
}

TEST(Registry, EveryUnreadableStoreIsKeptAsideUnderItsOwnName) {
    UserHive hive;
    const fs::path dir = hive.store().parent_path();
    const std::vector<std::string> broken = {"first broken", "second broken", "third broken"};
    // Each round plants a new broken file for the write to move aside. The suffixes count up,
    // .bad, .bad.2 and .bad.3, so no earlier copy is overwritten.
    for (const auto& text : broken) {
        bm::test::write_text(hive.store(), text);
        ASSERT_TRUE(platform::registry_write(kKey, "fp_prev", platform::registry_text(text)));
    }
    EXPECT_EQ(bm::test::read_text(dir / "registry.json.bad"), broken[0]);
    EXPECT_EQ(bm::test::read_text(dir / "registry.json.bad.2"), broken[1]);
    EXPECT_EQ(bm::test::read_text(dir / "registry.json.bad.3"), broken[2]);
    // The last write stored broken[2] as its value, so the fresh store holds that text.
    EXPECT_EQ(platform::registry_text_utf8(platform::registry_read(RegistryHive::CurrentUser, kKey, "fp_prev")->data),
              broken[2]);
}

TEST(Registry, OnlyASmallRegularFileIsReadAsTheStore) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool fifo = false;
    };
    // Even a link to a well-formed store is refused, as are a pipe, a link to an endless device
    // and a 5 MiB file (5u << 20 = 5,242,880 spaces inside braces).
    const std::vector<Case> cases = {
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
        {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a link to a valid store",
         [](const fs::path& p) {
             const fs::path real = p.parent_path() / "elsewhere.json";
             bm::test::write_registry_store(real, {{kKey, "fp_prev", platform::registry_text("linked")}});
             fs::create_symlink(real, p);
         }},
        {"a store of 5 MiB",
         [](const fs::path& p) { bm::test::write_text(p, "{" + std::string(5u << 20, ' ') + "}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserHive hive;
        fs::create_directories(hive.store().parent_path());
        c.plant(hive.store());
        // A read that blocks is released by a writer after the deadline, so
        // the case fails instead of hanging.
        auto read = std::async(std::launch::async,
                               [] { return platform::registry_read(RegistryHive::CurrentUser, kKey, "fp_prev"); });
        if (read.wait_for(bm::test::kLoadedDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "the read did not return";
            // A nonblocking open of a pipe's write end fails with ENXIO when no reader waits. It
            // therefore releases a blocked open or read and otherwise does nothing.
            if (c.fifo) ::close(::open(hive.store().c_str(), O_WRONLY | O_NONBLOCK));
        }
        const auto r = read.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, 13u) << r.error().text;

        // A write keeps the thing aside and goes on in a fresh store.
        ASSERT_TRUE(platform::registry_write(kKey, "fp_prev", platform::registry_text("fresh")));
        EXPECT_EQ(
            platform::registry_text_utf8(platform::registry_read(RegistryHive::CurrentUser, kKey, "fp_prev")->data),
            "fresh");
        // symlink_status checks the entry itself, so a link kept aside counts even when its target
        // is a device or another file.
        EXPECT_TRUE(fs::exists(fs::symlink_status(hive.store().parent_path() / "registry.json.bad")));
    }
}

TEST(Registry, WritesReplaceTheStoreAtomicallyAndNeverThroughALink) {
    UserHive hive;
    ASSERT_TRUE(platform::registry_write(kKey, "fp_prev", platform::registry_text("old")));
    const fs::path tmp = hive.store().parent_path() / "registry.json.tmp";
    const fs::path victim = hive.dir.write("victim.txt", "keep me");
    // A link planted at the temporary name points at a file outside the store folder.
    fs::create_symlink(victim, tmp);

    bm::test::FsFaults faults(
        [](platform::FsOp op, const fs::path&) { return op == platform::FsOp::Rename ? EIO : 0; });
    auto failed = platform::registry_write(kKey, "fp_prev", platform::registry_text("new"));
    faults.clear();
    ASSERT_FALSE(failed);
    // The failed rename is reported as code 1016, while the store keeps "old" and the link's
    // target keeps its text.
    EXPECT_EQ(failed.error().code, 1016u);
    EXPECT_EQ(platform::registry_text_utf8(platform::registry_read(RegistryHive::CurrentUser, kKey, "fp_prev")->data),
              "old");
    EXPECT_EQ(bm::test::read_text(victim), "keep me");

    // With the faults cleared the same write succeeds and the victim is still untouched, so the
    // link at the temporary name was replaced rather than written through.
    ASSERT_TRUE(platform::registry_write(kKey, "fp_prev", platform::registry_text("new")));
    EXPECT_EQ(platform::registry_text_utf8(platform::registry_read(RegistryHive::CurrentUser, kKey, "fp_prev")->data),
              "new");
    EXPECT_EQ(bm::test::read_text(victim), "keep me");
}

// Six threads each write 15 names under one key, 90 values in all. Every one must read back
// afterwards, so no write may drop a value that another thread saved at the same time.
TEST(Registry, ConcurrentWritersLoseNoValue) {
    UserHive hive;
    constexpr int kThreads = 6;
    constexpr int kWrites = 15;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kWrites; ++i)
                EXPECT_TRUE(platform::registry_write(kKey, "v" + std::to_string(t) + "_" + std::to_string(i),
                                                     platform::registry_text(std::to_string(i))));
        });
    for (auto& w : writers)
        w.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kWrites; ++i) {
            auto v = platform::registry_read(RegistryHive::CurrentUser, kKey,
                                             "v" + std::to_string(t) + "_" + std::to_string(i));
            ASSERT_TRUE(v) << t << "_" << i;
            EXPECT_EQ(platform::registry_text_utf8(v->data), std::to_string(i));
        }
}
