// The start-up hook against loopback servers, in a temp data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include <sys/stat.h>

#include "base/url.hpp"
#include "base/version.hpp"
#include "fingerprint/services.hpp"
#include "folders/markers.hpp"
#include "services/config.hpp"
#include "services/context.hpp"
#include "services/log.hpp"
#include "services/settings.hpp"
#include "startup.hpp"
#include "support/fs_faults.hpp"
#include "support/game_tree.hpp"
#include "support/http_server.hpp"
#include "support/log_lines.hpp"
#include "support/minisign_signer.hpp"
#include "support/outlives_background.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bm::app::AppState;
using bm::test::HttpServer;
using bm::test::wait_until;

// Log lines and the context name servers by host only, so expected values are built through the
// same url_host.
std::string host_of(const std::string& base) { return bm::url_host(base); }

// A server that answers the probe like the project's API.
void serve_api(HttpServer& srv) { srv.reply("/launcher/api/ping", 200, R"({"app":"quillane"})"); }

// The start leaves threads behind (probes the pick stopped waiting for, the
// endpoint refresh writing into `data`, the fingerprint's collection): the
// fixture outlives them.
class Startup : public bm::test::OutlivesBackground {
  protected:
    bm::test::TempDir tmp;
    // Handed to setup through the data_dir callback, so the data folder lies inside tmp.
    fs::path data = tmp / "data" / "cn.brightmere.launcher";
    // Signs the endpoint lists; options passes its public key unless with_key is false, and
    // without the key no signed list is used.
    bm::test::MinisignKey key;
    bm::LauncherConfig config;
    // Filled by register_state, so a test can check whether setup registered a state and whether
    // it is the one returned.
    std::shared_ptr<AppState> registered;
    // Shared with the probe threads: the pick returns while some still run.
    std::shared_ptr<std::atomic<int>> probes = std::make_shared<std::atomic<int>>(0);

    // Points the search roots at an empty folder and HOME into tmp, so discovery and the home
    // fallback never reach the real system.
    void SetUp() override {
        fs::create_directories(tmp / "roots");
        ::setenv("QUILLANE_TESTS_SEARCH_ROOTS", (tmp / "roots").c_str(), 1);
        ::setenv("HOME", (tmp / "home").c_str(), 1);
    }

    // Start-up options for these tests: the tmp data folder, a memory token store, a probe that
    // counts its calls and a 3 s pick budget.
    bm::app::StartupOptions options(bool with_key = true) {
        bm::app::StartupOptions o;
        o.data_dir = [this]() -> bm::Result<fs::path> { return data; };
        if (with_key) o.updater_key = key.public_key_setting();
        o.register_state = [this](std::shared_ptr<AppState> s) { registered = std::move(s); };
        o.open_token_store = [] { return std::make_shared<bm::MemoryTokenStore>(); };
        // Counts each probe, then does a real probe_server. The counter is captured by shared_ptr
        // because probe threads can still run after the pick returns.
        o.probe = [count = probes](const std::string& url) {
            ++*count;
            return bm::probe_server(url);
        };
        o.pick_budget = 3s;
        return o;
    }

    // Runs setup, reports the error text when it fails, and checks that the returned state is the
    // registered one.
    std::shared_ptr<AppState> run(const bm::app::StartupOptions& o) {
        auto r = bm::app::setup(config, o);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        if (!r) return nullptr;
        EXPECT_EQ(*r, registered);
        return *r;
    }

    // ordered_json keeps the keys in the order v, seq, servers, update, so the dumped text that
    // the key signs is fixed.
    std::string signed_list(std::uint64_t seq, const std::vector<std::string>& servers,
                            const std::vector<std::string>& update = {}) {
        nlohmann::ordered_json j{{"v", 1}, {"seq", seq}, {"servers", servers}, {"update", update}};
        return key.signed_list(j.dump());
    }
};

