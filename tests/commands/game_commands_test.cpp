// The game commands through the command host: a real start-up, a loopback
// file server for the manifest and the game files, real temp folders.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <unistd.h>

#include <fmt/format.h>

#include "files/download_fixture.hpp"
#include "files/verify.hpp"
#include "folders/targets.hpp"
#include "services/settings.hpp"
#include "support/command_harness.hpp"
#include "support/game_tree.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kForbidden = "FORBIDDEN_DIR: 不能放在系统或临时文件夹里，请换一个位置";
constexpr const char* kExe = "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe";

class GameCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        server.reply("/launcher/api/ping", 200, R"({"e":"NONE","d":"pong"})");
        tmp.write("launcher.json", R"({"server":")" + server.base() + R"(/"})");
        fs::create_directories(tmp / "roots");
        files = {{kExe, "exe bytes"},
                 {"Engine/a.bin", test::pseudo_random_bytes(3000, 1)},
                 {"MarrowgateGame/Content/Paks/base.pak", test::pseudo_random_bytes(70000, 2)}};
    }

    // The manifest at the API and each file below /g, with `faults` for
    // the answers of one path.
    void serve(int version = 2, std::map<std::string, std::vector<test::Fault>> faults = {},
               std::vector<std::string> remove = {}) {
        json listed = json::array();
        for (const auto& [path, bytes] : files) {
            listed.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
            server.file("/g/" + path, bytes, faults[path]);
        }
        json manifest{{"version", version},
                      {"release", release},
                      {"sources", {server.url("/g")}},
                      {"files", listed},
                      {"remove", remove}};
        manifest.update(manifest_extra);
        server.reply("/launcher/api/game-files", 200, manifest.dump());
    }

    std::unique_ptr<test::CommandHost> start(std::map<std::string, std::string> extra = {}) {
        // Other tests run fake games under the game's own name meanwhile.
        std::map<std::string, std::string> env{
            {"HOME", (tmp / "home").string()},
            {"QUILLANE_TESTS_SEARCH_ROOTS", (tmp / "roots").string()},
            {"QUILLANE_TESTS_ALLOW_TEMP", "1"},
            {"BM_COMMAND_HOST_GAME_EXE", fmt::format("bm-absent-{}.exe", ::getpid())}};
        env.merge(extra);
        auto host = std::make_unique<test::CommandHost>(tmp / "launcher.json", tmp / "data", env, host_stderr);
        EXPECT_TRUE(host->ready()) << json(host->lines()).dump();
        return host;
    }

    // A finished installation of `files` in `dir`, the launcher's own.
    void install_by_hand(const fs::path& dir, bool managed = true) {
        for (const auto& [path, bytes] : files)
            tmp.write(fs::relative(dir / path, tmp.path()).string(), bytes);
        if (managed) tmp.write(fs::relative(dir / ".quillane-managed", tmp.path()).string(), "{}");
    }

    json settings() const { return json::parse(test::read_text(tmp / "data" / "settings.json")); }
    std::string log_text() const { return test::read_text(tmp / "data" / "logs" / "launcher.log"); }
    // What the host wrote to standard error, when `host_stderr` names a file.
    std::string stderr_text() const { return test::read_text(host_stderr); }

    static std::vector<json> payloads(const test::CommandHost& host, std::string_view event) {
        std::vector<json> out;
        for (const auto& l : host.lines())
            if (l.is_object() && l.value("event", "") == event) out.push_back(l["payload"]);
        return out;
    }
    // Sends a command without waiting; its answer comes with `id`.
    static int send(test::CommandHost& host, const std::string& cmd, json args = json::object()) {
        const int id = host.next_id();
        host.send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
        return id;
    }
    static json answer(test::CommandHost& host, int id, std::chrono::milliseconds timeout = 60s) {
        return host.wait_for([id](const json& l) { return l.is_object() && l.value("id", -1) == id; }, timeout);
    }
    static std::string error(const json& reply) { return reply.value("error", std::string("<ok>")); }

    test::HttpServer server;
    test::TempDir tmp;
    std::map<std::string, std::string> files;
    std::string release = "r1";
    json manifest_extra = json::object();
    fs::path host_stderr; // empty: the test's own standard error
};

std::uint64_t total_of(const std::map<std::string, std::string>& files) {
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : files)
        total += bytes.size();
    return total;
}

