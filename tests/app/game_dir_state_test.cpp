// The game-folder state services over real folders under injected search roots.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "app_state.hpp"
#include "folders/discovery.hpp"
#include "folders/install.hpp"
#include "platform/fs.hpp"
#include "server/api.hpp"
#include "services/settings.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using bm::app::AppState;

// Fixture giving each test a fresh temp tree with two search-root folders, a HOME and a settings
// path inside it, plus helpers to build fake game folders and read the game state under its lock.
class GameDirState : public ::testing::Test {
  protected:
    bm::test::TempDir tmp;
    AppState state;
    // Declared after tmp on purpose: member initializers run in declaration order, so tmp already
    // exists when these paths are built from it.
    fs::path root_a = tmp / "a";
    fs::path root_b = tmp / "b";

    void SetUp() override {
        fs::create_directories(root_a);
        fs::create_directories(root_b);
        // Only root_a is searched by default; a test that needs both roots calls roots again.
        roots({root_a});
        ::setenv("HOME", (tmp / "home").c_str(), 1);
        ::setenv("QUILLANE_TESTS_ALLOW_TEMP", "1", 1);
        state.settings_path = tmp / "data" / "settings.json";
    }
    // Joins the roots with ':' into the search-roots variable, e.g. {a, b} gives "a:b"; the first
    // root gets no leading colon because joined is still empty.
    void roots(const std::vector<fs::path>& rs) {
        std::string joined;
        for (const auto& r : rs)
            joined += (joined.empty() ? "" : ":") + r.string();
        ::setenv("QUILLANE_TESTS_SEARCH_ROOTS", joined.c_str(), 1);
    }
    // Builds a game folder that discovery accepts: the client executable (two bytes of content),
    // optionally the managed marker, and optionally a verify cache carrying a release. The paths
    // are written relative to tmp, so dir must lie under tmp.
    fs::path game(const fs::path& dir, bool managed, std::optional<std::string> release = {}) {
        const auto rel = fs::relative(dir, tmp.path()).string();
        tmp.write(rel + "/MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe", "MZ");
        if (managed) tmp.write(rel + "/.quillane-managed", "{}");
        if (release) tmp.write(rel + "/.quillane/verify-cache.json", R"({"files":{},"release":")" + *release + "\"}");
        return dir;
    }
    void save(bm::Settings s) { ASSERT_TRUE(bm::save_settings(s, state.settings_path)); }
    // Copies the state while holding game_mutex, so the assertions compare a stable copy rather
    // than fields a refresh could change.
    bm::app::GameDirState snapshot() {
        std::lock_guard lock(state.game_mutex);
        return state.game;
    }
};

// A saved folder without the managed marker is not adopted: it becomes the source of a copy offer,
// with a target computed from the one search root.
TEST_F(GameDirState, SavedUnmanagedGameBecomesACopyOffer) {
    const auto saved = game(tmp / "elsewhere" / "Calderine", false);
    save({.game_dir = saved});
    bm::app::refresh_game_dir_state(state);
    const auto g = snapshot();
    EXPECT_FALSE(g.dir);
    EXPECT_EQ(g.source, bm::app::GameDirSource::None);
    EXPECT_EQ(g.copy_from, saved);
    EXPECT_EQ(g.copy_to, bm::default_copy_target(saved, {root_a}));
    EXPECT_EQ(bm::load_settings(state.settings_path).game_dir, saved) << "a refresh writes nothing";
    EXPECT_EQ(bm::app::managed_game_dir(state).error(), "NO_GAME_DIR");
    EXPECT_EQ(bm::app::current_copy_source(state).value(), saved);
}

// The configured managed_dir is adopted even though the folder had no marker, and adoption writes
// the marker. The release "r7" from its verify cache reaches the request headers.
TEST_F(GameDirState, ConfiguredManagedDirIsAdopted) {
    const auto managed = game(tmp / "cfg" / "Calderine", false, "r7");
    state.config.managed_dir = managed;
    bm::app::refresh_game_dir_state(state);
    const auto g = snapshot();
    EXPECT_EQ(g.dir, managed);
    EXPECT_EQ(g.source, bm::app::GameDirSource::Saved);
    EXPECT_TRUE(fs::exists(managed / ".quillane-managed"));
    EXPECT_EQ(bm::game_headers().release, "r7");
    EXPECT_EQ(bm::app::managed_game_dir(state).value(), managed);
}

// root_b's game is made first, yet root_a's wins because it comes first in the search-root order,
// not because it was created first.
TEST_F(GameDirState, FirstManagedInstallationInDiscoveryOrderWins) {
    roots({root_a, root_b});
    game(root_b / "Calderine", true);
    const auto first = game(root_a / "Calderine", true);
    bm::app::refresh_game_dir_state(state);
    EXPECT_EQ(snapshot().dir, first);
    EXPECT_TRUE(snapshot().candidates.empty());
}