// The configured server is dead and the one in servers is live, so the first round picks the live
// one. The leftover report folder is deleted. No list is downloaded at start; the background
// refresh then asks the list URL and the chosen server, giving two refreshed lines.
TEST_F(Startup, FirstRoundChoosesAndTheRefreshGetsTheListUrlsAndTheChosenServer) {
    HttpServer live, lists;
    serve_api(live);
    lists.reply("/endpoints.json", 200, signed_list(1, {}));
    live.reply("/launcher/api/endpoints", 200, signed_list(1, {}));
    const std::string dead = bm::test::closed_port_base();
    // The trailing slash does not show in the logged host.
    config.server = dead + "/";
    config.servers = {live.base()};
    config.endpoint_lists = {lists.url("/endpoints.json")};
    // Comes after the chosen server's update template in update_endpoints.
    config.update_url = "https://cfg.example/update";
    fs::create_directories(data / "report-tmp" / "old");
    std::ofstream(data / "report-tmp" / "old" / "file.txt") << "left over";

    auto state = run(options());
    ASSERT_TRUE(state);

    // The start line names the configured server as it was before the pick, here the dead one.
    EXPECT_EQ(bm::test::logged_lines_with("start (instance").at(0),
              fmt::format("launcher {} start (instance {}), server {}", bm::kLauncherVersion,
                          bm::client_identity().instance, host_of(dead)));
    const auto choice = bm::test::logged_lines_with("endpoints: chose");
    ASSERT_EQ(choice.size(), 1u);
    // The candidates list the live server before the configured one, and "-" stands for the list
    // seq because no list took part in the choice.
    EXPECT_TRUE(choice[0].starts_with(fmt::format("endpoints: chose {} from [\"{}\", \"{}\"] (list seq -) in ",
                                                  host_of(live.base()), host_of(live.base()), host_of(dead))))
        << choice[0];
    const auto ctx = bm::context_snapshot().at("endpoints");
    EXPECT_EQ(ctx.at("candidates"), (nlohmann::json{host_of(live.base()), host_of(dead)}));
    EXPECT_EQ(ctx.at("chosen"), host_of(live.base()));
    EXPECT_TRUE(ctx.at("list_seq").is_null());
    EXPECT_TRUE(ctx.at("ms").is_number_unsigned());

    EXPECT_EQ(state->config.server, live.base());
    EXPECT_EQ(state->update_endpoints,
              (std::vector<std::string>{live.base() + "/launcher/api/update/{{target}}/{{arch}}/{{current_version}}",
                                        "https://cfg.example/update"}));
    EXPECT_EQ(state->settings_path, data / "settings.json");
    EXPECT_TRUE(state->stored_token_usable);
    // The kook-only migration marker holds "1\n" once the migration went through.
    EXPECT_EQ(bm::test::read_text(data / "kook-only-v1"), "1\n");
    EXPECT_FALSE(fs::exists(data / "report-tmp"));
    EXPECT_TRUE(fs::exists(data / "logs" / "launcher.log"));

    // No list download at start; the refresh asks the list URL, then the chosen server.
    ASSERT_TRUE(wait_until([&] { return bm::test::logged_lines_with("endpoints: refreshed list").size() == 2; }, 20s));
    EXPECT_EQ(lists.request_count("/endpoints.json"), 1u);
    EXPECT_EQ(live.request_count("/launcher/api/endpoints"), 1u);
    EXPECT_TRUE(bm::test::logged_lines_with("rejected").empty());
}