TEST_F(GameCommands, InstallRoadFillsThePickedFolderAndMakesItTheGameFolder) {
    serve();
    auto host = start();
    const fs::path target = tmp / "place" / "Games" / "Calderine-CN";
    host->send(json{{"pick", (tmp / "place").string()}});
    const auto picked = host->call("pick_install_parent");
    EXPECT_EQ(picked["value"]["install_to"], target.string()) << picked;
    EXPECT_EQ(picked["value"]["copy_to"], target.string());
    EXPECT_FALSE(fs::exists(tmp / "place")); // nothing is created before the download

    const auto info = host->call("install_info", json::object(), 30s)["value"];
    EXPECT_EQ(info["target"], target.string()) << info;
    EXPECT_EQ(info["available"], true);
    EXPECT_EQ(info["release"], "r1");
    EXPECT_EQ(info["total_bytes"], total_of(files));
    EXPECT_EQ(info["remaining_bytes"], total_of(files));
    EXPECT_EQ(info["need_bytes"], total_of(files) + (1ULL << 31));
    EXPECT_EQ(info["resuming"], false);
    EXPECT_TRUE(info["problem"].is_null());

    const auto done = host->call("start_download", json::object(), 60s);
    EXPECT_EQ(done["value"], target.string()) << done;
    for (const auto& [path, bytes] : files)
        EXPECT_EQ(test::read_text(target / path), bytes) << path;
    const auto progress = payloads(*host, "dl-progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front()["phase"], "verify");
    EXPECT_EQ(progress.front()["done"], 0);
    EXPECT_EQ(progress.back()["phase"], "done");
    EXPECT_EQ(settings()["game_dir"], target.string());
    EXPECT_TRUE(settings()["install_dir"].is_null());
    const auto state = host->call("game_dir_info", json{{"rescan", false}})["value"];
    EXPECT_EQ(state["dir"], target.string());
    EXPECT_EQ(state["source"], "saved");
    EXPECT_TRUE(state["installing"].is_null() && state["install_to"].is_null() && state["copy_to"].is_null());
}

TEST_F(GameCommands, PausedDownloadAnswersCancelledAndTheNextOneResumes) {
    files["big.bin"] = test::pseudo_random_bytes(3'000'000, 3);
    test::Fault slow;
    slow.throttle_bps = 300'000;
    serve(2, {{"big.bin", {slow}}});
    auto host = start();
    const fs::path target = tmp / "place" / "Games" / "Calderine-CN";
    host->send(json{{"pick", (tmp / "place").string()}});
    ASSERT_EQ(host->call("pick_install_parent")["ok"], true);

    const auto started = std::chrono::steady_clock::now();
    const int first = send(*host, "start_download");
    // Paused once the small files are in place and the big one is on its way.
    ASSERT_TRUE(test::wait_until(
        [&] { return server.request_count("/g/big.bin") >= 1 && fs::exists(target / "Engine/a.bin"); }, 30s));
    // The running download holds the busy flag for every long command.
    EXPECT_EQ(error(host->call("start_download")), "BUSY");
    EXPECT_EQ(error(host->call("sync_game", json{{"full", false}})), "BUSY");
    EXPECT_EQ(error(host->call("uninstall_game")), "BUSY");
    EXPECT_EQ(host->call("pause_download")["ok"], true);
    const auto paused = answer(*host, first);
    EXPECT_EQ(error(paused), "CANCELLED");
    // A pause the player asked for is no failure to keep.
    EXPECT_EQ(log_text().find("failed: CANCELLED"), std::string::npos) << log_text();
    // The job ran inside this span, so its paced events fit in it: one per
    // 200 ms besides the first.
    const auto span = std::chrono::steady_clock::now() - started;
    const auto progress = payloads(*host, "dl-progress");
    EXPECT_LE(progress.size(), 1 + static_cast<std::size_t>(span / 200ms)) << progress.size();
    for (const auto& p : progress)
        EXPECT_NE(p["phase"], "done");
    EXPECT_EQ(settings()["install_dir"], target.string());
    EXPECT_TRUE(fs::exists(target / ".quillane-copying"));
    EXPECT_EQ(host->call("install_info", json::object(), 30s)["value"]["resuming"], true);

    const auto small_fetches = server.request_count("/g/Engine/a.bin");
    EXPECT_EQ(host->call("start_download", json::object(), 60s)["value"], target.string());
    EXPECT_EQ(server.request_count("/g/Engine/a.bin"), small_fetches); // finished files are not fetched again
    EXPECT_EQ(test::read_text(target / "big.bin"), files["big.bin"]);
    EXPECT_EQ(payloads(*host, "dl-progress").back()["phase"], "done");
}

TEST_F(GameCommands, FirstFormatManifestRefusesTheFullDownloadWithoutEvents) {
    serve(1);
    auto host = start();
    const fs::path target = tmp / "place" / "Games" / "Calderine-CN";
    host->send(json{{"pick", (tmp / "place").string()}});
    ASSERT_EQ(host->call("pick_install_parent")["ok"], true);
    EXPECT_EQ(host->call("install_info", json::object(), 30s)["value"]["available"], false);
    EXPECT_EQ(error(host->call("start_download", json::object(), 30s)), "config: FULL_DOWNLOAD_UNAVAILABLE");
    EXPECT_TRUE(payloads(*host, "dl-progress").empty());
    // The target is already recorded as the interrupted installation.
    EXPECT_EQ(settings()["install_dir"], target.string());
    EXPECT_EQ(host->call("game_dir_info", json{{"rescan", false}})["value"]["installing"], target.string());
    // Nothing of the launcher's there: uninstalling it is refused.
    EXPECT_EQ(error(host->call("uninstall_game")), "NOT_MANAGED: 这个目录不是Brightmere安装的，不能删除");
}

TEST_F(GameCommands, UninstallRefusesAFolderTheLauncherDidNotName) {
    const fs::path game = tmp / "lib" / "MyGame";
    install_by_hand(game);
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start();
    ASSERT_EQ(host->call("game_dir_info", json{{"rescan", false}})["value"]["dir"], game.string());
    EXPECT_EQ(error(host->call("uninstall_game", json::object(), 30s)), "UNSAFE_DIR: 这个目录不能删除");
    EXPECT_TRUE(fs::exists(game / kExe));
    EXPECT_EQ(settings()["game_dir"], game.string());
}

TEST_F(GameCommands, UseGameDirFindsTheGameNearThePathItIsGiven) {
    const fs::path managed = tmp / "lib" / "Calderine-CN";
    const fs::path other = tmp / "steam" / "Calderine";
    install_by_hand(managed);
    install_by_hand(other, false);
    fs::create_directories(tmp / "empty");
    auto host = start();

    struct Case {
        std::string name;
        std::string path;
        std::string error;     // empty: success
        std::string copy_from; // expected copy_from after success
        std::string dir;       // expected dir after success
    };
    const std::vector<Case> cases{
        {"nothing found", (tmp / "empty").string(), "NOT_GAME_DIR", "", ""},
        {"relative path", "steam/Calderine", "NOT_GAME_DIR", "", ""},
        {"another installation", other.string(), "", other.string(), ""},
        {"Win64 three levels down", (other / "MarrowgateGame/Binaries/Win64").string(), "", other.string(), ""},
        {"its parent folder", (tmp / "steam").string(), "", other.string(), ""},
        {"a NUL in the path", managed.string() + std::string("\0/../x", 6), kForbidden, "", ""},
        {"a managed installation", (tmp / "x/../lib/./Calderine-CN").string(), "", "", managed.string()},
    };
    for (const auto& c : cases) {
        const auto reply = host->call("use_game_dir", json{{"path", c.path}});
        if (!c.error.empty()) {
            EXPECT_EQ(error(reply), c.error) << c.name;
            continue;
        }
        ASSERT_EQ(reply["ok"], true) << c.name << reply;
        const auto& v = reply["value"];
        if (!c.copy_from.empty()) {
            EXPECT_EQ(v["copy_from"], c.copy_from) << c.name;
            EXPECT_TRUE(v["copy_to"].get<std::string>().ends_with("Games/Calderine-CN")) << c.name << v;
            EXPECT_TRUE(v["dir"].is_null()) << c.name;
        } else {
            EXPECT_EQ(v["dir"], c.dir) << c.name;
            EXPECT_EQ(v["source"], "saved");
            EXPECT_TRUE(v["copy_from"].is_null() && v["copy_to"].is_null());
            EXPECT_EQ(settings()["game_dir"], c.dir);
        }
    }
    EXPECT_EQ(error(host->call("use_game_dir", json{{"path", 7}})).substr(0, 13), "invalid args ");
    host->send(json{{"pick", nullptr}});
    EXPECT_TRUE(host->call("pick_game_dir")["value"].is_null());
    EXPECT_EQ(host->call("open_game_dir")["ok"], true);
    EXPECT_TRUE(
        host->wait_for([&](const json& l) { return l.is_object() && l.value("opened", "") == managed.string(); })
            .is_object());
}

TEST_F(GameCommands, CheckCountsWhatAnUpdateWouldDoAndSyncRepairsIt) {
    files["MarrowgateGame/Binaries/Win64/game.dll"] = "keep me";
    // A removal that is also kept counts once, as a removal.
    manifest_extra = {{"keep_paks", {"MarrowgateGame/Content/Paks/old.pak"}}};
    serve(2, {}, {"MarrowgateGame/Content/Paks/old.pak", "MarrowgateGame/Content/Paks/gone.pak"});
    const fs::path game = tmp / "lib" / "Calderine-CN";
    install_by_hand(game);
    tmp.write("lib/Calderine-CN/MarrowgateGame/Content/Paks/old.pak", "old");
    tmp.write("lib/Calderine-CN/MarrowgateGame/Content/Paks/extra.pak", "pak");
    tmp.write("lib/Calderine-CN/MarrowgateGame/Binaries/Win64/x.dll", "dll");
    std::string broken = files["Engine/a.bin"];
    broken[10] ^= 1;
    tmp.write("lib/Calderine-CN/Engine/a.bin", broken);
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start();

    const auto checked = host->call("check_game", json::object(), 30s);
    EXPECT_EQ(checked["value"], (json{{"need_files", 4}, {"need_bytes", 3000}, {"total_files", 4}, {"release", "r1"}}))
        << checked;
    const auto check_events = payloads(*host, "progress");
    ASSERT_FALSE(check_events.empty());
    EXPECT_EQ(check_events.back()["phase"], "verify");
    EXPECT_NE(log_text().find("check: release=r1 4 files, need update 4 (0 MB)"), std::string::npos);
    EXPECT_NE(log_text().find("check bad Engine/a.bin: HashMismatch"), std::string::npos);
    // Counting changes nothing.
    EXPECT_EQ(test::read_text(game / "MarrowgateGame/Content/Paks/old.pak"), "old");
    EXPECT_EQ(test::read_text(game / "MarrowgateGame/Content/Paks/extra.pak"), "pak");
    EXPECT_EQ(test::read_text(game / "MarrowgateGame/Binaries/Win64/x.dll"), "dll");

    const auto synced = host->call("sync_game", json{{"full", false}}, 60s);
    EXPECT_EQ(synced["value"], "ok: 1 files downloaded") << synced;
    EXPECT_EQ(test::read_text(game / "Engine/a.bin"), files["Engine/a.bin"]);
    EXPECT_FALSE(fs::exists(game / "MarrowgateGame/Content/Paks/old.pak"));
    EXPECT_FALSE(fs::exists(game / "MarrowgateGame/Content/Paks/extra.pak"));
    EXPECT_TRUE(fs::exists(game / "MarrowgateGame/Binaries/Win64/game.dll"));
    EXPECT_EQ(payloads(*host, "progress").back()["phase"], "done");
    const auto moved = payloads(*host, "extra-dlls-moved");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0], (json{{"dir", ".quillane/removed-dlls"}, {"names", {"x.dll"}}}));
    EXPECT_NE(log_text().find(R"(sync: moved 1 extra dll(s) out of Win64: ["x.dll"])"), std::string::npos);
    EXPECT_EQ(host->call("check_game", json::object(), 30s)["value"]["need_files"], 0);
    EXPECT_EQ(host->call("game_release")["value"], "r1");
}