TEST_F(GameDirState, InstallationFields) {
    const auto unfinished = tmp / "inst" / "Games" / "Calderine-CN";
    // A copying note of kind install marks an install that has not finished, so that folder is
    // both the one in progress and the suggested target.
    tmp.write("inst/Games/Calderine-CN/.quillane-copying", R"({"kind":"install","started_at":1})");
    save({.install_dir = unfinished});
    bm::app::refresh_game_dir_state(state);
    EXPECT_EQ(snapshot().installing, unfinished);
    EXPECT_EQ(snapshot().install_to, unfinished);
    EXPECT_EQ(bm::app::current_install_target(state).value().path(), unfinished);

    // Finished since: the suggestion moves to the search root.
    fs::remove(unfinished / ".quillane-copying");
    // The folder now holds a finished managed game, so it is no longer an install in progress.
    game(unfinished, true);
    bm::app::refresh_game_dir_state(state);
    EXPECT_FALSE(snapshot().installing);
    EXPECT_EQ(snapshot().install_to, bm::install_dir_for(root_a));

    // No search root at all: under the home folder.
    roots({tmp / "missing"});
    bm::app::refresh_game_dir_state(state);
    // The search root does not exist, so the suggested install folder is derived from HOME, which
    // SetUp pointed at tmp/home.
    EXPECT_EQ(snapshot().install_to, bm::install_dir_for(tmp / "home"));
}

// A save that fails leaves the state as it was; a save that succeeds adopts the folder, clears the
// copy offer and the saved install_dir, and keeps the candidates and settings_dismissed.
TEST_F(GameDirState, SetGameDirSavesFirstAndChangesNothingWhenSavingFails) {
    const auto dir = game(root_a / "Calderine", true, "rel-2");
    {
        std::lock_guard lock(state.game_mutex);
        state.game.copy_from = "/somewhere";
        state.game.candidates = {"/c1"};
    }
    // Fails only the rename onto settings.json, with EROFS, so any other file operation still
    // succeeds.
    bm::test::FsFaults faults([](bm::platform::FsOp op, const fs::path& p) {
        return op == bm::platform::FsOp::Rename && p.filename() == "settings.json" ? EROFS : 0;
    });
    const auto refused = bm::app::set_game_dir(state, dir);
    // Cleared before the asserts so the later save_settings and set_game_dir calls run without the
    // fault.
    faults.clear();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("io: ")) << refused.error();
    EXPECT_FALSE(snapshot().dir);
    EXPECT_EQ(snapshot().copy_from, fs::path("/somewhere"));

    save({.install_dir = tmp / "x", .settings_dismissed = "tok"});
    ASSERT_TRUE(bm::app::set_game_dir(state, dir));
    const auto g = snapshot();
    EXPECT_EQ(g.dir, dir);
    EXPECT_EQ(g.source, bm::app::GameDirSource::Saved);
    EXPECT_FALSE(g.copy_from);
    EXPECT_EQ(g.candidates, std::vector<fs::path>{"/c1"});
    const auto s = bm::load_settings(state.settings_path);
    EXPECT_EQ(s.game_dir, dir);
    EXPECT_FALSE(s.install_dir);
    EXPECT_EQ(s.settings_dismissed, "tok");
    EXPECT_EQ(bm::game_headers().release, "rel-2");
}

// check_game_dir_choice turns a foreign folder into a copy offer and adopts a managed one.
TEST_F(GameDirState, ChoiceOfAFolderAndAMarkerDeletedByHand) {
    const auto foreign = game(tmp / "picked" / "Calderine", false);
    ASSERT_TRUE(bm::app::check_game_dir_choice(state, foreign));
    EXPECT_EQ(snapshot().copy_from, foreign);
    EXPECT_EQ(snapshot().copy_to, bm::default_copy_target(foreign, {root_a}));
    EXPECT_FALSE(snapshot().dir);

    const auto managed = game(root_a / "Calderine", true);
    ASSERT_TRUE(bm::app::check_game_dir_choice(state, managed));
    EXPECT_EQ(snapshot().dir, managed);
    EXPECT_FALSE(snapshot().copy_from);
    EXPECT_EQ(bm::app::managed_game_dir(state).value(), managed);

    // With the marker gone, managed_game_dir checks the disk again and refuses the folder, while
    // the snapshot for the page still holds the adopted path.
    fs::remove(managed / ".quillane-managed");
    EXPECT_EQ(bm::app::managed_game_dir(state).error(), "NO_GAME_DIR");
    EXPECT_EQ(bm::app::game_dir_snapshot(state).dir, managed.string()) << "the page still shows it";
}

} // namespace