// The cached list (seq 5) names only a dead server, so the first round fails and the second walks
// the list URLs in order. The 404 is rejected, seq 4 is older than the cache and ignored, and seq
// 6 is accepted. The seq 7 list is never requested.
TEST_F(Startup, FallbackRoundUsesTheFirstAcceptedList) {
    HttpServer lists, fresh;
    serve_api(fresh);
    fresh.reply("/launcher/api/endpoints", 200, signed_list(6, {fresh.base()}));
    const std::string dead_cached = bm::test::closed_port_base();
    const std::string dead_config = bm::test::closed_port_base();
    lists.reply("/missing.json", 404, "no");
    lists.reply("/older.json", 200, signed_list(4, {fresh.base()}));
    lists.reply("/good.json", 200, signed_list(6, {fresh.base()}, {"https://list.example/u"}));
    lists.reply("/unused.json", 200, signed_list(7, {}));
    fs::create_directories(data);
    // The cache is written where endpoints_cache_path says, so the start reads it as its last
    // accepted list.
    std::ofstream(bm::endpoints_cache_path(data)) << signed_list(5, {dead_cached});
    config.server = dead_config;
    config.endpoint_lists = {lists.url("/missing.json"), lists.url("/older.json"), lists.url("/good.json"),
                             lists.url("/unused.json")};

    auto state = run(options());
    ASSERT_TRUE(state);

    const std::string lh = host_of(lists.base());
    EXPECT_EQ(bm::test::logged_lines_with("endpoints: list"),
              (std::vector<std::string>{"endpoints: list from " + lh + " rejected: network: status code 404",
                                        "endpoints: list from " + lh + " is older than cache, ignored",
                                        "endpoints: list seq 6 from " + lh}));
    EXPECT_EQ(lists.request_count("/unused.json"), 0u) << "the loop stops at the first accepted list";
    const auto choice = bm::test::logged_lines_with("endpoints: chose");
    ASSERT_EQ(choice.size(), 1u);
    // The accepted list's server comes first, then the configured server, and seq 6 is the list
    // the choice came from.
    EXPECT_TRUE(choice[0].starts_with(fmt::format("endpoints: chose {} from [\"{}\", \"{}\"] (list seq 6) in ",
                                                  host_of(fresh.base()), host_of(fresh.base()), host_of(dead_config))))
        << choice[0];
    EXPECT_EQ(bm::context_snapshot().at("endpoints").at("list_seq"), 6);
    EXPECT_EQ(state->config.server, fresh.base());
    // Index 1 holds the update URL from the accepted list; index 0 is the chosen server's own
    // template.
    EXPECT_EQ(state->update_endpoints.at(1), "https://list.example/u");

    // After an accepted list the refresh gets the chosen server's URL only.
    ASSERT_TRUE(wait_until([&] { return !bm::test::logged_lines_with("endpoints: refreshed list").empty(); }, 20s));
    // Exactly one refresh line: after an accepted list the refresh does not go back to the list
    // URLs.
    EXPECT_EQ(bm::test::logged_lines_with("endpoints: refreshed list"),
              std::vector<std::string>{"endpoints: refreshed list seq 6 from " + host_of(fresh.base())});
}

// Cache, list URL and configured server all fail, so after the second round the configured server
// is kept as written, with its "/api" path, and no update endpoint is known.
TEST_F(Startup, NothingReachableKeepsTheConfiguredServerAfterASecondRound) {
    const std::string dead_cached = bm::test::closed_port_base();
    HttpServer lists;
    lists.reply("/endpoints.json", 500, "down");
    fs::create_directories(data);
    std::ofstream(bm::endpoints_cache_path(data)) << signed_list(5, {dead_cached});
    config.server = bm::test::closed_port_base() + "/api";
    config.endpoint_lists = {lists.url("/endpoints.json")};

    auto state = run(options());
    ASSERT_TRUE(state);
    EXPECT_EQ(probes->load(), 2) << "the cached candidate, probed in both rounds";
    EXPECT_EQ(state->config.server, config.server);
    const auto choice = bm::test::logged_lines_with("endpoints: chose");
    ASSERT_EQ(choice.size(), 1u);
    // The choice line lists only the cached host and names none as chosen.
    EXPECT_TRUE(choice[0].starts_with(
        fmt::format("endpoints: chose none from [\"{}\"] (list seq 5) in ", host_of(dead_cached))))
        << choice[0];
    EXPECT_TRUE(bm::context_snapshot().at("endpoints").at("chosen").is_null());
    EXPECT_TRUE(state->update_endpoints.empty());
    // The refresh still runs, with the list URLs.
    ASSERT_TRUE(wait_until([&] { return lists.request_count("/endpoints.json") >= 2; }, 20s));
    // Still fetching the list URL, the refresh logs one "not used" line for it.
    ASSERT_TRUE(wait_until([&] { return bm::test::logged_lines_with("not used").size() == 1; }, 20s));
}