// A DLL named in a legacy encoding (from a GBK archive) is set aside like any
// other: its name reaches the page with the bad bytes replaced.
TEST_F(GameCommands, SyncSetsAsideADllWhoseNameIsNotUtf8) {
    serve();
    const fs::path game = tmp / "lib" / "Calderine-CN";
    install_by_hand(game);
    const std::string gbk_name = "\xB2\xE2\xCA\xD4.dll";
    tmp.write("lib/Calderine-CN/MarrowgateGame/Binaries/Win64/" + gbk_name, "dll");
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start();

    const auto synced = host->call("sync_game", json{{"full", false}}, 60s);
    EXPECT_EQ(synced["value"], "ok: 0 files downloaded") << synced;
    EXPECT_FALSE(fs::exists(game / "MarrowgateGame/Binaries/Win64" / gbk_name));
    const auto moved = payloads(*host, "extra-dlls-moved");
    ASSERT_EQ(moved.size(), 1u) << json(host->lines()).dump();
    EXPECT_EQ(moved[0]["names"], json::array({"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.dll"}));
    EXPECT_EQ(payloads(*host, "progress").back()["phase"], "done");
}

TEST_F(GameCommands, SyncWithFilesThatCannotBeFetchedFailsAndTellsTheServer) {
    files["missing.bin"] = test::pseudo_random_bytes(500, 4);
    files["wrong.bin"] = test::pseudo_random_bytes(600, 5);
    test::Fault not_found;
    not_found.status = 404;
    test::Fault wrong;
    wrong.content = test::pseudo_random_bytes(600, 6);
    serve(2, {{"missing.bin", std::vector<test::Fault>(20, not_found)},
              {"wrong.bin", std::vector<test::Fault>(20, wrong)}});
    const fs::path game = tmp / "lib" / "Calderine-CN";
    install_by_hand(game);
    fs::remove(game / "missing.bin");
    fs::remove(game / "wrong.bin");
    tmp.write("lib/Calderine-CN/.quillane/verify-cache.json", R"({"files":{},"release":"r0"})");
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start();

    const auto synced = host->call("sync_game", json{{"full", true}}, 90s);
    const std::string text = error(synced);
    EXPECT_TRUE(text.starts_with("launch: ") && text.ends_with(" still bad after download")) << text;
    EXPECT_EQ(payloads(*host, "progress").back()["phase"], "done");
    EXPECT_NE(log_text().find("download failed: missing.bin: "), std::string::npos);
    // The page tells it in words of its own; the text itself stays in the log.
    EXPECT_NE(log_text().find("sync_game failed: " + text), std::string::npos) << log_text();

    // The next request to the server carries the outcome.
    server.clear_log();
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(host->call("game_update_available", json::object(), 30s)["value"], "r1");
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().header("x-game-sync").value_or(""), "failed");
    const std::string log = log_text();
    const std::string line = "game poll: new release r1 (local r0)";
    EXPECT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line), log.rfind(line)); // logged once
}

