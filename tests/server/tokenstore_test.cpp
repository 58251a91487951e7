/*
 * Tests the token store interface and the one-time kook-only migration, which clears any stored
 * token and then writes a marker file so later starts skip the step. A scripted store forces each
 * clear outcome, showing which warnings are returned and that the marker is written only when the
 * token is really gone. Further tests cover a folder at the marker path, a failed marker write
 * that a later start repairs, and the in-memory store. A helper tool runs against a real Secret
 * Service in a private D-Bus session, or falls back to memory when none is reachable.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/fs.hpp"
#include "server/tokenstore.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using bm::MarkerFile;
using bm::MemoryTokenStore;
using bm::TextStatus;
using bm::TokenStore;
using bm::test::TempDir;

// A store whose clear can be made to fail, throw, or report success while
// keeping the token: faults the credential store can show but not on demand.
class ScriptedStore final : public TokenStore {
  public:
    // KeepsToken reports success without removing the token, so the migration must check with get
    // afterwards rather than trust the status.
    enum class Clear { Works, Fails, Throws, KeepsToken };
    explicit ScriptedStore(Clear mode, std::optional<std::string> token = {}) : token_(std::move(token)), mode_(mode) {}
    std::optional<std::string> get() override { return token_; }
    TextStatus set(std::string_view t) override {
        token_ = std::string(t);
        return {};
    }
    TextStatus clear() override {
        switch (mode_) {
        case Clear::Works: token_.reset(); return {};
        case Clear::Fails: return std::unexpected(std::string("access denied"));
        case Clear::Throws: throw std::runtime_error("boom");
        case Clear::KeepsToken: return {};
        }
        return {};
    }
    std::optional<std::string> token_;

  private:
    Clear mode_;
};

// One row holds what the store does on clear, whether a token was stored beforehand, the exact
// warnings expected, and whether the marker should exist afterwards.
struct MigrationCase {
    const char* name;
    ScriptedStore::Clear clear;
    bool had_token;
    std::vector<std::string> warnings;
    bool marker_written;
};

TEST(KookOnlyMigration, FirstRunCasesByStoreBehaviour) {
    // A failing clear yields its message after "clear token:", and a thrown exception becomes
    // "panicked". A token still present after clear adds its own warning. Any warning leaves the
    // marker unwritten.
    const MigrationCase cases[] = {
        {"nothing stored", ScriptedStore::Clear::Works, false, {}, true},
        {"old token removed", ScriptedStore::Clear::Works, true, {}, true},
        {"clear fails", ScriptedStore::Clear::Fails, false, {"clear token: access denied"}, false},
        {"clear fails, token kept",
         ScriptedStore::Clear::Fails,
         true,
         {"clear token: access denied", "token still present after clear"},
         false},
        {"clear throws", ScriptedStore::Clear::Throws, false, {"clear token: panicked"}, false},
        {"token survives clear", ScriptedStore::Clear::KeepsToken, true, {"token still present after clear"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The marker sits in a data subfolder that does not exist yet, so writing it must create
        // the folder.
        const MarkerFile marker{dir / "data" / "kook-only-v1"};
        ScriptedStore store(c.clear, c.had_token ? std::optional<std::string>("old") : std::nullopt);
        EXPECT_EQ(bm::kook_only_migration(store, marker), c.warnings);
        EXPECT_EQ(fs::exists(marker.path), c.marker_written);
        if (c.marker_written) {
            // The marker holds "1\n" and is written through a .tmp sibling, which must not remain
            // afterwards.
            EXPECT_EQ(bm::test::read_text(marker.path), "1\n");
            EXPECT_FALSE(fs::exists(dir / "data" / "kook-only-v1.tmp"));
            EXPECT_FALSE(store.get().has_value());
        }
    }
}

TEST(KookOnlyMigration, SecondStartLeavesTheNewTokenAlone) {
    TempDir dir;
    const MarkerFile marker{dir / "kook-only-v1"};
    MemoryTokenStore store;
    // The first run on an empty store writes the marker. The token set afterwards stands for a
    // fresh login, and the second run must leave it alone because the marker exists.
    ASSERT_TRUE(bm::kook_only_migration(store, marker).empty());
    ASSERT_TRUE(store.set("fresh-login").has_value());
    EXPECT_TRUE(bm::kook_only_migration(store, marker).empty());
    EXPECT_EQ(store.get(), "fresh-login");
}

TEST(KookOnlyMigration, AFolderNamedLikeTheMarkerCountsAsDone) {
    TempDir dir;
    // Only the existence of the path is checked, so a folder there ends the migration before clear
    // is called. The failing store, which would otherwise produce a warning, keeps its token.
    fs::create_directory(dir / "kook-only-v1");
    ScriptedStore store(ScriptedStore::Clear::Fails, "kept");
    EXPECT_TRUE(bm::kook_only_migration(store, MarkerFile{dir / "kook-only-v1"}).empty());
    EXPECT_EQ(store.get(), "kept");
}

TEST(KookOnlyMigration, UnwritableMarkerWarnsAndTheNextStartFinishes) {
    TempDir dir;
    const MarkerFile marker{dir / "kook-only-v1"};
    MemoryTokenStore store;
    ASSERT_TRUE(store.set("old").has_value());
    // Only writes to the temporary marker fail with ENOSPC, so clearing the token still works.
    bm::test::FsFaults faults([](bm::platform::FsOp op, const fs::path& p) {
        return op == bm::platform::FsOp::Write && p.filename() == "kook-only-v1.tmp" ? ENOSPC : 0;
    });
    const auto warnings = bm::kook_only_migration(store, marker);
    ASSERT_EQ(warnings.size(), 1u);
    // The warning starts with its prefix followed by the system's text for ENOSPC.
    EXPECT_TRUE(warnings[0].starts_with("write marker: No space left on device")) << warnings[0];
    EXPECT_FALSE(marker.exists());
    EXPECT_FALSE(store.get().has_value()) << "the token is removed before the marker is written";

    faults.clear();
    // With the fault removed, the next run finds no token, clears nothing and writes the marker
    // without warnings.
    EXPECT_TRUE(bm::kook_only_migration(store, marker).empty());
    EXPECT_TRUE(marker.exists());
}

TEST(MemoryTokenStore, SetGetClear) {
    MemoryTokenStore store;
    // Clearing an empty store succeeds, and a later set replaces the earlier token.
    EXPECT_TRUE(store.clear().has_value()) << "clearing nothing succeeds";
    EXPECT_FALSE(store.get().has_value());
    ASSERT_TRUE(store.set("a").has_value());
    ASSERT_TRUE(store.set("b").has_value());
    EXPECT_EQ(store.get(), "b");
    ASSERT_TRUE(store.clear().has_value());
    EXPECT_FALSE(store.get().has_value());
}

// ---- the real Secret Service, in a private D-Bus session ---------------------

std::string run(const std::string& cmd) {
    // Runs a shell command and returns all of its standard output; if popen fails, the result is
    // empty, and the exit status is ignored.
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    return out;
}

// command -v prints the program's path only when it is found, so any output means the program is
// present.
bool have(const char* program) { return run(std::string("command -v ") + program + " 2>/dev/null").size() > 0; }

// A helper program built with the tests. It takes a subcommand such as kind, get, set, clear or
// bounded-set and prints the result.
const std::string kTool = BM_TEST_BINARY_DIR "/tests/secret_entry_tool";

TEST(CredentialTokenStore, WithoutASecretServiceTheRunUsesMemory) {
    TempDir home;
    // The display variables are removed and the session bus address points at a socket that does
    // not exist, so no Secret Service can be reached and the tool is expected to pick the memory
    // store.
    const std::string out =
        run("env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string() +
            " HOME=" + home.path().string() + " timeout 20 " + kTool + " kind");
    EXPECT_EQ(out, "memory\n");
}

TEST(CredentialTokenStore, RoundTripThroughAKeyringWithNothingInTheClear) {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon")) GTEST_SKIP() << "no dbus-run-session/keyring";
    TempDir home;
    // A distinctive token, so the later scan of the keyring files cannot match by chance.
    const std::string token = "tok-5f1c9e0a-unique-in-this-test";
    // The script polls up to 200 times, 50 ms apart, for the secrets name to gain an owner on the
    // bus. It then runs the tool's steps in turn: clear an empty keyring, get, set, get,
    // overwrite, get, clear, get.
    const std::string t = kTool;
    // The keyring runs in the foreground as a child of this script and is
    // stopped with it: a daemonised one would outlive the test's bus.
    const std::string script =
        "echo -n pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & k=$!; "
        "for i in $(seq 200); do dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break; "
        "sleep 0.05; done; " +
        t + " kind; " + t + " clear; " + t + " get; " + t + " set " + token + "; " + t + " get; " + t +
        " set second; " + t + " get; " + t + " clear; " + t + " get; kill $k; wait $k";
    // HOME and both XDG variables point into the temporary folder so the keyring's files land
    // where the scan below reaches them, and timeout bounds the whole session at 60 s.
    const std::string h = home.path().string();
    const std::string out =
        run("env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + h + " XDG_DATA_HOME=" + h + "/share XDG_RUNTIME_DIR=" + h +
            " timeout 60 dbus-run-session -- sh -c '" + script + "' 2>/dev/null");
    // The credential store is chosen, get prints none when nothing is stored, and the second set
    // replaces the first.
    EXPECT_EQ(out, "credential\nok\nnone\nok\ntoken=" + token + "\nok\ntoken=second\nok\nnone\n");

    // The keyring files hold the token encrypted only.
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
        // No regular file under the home, keyring data included, may contain the token as plain
        // text.
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(bm::test::read_text(e.path()).find(token), std::string::npos) << e.path();
    }
}

// A keyring without a default collection answers a set with a "choose a
// password" window (shown on the test's display) that nobody answers: the
// bound cuts the call short, which dismisses the window. The caller's main
// loop (the launcher's window) must never be handed the dismissal's reply:
// when the prompt is already gone, that reply finishes the call there, on a
// second thread beside the call's own, which then frees what it still uses.
TEST(CredentialTokenStore, ACallCutShortLeavesNothingForTheCallersMainLoop) {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon")) GTEST_SKIP() << "no dbus-run-session/keyring";
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "the keyring's prompt needs a display";
    TempDir home;
    const std::string h = home.path().string();
    const std::string out = run("env HOME=" + h + " XDG_DATA_HOME=" + h + "/share XDG_RUNTIME_DIR=" + h +
                                " timeout 60 dbus-run-session -- " + kTool + " bounded-set 3000 2>/dev/null");
    // The tool reports the timeout and then counts what is still pending on the main context,
    // which must be zero.
    EXPECT_EQ(out, "error: secret service did not answer within 3000 ms\nleft on the main context: 0\n");
}

} // namespace