// Without a key neither the cache nor the list URLs are read, so the configured server is the only
// candidate and neither test server receives any request.
TEST_F(Startup, WithoutAKeyNoListIsReadFetchedOrRefreshed) {
    HttpServer live, lists;
    serve_api(live);
    lists.reply("/endpoints.json", 200, signed_list(9, {}));
    fs::create_directories(data);
    std::ofstream(bm::endpoints_cache_path(data)) << signed_list(5, {live.base()});
    config.server = bm::test::closed_port_base();
    config.endpoint_lists = {lists.url("/endpoints.json")};

    auto state = run(options(/*with_key=*/false));
    ASSERT_TRUE(state);
    const auto choice = bm::test::logged_lines_with("endpoints: chose");
    ASSERT_EQ(choice.size(), 1u);
    EXPECT_TRUE(choice[0].starts_with(
        fmt::format("endpoints: chose none from [\"{}\"] (list seq -) in ", host_of(config.server))))
        << choice[0];
    EXPECT_EQ(lists.request_count(), 0u);
    EXPECT_EQ(live.request_count(), 0u) << "the cached list's server is no candidate without a key";
}

// Stuck reports a token that clear cannot remove, so the migration logs both failures, leaves the
// stored token unusable and does not write the marker, which leaves the migration to be tried
// again.
TEST_F(Startup, MigrationWarningMakesTheStoredTokenUnusable) {
    class Stuck final : public bm::TokenStore {
      public:
        std::optional<std::string> get() override { return "old"; }
        bm::TextStatus set(std::string_view) override { return {}; }
        bm::TextStatus clear() override { return std::unexpected(std::string("locked")); }
    };
    config.server = bm::test::closed_port_base();
    auto o = options(false);
    o.open_token_store = [] { return std::make_shared<Stuck>(); };
    auto state = run(o);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->stored_token_usable);
    EXPECT_EQ(bm::test::logged_lines_with("kook-only migration"),
              (std::vector<std::string>{"kook-only migration: clear token: locked",
                                        "kook-only migration: token still present after clear"}));
    EXPECT_FALSE(fs::exists(data / "kook-only-v1"));
}

// Watched records each fingerprint call. The start must call prev_store_new with the data folder,
// then start the collection, then run the collect task, and adopt the managed folder saved in
// settings.json.
TEST_F(Startup, GameFolderAndFingerprintAreStarted) {
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> calls;
        void add(std::string s) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(s));
        }
        std::vector<std::string> get() {
            std::lock_guard lock(mutex);
            return calls;
        }
    };
    auto seen = std::make_shared<Seen>();
    auto o = options(false);
    struct Watched : bm::NoFingerprint {
        explicit Watched(std::shared_ptr<Seen> seen) : seen(std::move(seen)) {}
        void prev_store_new(const fs::path& d) override { seen->add("prev " + d.string()); }
        void start_fingerprint_collection() override { seen->add("start"); }
        void fingerprint_collect_task() override { seen->add("task"); }
        std::shared_ptr<Seen> seen;
    };
    o.fingerprint = std::make_shared<Watched>(seen);
    // A managed game folder under the search root.
    const fs::path game = tmp / "roots" / "Calderine";
    tmp.write("roots/Calderine/MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe", "MZ");
    tmp.write("roots/Calderine/.quillane-managed", "{}");
    tmp.write("data/cn.brightmere.launcher/settings.json", fmt::format(R"({{"game_dir":"{}"}})", game.string()));
    config.server = bm::test::closed_port_base();

    auto state = run(o);
    ASSERT_TRUE(state);
    const auto info = bm::app::game_dir_snapshot(*state);
    EXPECT_EQ(info.dir, game.string());
    EXPECT_EQ(info.source, "saved");
    // The collect task runs on a background thread, so the test waits for all three calls before
    // comparing their order.
    ASSERT_TRUE(wait_until([&] { return seen->get().size() == 3; }));
    EXPECT_EQ(seen->get(), (std::vector<std::string>{"prev " + data.string(), "start", "task"}));
}