// A sync that finds the disk full says what it still had to write, a file
// missing or one to repair, without the space an installation keeps free.
TEST_F(GameCommands, FullDiskEndsTheSyncWithTheNoSpaceProblem) {
    struct Case {
        const char* name;
        std::size_t size;   // of the listed file big.bin
        bool corrupt;       // there at its size with other bytes, else missing
        const char* answer; // of sync_game
    };
    const Case cases[] = {
        {"missing, larger than the disk", 600'000, false, "NO_SPACE: 磁盘空间不足：需要 0.6 MB，可用 0.0 MB"},
        {"to repair, larger than what is free", 150'000, true, "NO_SPACE: 磁盘空间不足：需要 0.1 MB，可用 0.0 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path game = tmp / "lib" / c.name;
        fs::create_directories(game);
        test::SmallFilesystem disk(game, 256 * 1024);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.error());
        files.erase("big.bin");
        install_by_hand(game);
        files["big.bin"] = test::pseudo_random_bytes(c.size, 7);
        if (c.corrupt) test::write_bytes(game / "big.bin", c.size, 8);
        serve();
        ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
        auto host = start();
        server.clear_log();

        EXPECT_EQ(error(host->call("sync_game", json{{"full", false}}, 90s)), c.answer);
        EXPECT_EQ(server.request_count("/g/big.bin"), 1); // not retried
        EXPECT_NE(log_text().find("No space left on device"), std::string::npos);
    }
}

TEST_F(GameCommands, SyncSwitchedOffAnswersAtOnce) {
    const fs::path game = tmp / "lib" / "Calderine-CN";
    install_by_hand(game);
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start({{"QUILLANE_NO_SYNC", ""}});
    EXPECT_EQ(host->call("check_game")["value"],
              (json{{"need_files", 0}, {"need_bytes", 0}, {"total_files", 0}, {"release", nullptr}}));
    EXPECT_TRUE(payloads(*host, "progress").empty());
    EXPECT_EQ(host->call("sync_game", json{{"full", true}})["value"], "skipped: QUILLANE_NO_SYNC");
    EXPECT_EQ(payloads(*host, "progress").size(), 1u);
    EXPECT_EQ(server.request_count("/launcher/api/game-files"), 0u);
}

TEST_F(GameCommands, CheckLogsTheFirstTenBadFilesInPathOrder) {
    for (int i = 0; i < 12; ++i)
        files[fmt::format("Engine/bad{:02}.bin", i)] = test::pseudo_random_bytes(100, 10 + i);
    serve();
    const fs::path game = tmp / "lib" / "Calderine-CN";
    install_by_hand(game);
    fs::remove(game / "Engine/bad00.bin");
    tmp.write("lib/Calderine-CN/Engine/bad01.bin", "abc");
    for (int i = 2; i < 12; ++i) {
        std::string changed = files[fmt::format("Engine/bad{:02}.bin", i)];
        changed[0] ^= 1;
        tmp.write(fmt::format("lib/Calderine-CN/Engine/bad{:02}.bin", i), changed);
    }
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start();

    const auto checked = host->call("check_game", json::object(), 30s);
    EXPECT_EQ(checked["value"]["need_files"], 12) << checked;
    std::vector<std::string> bad_lines;
    std::istringstream log(log_text());
    for (std::string line; std::getline(log, line);)
        if (const auto at = line.find("check bad "); at != std::string::npos) bad_lines.push_back(line.substr(at));
    ASSERT_EQ(bad_lines.size(), 10u) << log_text();
    EXPECT_EQ(bad_lines[0], "check bad Engine/bad00.bin: Missing");
    EXPECT_EQ(bad_lines[1], "check bad Engine/bad01.bin: SizeMismatch { expected: 100, actual: 3 }");
    for (int i = 2; i < 10; ++i)
        EXPECT_EQ(bad_lines[i], fmt::format("check bad Engine/bad{:02}.bin: HashMismatch", i));
}

TEST_F(GameCommands, WithoutAGameFolderEveryGameCommandAnswersNoGameDir) {
    auto host = start();
    const std::string elsewhere = (tmp / "elsewhere" / "Games" / "Calderine-CN").string();
    // (The install commands always have the default installation folder.)
    const std::vector<std::pair<std::string, json>> calls{
        {"check_game", json::object()},
        {"sync_game", json{{"full", false}}},
        {"pick_copy_target", json::object()},
        {"copy_plan", json{{"target", nullptr}}},
        {"copy_plan", json{{"target", elsewhere}}},
        {"start_copy", json{{"target", elsewhere}}},
        {"pick_move_target", json::object()},
        {"move_game", json{{"to", elsewhere}}},
        {"uninstall_info", json::object()},
        {"uninstall_game", json::object()},
        {"open_game_dir", json::object()},
    };
    // No picker answer is queued: a picker opened by mistake would never
    // answer. Each long command gives the busy flag back, or the next one
    // would answer "BUSY".
    for (const auto& [cmd, args] : calls)
        EXPECT_EQ(error(host->call(cmd, args, 30s)), "NO_GAME_DIR") << cmd << " " << args;
    EXPECT_TRUE(host->call("game_update_available", json::object(), 30s)["value"].is_null());
    EXPECT_TRUE(host->call("game_release")["value"].is_null());
    EXPECT_FALSE(fs::exists(tmp / "data" / "settings.json"));
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
    EXPECT_EQ(server.request_count("/launcher/api/game-files"), 0u);
}

TEST_F(GameCommands, PickersTakeTheChosenFolder) {
    const fs::path game = tmp / "lib" / "Games" / "Calderine-CN";
    install_by_hand(game);
    fs::create_directories(tmp / "empty");
    auto host = start();
    ASSERT_TRUE(host->call("game_dir_info", json{{"rescan", false}})["value"]["dir"].is_null());

    // The game folder is looked for around the chosen one.
    host->send(json{{"pick", (tmp / "empty").string()}});
    EXPECT_EQ(error(host->call("pick_game_dir")), "NOT_GAME_DIR");
    EXPECT_FALSE(fs::exists(tmp / "data" / "settings.json"));
    host->send(json{{"pick", (game / "MarrowgateGame/Binaries/Win64").string()}});
    const auto picked = host->call("pick_game_dir", json::object(), 30s)["value"];
    EXPECT_EQ(picked["dir"], game.string()) << picked;
    EXPECT_EQ(picked["source"], "saved");
    EXPECT_EQ(settings()["game_dir"], game.string());

    // The move target is the Games\Calderine-CN folder of the chosen place.
    host->send(json{{"pick", nullptr}});
    EXPECT_TRUE(host->call("pick_move_target")["value"].is_null());
    host->send(json{{"pick", (tmp / "other").string()}});
    EXPECT_EQ(host->call("pick_move_target", json::object(), 30s)["value"],
              (json{{"from", game.string()},
                    {"to", (tmp / "other" / "Games" / "Calderine-CN").string()},
                    {"same_drive", true},
                    {"need_bytes", 0},
                    {"free_bytes", nullptr},
                    {"problem", nullptr}}));
    host->send(json{{"pick", (tmp / "lib").string()}}); // its own place again
    const auto same = host->call("pick_move_target", json::object(), 30s)["value"];
    EXPECT_EQ(same["to"], game.string());
    EXPECT_TRUE(same["problem"].get<std::string>().starts_with("TARGET_NESTED: ")) << same;

    // Planning changes nothing.
    EXPECT_FALSE(fs::exists(tmp / "other"));
    EXPECT_EQ(host->call("game_dir_info", json{{"rescan", false}})["value"]["dir"], game.string());
}

// An installation made by hand elsewhere, large enough that a copy is
// still running when the page stops it.
class CopyCommands : public GameCommands {
  protected:
    void SetUp() override {
        GameCommands::SetUp();
        source = tmp / "steam" / "Calderine";
        install_by_hand(source, false);
        fs::create_directories(source / "MarrowgateGame/Content/Paks");
        for (int i = 0; i < 12; ++i)
            test::write_bytes(source / fmt::format("MarrowgateGame/Content/Paks/p{}.pak", i), 24u << 20, i);
    }
    fs::path source;
};

TEST_F(CopyCommands, CancelledCopyResumesThenMovesAndUninstalls) {
    host_stderr = tmp / "host.stderr";
    auto host = start();
    ASSERT_EQ(host->call("use_game_dir", json{{"path", source.string()}})["value"]["copy_from"], source.string());
    const fs::path target = tmp / "lib" / "Games" / "Calderine-CN";
    host->send(json{{"pick", (tmp / "lib").string()}});
    EXPECT_EQ(host->call("pick_copy_target")["value"], target.string());
    const auto plan = host->call("copy_plan", json{{"target", nullptr}}, 30s)["value"];
    EXPECT_EQ(plan["target"], target.string()) << plan;
    EXPECT_EQ(plan["resuming"], false);

    const int copy = send(*host, "start_copy", json{{"target", target.string()}});
    ASSERT_TRUE(
        host->wait_for([](const json& l) { return l.is_object() && l.value("event", "") == "copy-progress"; }, 30s)
            .is_object());
    EXPECT_EQ(host->call("cancel_copy")["ok"], true);
    EXPECT_EQ(error(answer(*host, copy)), "CANCELLED: 已取消");
    EXPECT_EQ(host->call("copy_plan", json{{"target", target.string()}}, 30s)["value"]["resuming"], true);
    EXPECT_EQ(host->call("start_copy", json{{"target", target.string()}}, 120s)["value"], target.string());
    EXPECT_EQ(test::tree_digest(target).empty(), false);
    EXPECT_EQ(host->call("game_dir_info", json{{"rescan", false}})["value"]["dir"], target.string());

    // Within one filesystem the folder is renamed and nothing is reported.
    const auto events_before = payloads(*host, "copy-progress").size();
    const fs::path moved = tmp / "moved" / "Games" / "Calderine-CN";
    EXPECT_EQ(host->call("move_game", json{{"to", moved.string()}}, 60s)["value"], "renamed");
    EXPECT_EQ(payloads(*host, "copy-progress").size(), events_before);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(settings()["game_dir"], moved.string());
    const std::string moved_line = "moved game " + target.string() + " -> " + moved.string() + " (Renamed)";
    EXPECT_NE(log_text().find(moved_line), std::string::npos) << log_text();
    EXPECT_NE(stderr_text().find(moved_line + "\n"), std::string::npos) << stderr_text();

    // A link inside the installation is removed, never followed.
    tmp.write("outside/keep.txt", "player's");
    fs::create_directory_symlink(tmp / "outside", moved / "link");
    EXPECT_EQ(host->call("uninstall_info", json::object(), 30s)["value"]["dir"], moved.string());
    const auto gone = host->call("uninstall_game", json::object(), 60s);
    ASSERT_EQ(gone["ok"], true) << gone;
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_EQ(test::read_text(tmp / "outside/keep.txt"), "player's");
    EXPECT_EQ(settings(), (json{{"game_dir", nullptr}, {"install_dir", nullptr}, {"settings_dismissed", nullptr}}));
    EXPECT_TRUE(gone["value"]["dir"].is_null());
    EXPECT_NE(log_text().find("uninstalled " + moved.string()), std::string::npos) << log_text();
    EXPECT_NE(stderr_text().find("uninstalled " + moved.string() + "\n"), std::string::npos) << stderr_text();
}

TEST_F(GameCommands, MoveToAnotherFilesystemCopiesAndRemovesTheOldFolder) {
    test::ShmDir shm;
    if (shm.path.empty() || same_drive(shm.path, tmp.path())) GTEST_SKIP() << "no second filesystem";
    const fs::path game = shm.path / "Calderine-CN";
    install_by_hand(game);
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start();
    const fs::path to = tmp / "moved" / "Games" / "Calderine-CN";
    EXPECT_EQ(host->call("move_game", json{{"to", to.string()}}, 60s)["value"], "copied");
    EXPECT_FALSE(payloads(*host, "copy-progress").empty());
    EXPECT_FALSE(fs::exists(game));
    for (const auto& [path, bytes] : files)
        EXPECT_EQ(test::read_text(to / path), bytes) << path;
    EXPECT_EQ(host->call("game_dir_info", json{{"rescan", false}})["value"]["dir"], to.string());
}

TEST_F(GameCommands, HostilePathsFromThePageAreRefusedAndTouchNothing) {
    const fs::path game = tmp / "lib" / "Calderine-CN";
    install_by_hand(game);
    const fs::path plain = tmp / "steam" / "Calderine";
    install_by_hand(plain, false);
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    fs::create_directories(tmp / "links");
    fs::create_directory_symlink("/etc", tmp / "links" / "etc");
    fs::create_directory_symlink(plain, tmp / "links" / "plain");
    fs::create_directory_symlink(game, tmp / "links" / "game");
    tmp.write("afile", "x");
    auto host = start();
    ASSERT_EQ(host->call("use_game_dir", json{{"path", plain.string()}})["ok"], true);
    const auto digest = [&] { return test::tree_digest(tmp / "lib") + test::tree_digest(tmp / "steam"); };
    const auto before = digest();

    struct Case {
        std::string cmd; // the target goes to start_copy or move_game
        std::string target;
        std::string code; // empty: any refusal
    };
    const std::string long_name = (tmp / std::string(10000, 'n')).string();
    const std::vector<Case> cases{
        {"start_copy", "Games/Calderine-CN", "FORBIDDEN_DIR"},
        {"move_game", "Games/Calderine-CN", "FORBIDDEN_DIR"},
        {"start_copy", (tmp / "links/etc/Games/Calderine-CN").string(), "FORBIDDEN_DIR"},
        {"move_game", (tmp / "links/etc/Games/Calderine-CN").string(), "FORBIDDEN_DIR"},
        {"start_copy", (tmp / "steam/../steam/Calderine/MarrowgateGame/x").string(), "TARGET_NESTED"},
        {"start_copy", (tmp / "links/plain/sub").string(), "TARGET_NESTED"},
        {"move_game", (tmp / "lib/../lib/Calderine-CN/sub").string(), "TARGET_NESTED"},
        {"move_game", (tmp / "links/game/sub").string(), "TARGET_NESTED"},
        {"move_game", (plain / "MarrowgateGame/x").string(), "TARGET_NESTED"},
        {"start_copy", (tmp / "afile").string(), "TARGET_FOREIGN"},
        {"move_game", (tmp / "afile").string(), "TARGET_FOREIGN"},
        {"start_copy", long_name, ""},
        {"move_game", long_name, ""},
        // The system would read the path only up to the NUL.
        {"move_game", (tmp / "moved/Calderine-CN").string() + std::string("\0/../../../../etc", 17), "FORBIDDEN_DIR"},
        {"start_copy", (tmp / "moved/Calderine-CN").string() + std::string("\0/../../etc", 11), "FORBIDDEN_DIR"},
        {"copy_plan", (tmp / "moved/Calderine-CN").string() + std::string("\0", 1), "FORBIDDEN_DIR"},
        {"move_game", "/../../etc/Games/Calderine-CN", "FORBIDDEN_DIR"},
    };
    for (const auto& c : cases) {
        const json args = c.cmd == "move_game" ? json{{"to", c.target}} : json{{"target", c.target}};
        const auto reply = host->call(c.cmd, args, 30s);
        EXPECT_EQ(reply["ok"], false) << c.cmd << " " << c.target.substr(0, 80);
        if (!c.code.empty()) {
            EXPECT_TRUE(error(reply).starts_with(c.code + ": ")) << c.cmd << " " << c.target << " " << error(reply);
        }
    }
    // A path that is not UTF-8 is refused with the line that carries it,
    // under the line's own id.
    for (const std::string cmd : {"start_copy", "move_game"}) {
        const std::string member = cmd == "start_copy" ? "target" : "to";
        const std::string bad_path = (tmp / "Games").string() + "/\xff\xfe";
        const int id = host->next_id();
        host->send_line(fmt::format(R"({{"id":{},"cmd":"{}","args":{{"{}":"{}"}}}})", id, cmd, member, bad_path));
        const auto refused = answer(*host, id, 30s);
        EXPECT_TRUE(error(refused).starts_with("invalid args for command `" + cmd + "`: ")) << refused;
    }
    EXPECT_EQ(digest(), before);
    EXPECT_FALSE(fs::exists(tmp / "Games"));
    EXPECT_FALSE(fs::exists(tmp / "moved"));
    EXPECT_EQ(host->call("game_dir_info", json{{"rescan", false}})["value"]["dir"], game.string());
    EXPECT_EQ(settings()["game_dir"], game.string());
}

TEST_F(GameCommands, MoveStoresTheNewFolderInItsNormalForm) {
    const fs::path game = tmp / "lib" / "Calderine-CN";
    install_by_hand(game);
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start();
    const fs::path want = tmp / "moved" / "Games" / "Calderine-CN";
    const std::string given = (tmp / "no-such/../moved/./Games/Calderine-CN/").string();
    EXPECT_EQ(host->call("move_game", json{{"to", given}}, 60s)["value"], "renamed");
    EXPECT_TRUE(is_managed_game_dir(want));
    EXPECT_EQ(settings()["game_dir"], want.string());
    EXPECT_EQ(host->call("game_dir_info", json{{"rescan", false}})["value"]["dir"], want.string());
    EXPECT_FALSE(fs::exists(tmp / "data" / "move-pending.json")) << "the move's note goes with it";
}

// Two installations, a/Games/Calderine-CN and b/Games/Calderine-CN, and
// settings.json naming one through a link and a "..": a/link leads to
// b/sub, so the system, and the game, read a/link/../Games as b/Games.
// Every command acts on that folder; none on a's, which dropping the ".."
// by its spelling would name.
TEST_F(GameCommands, AFolderNamedThroughALinkAndDotDotIsTheOneEveryCommandActsOn) {
    serve();
    // What settings.json names through the link.
    enum class Named { Game, CopySource, Installation };
    using Check =
        std::function<void(const json& reply, test::CommandHost&, const fs::path& base, const fs::path& played)>;
    const auto names_it = [](const char* member) -> Check {
        return [at = json::json_pointer(member)](const json& r, test::CommandHost&, const fs::path&,
                                                 const fs::path& played) {
            EXPECT_EQ(r.contains(at) ? r.at(at) : json(), played.string()) << r;
        };
    };
    struct Row {
        const char* cmd;
        json args;
        Named named;
        Check check;
    };
    const std::vector<Row> rows{
        {"game_dir_info", json{{"rescan", false}}, Named::Game, names_it("/value/dir")},
        // The getter of sync, launch and the runtime commands too.
        {"check_game", json::object(), Named::Game,
         [](const json& r, test::CommandHost&, const fs::path&, const fs::path&) {
             EXPECT_EQ(r["value"]["need_files"], 0) << r;
         }},
        {"open_game_dir", json::object(), Named::Game,
         [](const json& r, test::CommandHost& host, const fs::path&, const fs::path& played) {
             EXPECT_EQ(r["ok"], true) << r;
             EXPECT_TRUE(
                 host.wait_for([&](const json& l) { return l.is_object() && l.value("opened", "") == played.string(); })
                     .is_object());
         }},
        {"uninstall_info", json::object(), Named::Game, names_it("/value/dir")},
        {"uninstall_game", json::object(), Named::Game,
         [](const json& r, test::CommandHost&, const fs::path&, const fs::path& played) {
             EXPECT_EQ(r["ok"], true) << r;
             EXPECT_FALSE(fs::exists(played));
         }},
        {"move_game", json{{"to", (tmp / "move_game/moved/Games/Calderine-CN").string()}}, Named::Game,
         [](const json& r, test::CommandHost&, const fs::path& base, const fs::path& played) {
             EXPECT_EQ(r["value"], "renamed") << r;
             EXPECT_FALSE(fs::exists(played));
             EXPECT_TRUE(fs::is_regular_file(base / "moved/Games/Calderine-CN/which-b.txt"));
         }},
        {"copy_plan", json{{"target", (tmp / "copy_plan/copy/Games/Calderine-CN").string()}}, Named::CopySource,
         names_it("/value/source")},
        {"install_info", json::object(), Named::Installation, names_it("/value/target")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cmd);
        const fs::path base = tmp / row.cmd;
        const fs::path other = base / "a/Games/Calderine-CN";
        for (const auto& dir : {other, base / "b/Games/Calderine-CN"}) {
            install_by_hand(dir, row.named == Named::Game);
            if (row.named == Named::Installation)
                test::write_text(dir / ".quillane-copying", R"({"kind":"download","started_at":1})");
        }
        test::write_text(base / "b/Games/Calderine-CN/which-b.txt", "");
        // A check of the other one would find this file to repair.
        test::write_text(other / "Engine/a.bin", "broken");
        fs::create_directories(base / "b/sub");
        fs::create_directory_symlink(base / "b/sub", base / "a/link");
        const fs::path named = base / "a/link/../Games/Calderine-CN";
        ASSERT_TRUE(save_settings(row.named == Named::Installation ? Settings{.install_dir = named}
                                                                   : Settings{.game_dir = named},
                                  tmp / "data" / "settings.json"));
        const fs::path played = fs::canonical(base / "b/Games/Calderine-CN");
        // Gone counts as changed, and the next row still runs.
        const auto digest = [&] { return fs::exists(other) ? test::tree_digest(other) : std::string("gone"); };
        const auto other_before = digest();
        const auto host = start();
        row.check(host->call(row.cmd, row.args, 60s), *host, base, played);
        EXPECT_EQ(digest(), other_before);
    }
}

TEST_F(GameCommands, MoveWhoseNewPlaceCannotBeSavedLeavesTheGameWhereTheLauncherLooks) {
    const fs::path game = tmp / "lib" / "Calderine-CN";
    install_by_hand(game);
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start();
    // A folder where settings.json's temporary file goes: no save succeeds.
    fs::create_directories(tmp / "data" / "settings.json.tmp");
    const fs::path to = tmp / "moved" / "Games" / "Calderine-CN";
    const std::string failed = error(host->call("move_game", json{{"to", to.string()}}, 60s));
    EXPECT_TRUE(failed.starts_with("io: ")) << failed;
    EXPECT_TRUE(is_managed_game_dir(game));
    EXPECT_FALSE(fs::exists(to));
    EXPECT_EQ(settings()["game_dir"], game.string());
    EXPECT_FALSE(fs::exists(tmp / "data" / "move-pending.json"));
    EXPECT_EQ(host->call("game_dir_info", json{{"rescan", true}})["value"]["dir"], game.string());
}

// The check only counts what an update would move: the play button then
// runs the synchronisation, which moves it, through links planted at the
// launcher's own folders too.
TEST_F(GameCommands, CheckCountsExtrasAndTheSyncMovesThemThroughPlantedLinks) {
    serve();
    const fs::path game = tmp / "lib" / "Calderine-CN";
    install_by_hand(game);
    fs::create_directories(tmp / "outside");
    fs::create_directory_symlink(tmp / "outside", game / ".quillane");
    tmp.write("lib/Calderine-CN/MarrowgateGame/Content/Paks/mod.pak", "mod");
    tmp.write("lib/Calderine-CN/MarrowgateGame/Binaries/Win64/x.dll", "dll");
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start();
    const json nothing_to_do{{"need_files", 0}, {"need_bytes", 0}, {"total_files", 3}, {"release", "r1"}};

    EXPECT_EQ(host->call("check_game", json::object(), 30s)["value"],
              (json{{"need_files", 2}, {"need_bytes", 0}, {"total_files", 3}, {"release", "r1"}}));
    EXPECT_EQ(test::read_text(game / "MarrowgateGame/Content/Paks/mod.pak"), "mod");
    EXPECT_EQ(test::read_text(game / "MarrowgateGame/Binaries/Win64/x.dll"), "dll");
    EXPECT_FALSE(fs::exists(game / ".quillane/removed-paks"));
    EXPECT_TRUE(payloads(*host, "extra-dlls-moved").empty());

    EXPECT_EQ(host->call("sync_game", json{{"full", false}}, 60s)["value"], "ok: 0 files downloaded");
    EXPECT_EQ(fs::symlink_status(game / ".quillane").type(), fs::file_type::directory);
    EXPECT_EQ(test::read_text(game / ".quillane/removed-paks/MarrowgateGame/Content/Paks/mod.pak"), "mod");
    EXPECT_EQ(test::read_text(game / ".quillane/removed-dlls/MarrowgateGame/Binaries/Win64/x.dll"), "dll");
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
    ASSERT_EQ(payloads(*host, "extra-dlls-moved").size(), 1u);
    EXPECT_EQ(host->call("check_game", json::object(), 30s)["value"], nothing_to_do);

    // A link one level down is replaced the same way.
    fs::remove_all(game / ".quillane/removed-dlls");
    fs::create_directory_symlink(tmp / "outside", game / ".quillane/removed-dlls");
    tmp.write("lib/Calderine-CN/MarrowgateGame/Binaries/Win64/y.dll", "dll");
    EXPECT_EQ(host->call("check_game", json::object(), 30s)["value"]["need_files"], 1);
    EXPECT_EQ(host->call("sync_game", json{{"full", false}}, 60s)["value"], "ok: 0 files downloaded");
    EXPECT_EQ(test::read_text(game / ".quillane/removed-dlls/MarrowgateGame/Binaries/Win64/y.dll"), "dll");
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
    EXPECT_EQ(host->call("check_game", json::object(), 30s)["value"], nothing_to_do);
}

// A file of the player's where the launcher keeps moved paks: the pak
// cannot move; and a folder of the player's under the name of a listed
// removal, which a file delete cannot take. The sync still succeeds, names
// both to the page, announces the DLLs it did move and tells the server
// "ok". The next check asks for neither again; the next sync tries once
// more.
TEST_F(GameCommands, WhatASyncCannotMoveOrDeleteIsNamedAndTheSyncSucceeds) {
    const std::string old_pak = "MarrowgateGame/Content/Paks/old.pak";
    serve(2, {}, {old_pak});
    const fs::path game = tmp / "lib" / "Calderine-CN";
    install_by_hand(game);
    tmp.write("lib/Calderine-CN/.quillane/removed-paks", "player's");
    tmp.write("lib/Calderine-CN/MarrowgateGame/Content/Paks/z.pak", "z");
    tmp.write("lib/Calderine-CN/MarrowgateGame/Binaries/Win64/w.dll", "dll");
    tmp.write("lib/Calderine-CN/" + old_pak + "/notes.txt", "player's");
    ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    auto host = start();

    EXPECT_EQ(host->call("check_game", json::object(), 30s)["value"]["need_files"], 3);
    EXPECT_EQ(host->call("sync_game", json{{"full", false}}, 60s)["value"], "ok: 0 files downloaded");
    EXPECT_EQ(test::read_text(game / ".quillane/removed-paks"), "player's");
    EXPECT_EQ(test::read_text(game / "MarrowgateGame/Content/Paks/z.pak"), "z");
    EXPECT_EQ(test::read_text(game / old_pak / "notes.txt"), "player's");
    const auto stuck = payloads(*host, "extras-not-moved");
    ASSERT_EQ(stuck.size(), 1u) << json(host->lines()).dump();
    EXPECT_EQ(stuck[0], (json{{"paths", {old_pak, "MarrowgateGame/Content/Paks/z.pak"}}}));
    const auto moved = payloads(*host, "extra-dlls-moved");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]["names"], json::array({"w.dll"}));
    EXPECT_EQ(payloads(*host, "progress").back()["phase"], "done");
    EXPECT_NE(log_text().find("extra pak could not be moved: MarrowgateGame/Content/Paks/z.pak: "), std::string::npos);
    EXPECT_NE(log_text().find("listed file could not be deleted: " + old_pak + ": "), std::string::npos);

    EXPECT_EQ(host->call("check_game", json::object(), 30s)["value"],
              (json{{"need_files", 0}, {"need_bytes", 0}, {"total_files", 3}, {"release", "r1"}}));
    EXPECT_EQ(host->call("game_release")["value"], "r1");
    server.clear_log();
    EXPECT_TRUE(host->call("game_update_available", json::object(), 30s)["value"].is_null());
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().header("x-game-sync").value_or(""), "ok");

    // Once the way is clear, the next sync moves and deletes them.
    fs::remove(game / ".quillane/removed-paks");
    fs::remove_all(game / old_pak);
    tmp.write("lib/Calderine-CN/" + old_pak, "old");
    EXPECT_EQ(host->call("sync_game", json{{"full", false}}, 60s)["value"], "ok: 0 files downloaded");
    EXPECT_EQ(test::read_text(game / ".quillane/removed-paks/MarrowgateGame/Content/Paks/z.pak"), "z");
    EXPECT_FALSE(fs::exists(game / old_pak));
    EXPECT_EQ(payloads(*host, "extras-not-moved").size(), 1u);
}

} // namespace
} // namespace bm