TEST_F(Startup, AMoveCutShortAfterItsRenameIsFinishedBeforeTheGameFolderIsResolved) {
    // Renamed out of the search roots; settings.json still names the old
    // place, and the move's note tells where the folder went.
    const fs::path from = tmp / "roots" / "Calderine-CN", to = tmp / "elsewhere" / "Calderine-CN";
    tmp.write("elsewhere/Calderine-CN/MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe", "MZ");
    tmp.write("elsewhere/Calderine-CN/.quillane-managed", "{}");
    tmp.write("data/cn.brightmere.launcher/settings.json", nlohmann::json{{"game_dir", from.string()}}.dump());
    tmp.write("data/cn.brightmere.launcher/move-pending.json",
              nlohmann::json{{"from", from.string()}, {"to", to.string()}}.dump());
    config.server = bm::test::closed_port_base();

    auto state = run(options(false));
    ASSERT_TRUE(state);
    const auto info = bm::app::game_dir_snapshot(*state);
    EXPECT_EQ(info.dir, to.string());
    EXPECT_EQ(info.source, "saved");
    EXPECT_EQ(bm::load_settings(data / "settings.json").game_dir, to);
    EXPECT_FALSE(fs::exists(data / "move-pending.json"));
}

// A start that cannot read settings.json (a disk error) does not know
// whether the launcher had recorded the move's new place: a note that needs
// to know waits for a start that can read it, which then finishes the move.
// A move that needs it not is finished at once.
TEST_F(Startup, AMoveWhoseSettingsCannotBeReadIsSettledByAStartThatReadsThem) {
    // Log suffix for a note kept because settings.json could not be read.
    constexpr const char* kNotRead = ": settings not read, settled at the next start: ";
    // Log suffix for a move whose new place could not be saved.
    constexpr const char* kNotRecorded = ": not recorded, tried again at the next start: ";
    const struct {
        const char* what;
        std::function<void(const fs::path& from, const fs::path& to)> leave;
        bool recorded;       // settings.json names the new place
        const char* waiting; // what the start that cannot read the settings logs as it keeps the note
        bool at_new_place;   // where the game is once settled
        bool old_left;       // the old folder after that
    } rows[] = {
        {"copied and recorded, the old folder not yet deleted",
         [](const fs::path& from, const fs::path& to) {
             bm::test::make_managed_install(from);
             bm::test::make_finished_copy(from, to);
         },
         true, kNotRead, true, false},
        {"not yet renamed", [](const fs::path& from, const fs::path&) { bm::test::make_managed_install(from); }, false,
         kNotRead, false, true},
        // Recording the new place saves settings.json whole: a start that
        // cannot read the file must not save the player's choices as absent.
        {"renamed", [](const fs::path&, const fs::path& to) { bm::test::make_managed_install(to); }, false,
         kNotRecorded, true, false},
    };
    ::setenv("QUILLANE_TESTS_ALLOW_TEMP", "1", 1);
    config.server = bm::test::closed_port_base();
    auto o = options(false);
    o.fingerprint = std::make_shared<bm::NoFingerprint>();
    const fs::path settings = data / "settings.json", note = data / "move-pending.json";
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own numbered folder, so folders left by earlier rows never match.
        const fs::path base = tmp / std::to_string(++n);
        const fs::path from = base / "Games/Calderine-CN", to = base / "Games2/Calderine-CN";
        r.leave(from, to);
        tmp.write(
            "data/cn.brightmere.launcher/settings.json",
            nlohmann::json{{"game_dir", (r.recorded ? to : from).string()}, {"settings_dismissed", "tok-1"}}.dump());
        tmp.write("data/cn.brightmere.launcher/move-pending.json",
                  nlohmann::json{{"from", from.string()}, {"to", to.string()}}.dump());
        // Read before the faulty start so the test can prove that start wrote nothing.
        const std::string before = bm::test::read_text(settings);
        {
            // Reads of settings.json fail with EIO only while faults is alive; the closing brace
            // removes it before the second start.
            const bm::test::FsFaults faults([&](bm::platform::FsOp op, const fs::path& p) {
                return op == bm::platform::FsOp::Read && p == settings ? EIO : 0;
            });
            ASSERT_TRUE(run(o));
        }
        EXPECT_TRUE(fs::exists(note));
        EXPECT_EQ(bm::test::read_text(settings), before) << "nothing written";
        const std::string line = "pending move " + from.string() + " -> " + to.string() + r.waiting;
        EXPECT_EQ(bm::test::logged_lines_with(line).size(), 1U);

        // Run without faults, this start can read the settings and settles the note the first one
        // kept.
        auto state = run(o);
        ASSERT_TRUE(state);
        const fs::path game = r.at_new_place ? to : from;
        EXPECT_EQ(bm::app::game_dir_snapshot(*state).dir, game.string());
        EXPECT_EQ(bm::load_settings(settings).game_dir, game);
        EXPECT_EQ(bm::load_settings(settings).settings_dismissed, "tok-1");
        EXPECT_FALSE(fs::exists(note));
        EXPECT_EQ(fs::exists(from), r.old_left);
    }
}

// A folder path read from a file with a NUL in it: the system reads only
// the text before the NUL, and the parts after it lead elsewhere, so the
// path names no folder, neither the one before the NUL nor the one the rest
// leads to.
TEST_F(Startup, AFolderPathWithANulInAFileNamesNoFolder) {
    // What folder b holds decides what each row's path would name if the text after the NUL were
    // honoured.
    enum class B { Managed, GameOnly, Installing };
    const struct {
        const char* way;
        B b; // what the folder after the NUL holds, so the path would name it
        std::function<void(bm::test::TempDir&, const std::string& path)> name;
    } rows[] = {
        {"settings.json game_dir", B::Managed,
         [](bm::test::TempDir& t, const std::string& p) {
             t.write("data/cn.brightmere.launcher/settings.json", nlohmann::json{{"game_dir", p}}.dump());
         }},
        {"settings.json install_dir", B::Installing,
         [](bm::test::TempDir& t, const std::string& p) {
             t.write("data/cn.brightmere.launcher/settings.json", nlohmann::json{{"install_dir", p}}.dump());
         }},
        {"launcher.json game_dir", B::GameOnly,
         [](bm::test::TempDir& t, const std::string& p) {
             t.write("launcher.json", nlohmann::json{{"server", bm::test::closed_port_base()}, {"game_dir", p}}.dump());
         }},
        {"launcher.json managed_dir", B::Managed,
         [](bm::test::TempDir& t, const std::string& p) {
             t.write("launcher.json",
                     nlohmann::json{{"server", bm::test::closed_port_base()}, {"managed_dir", p}}.dump());
         }},
        {"the move's note", B::Managed,
         [](bm::test::TempDir& t, const std::string& p) {
             t.write("data/cn.brightmere.launcher/move-pending.json",
                     nlohmann::json{{"from", (t / "gone/Games/Calderine-CN").string()}, {"to", p}}.dump());
         }},
    };
    ::setenv("QUILLANE_TESTS_ALLOW_TEMP", "1", 1);
    auto o = options(false);
    o.fingerprint = std::make_shared<bm::NoFingerprint>();
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.way);
        const fs::path base = tmp / std::to_string(++n);
        const fs::path a = base / "a/Games/Calderine-CN", b = base / "b/Games/Calderine-CN";
        bm::test::make_managed_install(a);
        if (r.b == B::Installing)
            bm::test::write_text(b / ".quillane-copying", R"({"kind":"install","started_at":1})");
        else if (r.b == B::GameOnly)
            bm::test::make_game(b);
        else
            bm::test::make_managed_install(b);
        // Cleared each row so a settings.json from an earlier row does not name a folder for this
        // one.
        fs::remove(data / "settings.json");
        tmp.write("launcher.json", nlohmann::json{{"server", bm::test::closed_port_base()}}.dump());
        // Read in full, the path is a/Games/Calderine-CN, then three ".." back to the row's base,
        // then b/Games/Calderine-CN. So b is what the tail leads to, and a is what the text before
        // the NUL names.
        r.name(tmp, a.string() + '\0' + "/../../../b/Games/Calderine-CN");
        // Reloaded each row because two rows put the path into launcher.json itself.
        auto loaded = bm::load_launcher_config(tmp / "launcher.json");
        ASSERT_TRUE(loaded);
        config = *loaded;

        auto state = run(o);
        ASSERT_TRUE(state);
        const auto info = bm::app::game_dir_snapshot(*state);
        EXPECT_EQ(info.dir, std::nullopt);
        EXPECT_EQ(info.copy_from, std::nullopt);
        EXPECT_EQ(info.installing, std::nullopt);
        // Neither a nor b is adopted, offered or installing, and the note is dropped without the
        // path being recorded.
        EXPECT_NE(bm::load_settings(data / "settings.json").game_dir, b) << "nothing recorded";
        EXPECT_FALSE(fs::exists(data / "move-pending.json"));
    }
}

// Only the fingerprint thread is refused, and the other threads start as usual. The start still
// completes and registers its state, logging the refusal once with its reason.
TEST_F(Startup, AFingerprintThreadThatCannotStartNeverStopsTheLauncher) {
    config.server = bm::test::closed_port_base();
    auto o = options(false);
    o.start_thread = [](std::string_view what, std::function<void()> body) -> bm::Status {
        if (what == "fingerprint") return bm::fail(bm::CoreError::io("Resource temporarily unavailable"));
        return bm::start_background(what, std::move(body));
    };
    auto state = run(o);
    ASSERT_TRUE(state);
    EXPECT_TRUE(registered);
    const auto lines = bm::test::logged_lines_with("fingerprint: collect task not started");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Resource temporarily unavailable"), std::string::npos) << lines[0];
}

// A data folder that cannot be found ends setup with that error before anything is registered.
TEST_F(Startup, DataFolderFailureStopsTheStartWithNothingRegistered) {
    config.server = bm::test::closed_port_base();
    auto o = options();
    o.data_dir = []() -> bm::Result<fs::path> { return bm::fail(bm::CoreError::io("no HOME")); };
    auto r = bm::app::setup(config, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: no HOME");
    EXPECT_FALSE(registered);
}

// Unlike the fingerprint's thread, the endpoint refresh's is one the launcher
// cannot do without: the start stops, as it does without a data folder.
TEST_F(Startup, AnEndpointRefreshThatCannotStartStopsTheStartWithNothingRegistered) {
    HttpServer live;
    serve_api(live);
    config.server = live.base();
    auto o = options();
    // Refuses only the endpoint refresh thread; setup must return this error as given and register
    // nothing.
    o.start_thread = [](std::string_view what, std::function<void()> body) -> bm::Status {
        if (what == "endpoint refresh")
            return bm::fail(
                bm::CoreError::io("cannot start the endpoint refresh thread: Resource temporarily unavailable"));
        return bm::start_background(what, std::move(body));
    };
    auto r = bm::app::setup(config, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: cannot start the endpoint refresh thread: Resource temporarily unavailable");
    EXPECT_FALSE(registered);
}

TEST_F(Startup, UnopenableLogFileStillCompletes) {
    // A file sits where the logs folder should be, so the log file cannot be opened.
    tmp.write("data/cn.brightmere.launcher/logs", "a file where the folder should be");
    config.server = bm::test::closed_port_base();
    auto state = run(options(false));
    ASSERT_TRUE(state);
    EXPECT_EQ(bm::test::logged_lines_with("endpoints: chose").size(), 1u) << "kept in the ring";
}

// Everything the launcher writes into its data folder is the player's alone:
// the log, the context, the migration marker, the endpoint cache, settings.
TEST_F(Startup, DataFolderFilesAreThePlayersAlone) {
    // Makes every kind of file appear: the refresh writes the endpoint cache, and the test saves
    // settings. It then waits for the background work to end and checks each regular file for mode
    // 0600.
    HttpServer live;
    serve_api(live);
    live.reply("/launcher/api/endpoints", 200, signed_list(3, {live.base()}));
    config.server = live.base();
    config.endpoint_lists = {live.url("/launcher/api/endpoints")};
    auto state = run(options());
    ASSERT_TRUE(state);
    ASSERT_TRUE(wait_until([&] { return fs::exists(bm::endpoints_cache_path(data)); }, 20s));
    ASSERT_TRUE(bm::save_settings({.game_dir = tmp / "g"}, state->settings_path));
    // The files at rest: the start's background work (the fingerprint, the
    // refresh) may still be replacing some, and a name renamed away
    // between the listing and its stat is no file to judge.
    ASSERT_TRUE(bm::wait_background_idle(bm::test::kLoadedDeadline));

    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        if (!e.is_regular_file()) continue;
        files.push_back(fs::relative(e.path(), data).string());
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << files.back();
    }
    // These four must exist. The endpoint cache is checked by the loop's mode test only, since its
    // name comes from endpoints_cache_path.
    for (const char* f : {"logs/launcher.log", "logs/launcher-context.json", "kook-only-v1", "settings.json"})
        EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
}

// Through the real start: the saved game folder's marker names as the folder
// it came from an empty folder outside it, followed by a NUL (a folder
// adopted from a drive or an archive brings its marker along). The start
// finishes the delete of that folder's deleting name, which passes the
// check as spelt while the system reads the empty folder itself: the
// marker's source names no folder, and nothing is deleted.
TEST_F(Startup, AManagedMarkerWhoseSourceHoldsANulDeletesNoFolder) {
    // The marker's source is the empty folder's path plus a NUL. The start must keep the game
    // adopted and leave the empty folder in place.
    const fs::path game = tmp / "roots/Games/Calderine-CN", empty = tmp / "empty-folder";
    bm::test::make_managed_install(game);
    tmp.write(
        "roots/Games/Calderine-CN/.quillane-managed",
        nlohmann::json{{"source", empty.string() + '\0'}, {"completed_at", 7}, {"launcher_version", "0.1.0"}}.dump());
    fs::create_directories(empty);
    tmp.write("data/cn.brightmere.launcher/settings.json", nlohmann::json{{"game_dir", game.string()}}.dump());
    config.server = bm::test::closed_port_base();
    auto o = options(false);
    o.fingerprint = std::make_shared<bm::NoFingerprint>();

    auto state = run(o);
    ASSERT_TRUE(state);
    EXPECT_EQ(bm::app::game_dir_snapshot(*state).dir, game.string());
    EXPECT_TRUE(fs::is_directory(empty));
}

} // namespace
