/*
 * Tests how a game launch is put together and started. expand_placeholders fills {name} slots from
 * a map, prepare_launch builds the executable path, arguments and environment while refusing
 * unsafe values, and validate_hosts_config turns the redirect IP and domains into the hosts
 * override text. launch_game_process fetches the launch config, ticket, hosts and player id,
 * checks for the net module, and starts a fake game that records its argv, cwd and environment,
 * which folder.runs() reads back. The last test drives the same flow over HTTP against a loopback
 * server, to check the order of requests and which ones carry the session token.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "launch/launch.hpp"
#include "support/fake_game.hpp"
#include "support/http_server.hpp"

namespace bm {
namespace {

using Vars = std::map<std::string, std::string>;

TEST(Placeholders, ExpandTable) {
    // a_1's value is itself a placeholder, and e is empty, to test single-pass expansion and
    // removal.
    const Vars vars = {{"cl_ticket", "T1"}, {"server", "https://s.example"}, {"a_1", "{server}"}, {"e", ""}};
    struct Row {
        const char* in;
        const char* out;
    };
    // The rows fix these rules. Names are ASCII letters, digits and underscores. Anything else in
    // braces, including {} and non-ASCII, is kept as written. Expansion is one pass, so a value is
    // never expanded again. In {{cl_ticket}} only the innermost pair expands, and an unmatched
    // brace is copied unchanged.
    const Row rows[] = {
        {"-token={cl_ticket}", "-token=T1"},
        {"{server}/x", "https://s.example/x"},
        {"{a_1}", "{server}"}, // a value is never expanded again
        {"{}", "{}"},
        {"{not a name}", "{not a name}"},
        {"{{cl_ticket}}", "{T1}"},
        {"open { only", "open { only"},
        {"{e}{e}x", "x"},
        {"no braces", "no braces"},
        {"}{cl_ticket}{", "}T1{"},
        {"{ünï}", "{ünï}"},
    };
    for (const auto& row : rows) {
        auto r = expand_placeholders(row.in, vars);
        ASSERT_TRUE(r) << row.in;
        EXPECT_EQ(*r, row.out) << row.in;
    }
    // A well-formed name that is not in the map is an error, and the error names it.
    auto missing = expand_placeholders("a{cl_ticket}{missing_1}", vars);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "launch: unresolved placeholder {missing_1}");
}

TEST(PrepareLaunch, TicketAndServerWinOverConfiguredValues) {
    // The configured server and cl_ticket values are overridden by the arguments to
    // prepare_launch, while region still comes from vars.
    const LaunchConfig cfg{.executable = "MarrowgateGame/Binaries/Win64/Game.exe",
                           .args = {"-token={cl_ticket}", "{server}/x", "{region}"},
                           .env = {{"{server}", "{region}"}, {"B", "{cl_ticket}"}},
                           .vars = {{"server", "https://evil.example"}, {"cl_ticket", "old"}, {"region", "eu"}}};
    // The arguments are the config, the game folder, the ticket and the server URL.
    auto p = prepare_launch(cfg, "/games/c", "TICK", "https://api.example");
    ASSERT_TRUE(p) << p.error().display();
    // The executable is joined to the game folder.
    EXPECT_EQ(p->executable, std::filesystem::path("/games/c/MarrowgateGame/Binaries/Win64/Game.exe"));
    EXPECT_EQ(p->args, (std::vector<std::string>{"-token=TICK", "https://api.example/x", "eu"}));
    // Values are expanded but names are not, so the literal "{server}" stays as a key.
    EXPECT_EQ(p->env, (Vars{{"{server}", "eu"}, {"B", "TICK"}})) << "names are not expanded";
}

TEST(PrepareLaunch, RefusesWhatCouldEscapeOrCorruptTheLaunch) {
    struct Row {
        LaunchConfig cfg;
        const char* error;
    };
    // The executable is refused when it is absolute or climbs out through "..", even after a
    // subfolder (a/../../b.exe). Environment names must be non-empty and free of '=', and no value
    // or argument may contain a NUL byte.
    const Row rows[] = {
        {{.executable = "../outside.exe"}, "launch: executable escapes the game directory: ../outside.exe"},
        {{.executable = "/bin/sh"}, "launch: executable escapes the game directory: /bin/sh"},
        {{.executable = "a/../../b.exe"}, "launch: executable escapes the game directory: a/../../b.exe"},
        {{.executable = "g.exe", .args = {"{nope}"}}, "launch: unresolved placeholder {nope}"},
        {{.executable = "g.exe", .env = {{"A", "{nope}"}}}, "launch: unresolved placeholder {nope}"},
        {{.executable = "g.exe", .env = {{"", "x"}}},
         "launch: invalid environment variable in the launch configuration"},
        {{.executable = "g.exe", .env = {{"A=B", "x"}}},
         "launch: invalid environment variable in the launch configuration"},
        {{.executable = "g.exe", .env = {{"A", std::string("x\0y", 3)}}},
         "launch: invalid environment variable in the launch configuration"},
        {{.executable = "g.exe", .args = {std::string("x\0y", 3)}},
         "launch: invalid argument in the launch configuration"},
    };
    for (const auto& row : rows) {
        auto p = prepare_launch(row.cfg, "/games/c", "T", "https://api");
        ASSERT_FALSE(p) << row.error;
        EXPECT_EQ(p.error().display(), row.error);
    }
}

TEST(HostsOverride, ValidationTable) {
    // The label is 240 bytes, so label + ".calderine.cn" is exactly 253 characters, the longest
    // name allowed.
    const std::string long_label(253 - std::string(".calderine.cn").size(), 'a');
    struct Row {
        HostsConfig hosts;
        const char* result; // QUILLANE_HOSTS text or the error's display text
    };
    // A nullptr result only expects failure, "*" expects success, and any other text is the hosts
    // text or the error display. Domains are sorted, deduplicated and paired with the IP, and IPv6
    // is printed in short form (2001:0db8:0:0::1 becomes 2001:db8::1). A domain must be lowercase
    // and a strict subdomain of an allowed parent, with the parent matched at a label boundary. It
    // may not have a trailing dot, an empty label, a leading hyphen or an underscore. The first
    // bad domain is the one named in the error.
    const Row rows[] = {
        {{"10.0.0.1", {"b.calderine.cn", "a.calderine-dev.cn", "b.calderine.cn"}},
         "a.calderine-dev.cn=10.0.0.1;b.calderine.cn=10.0.0.1"},
        {{"2001:0db8:0:0::1", {"x.oss.calderine.cn"}}, "x.oss.calderine.cn=2001:db8::1"},
        {{"1.2.3.4", {"t.calderine-test.cn"}}, "t.calderine-test.cn=1.2.3.4"},
        {{long_label + ".calderine.cn", {"a.calderine.cn"}}, nullptr},
        {{"1.2.3.4", {long_label + ".calderine.cn"}}, "*"},
        {{"1.2.3.4", {"a" + long_label + ".calderine.cn"}}, nullptr},
        {{"", {"a.calderine.cn"}}, "config: bad redirect ip: "},
        {{"1.2.3", {"a.calderine.cn"}}, "config: bad redirect ip: 1.2.3"},
        {{"[::1]", {"a.calderine.cn"}}, "config: bad redirect ip: [::1]"},
        {{"1.2.3.4", {}}, "config: no redirect domains"},
        {{"1.2.3.4", {"a.calderine.cn", "A.calderine.cn"}}, "config: domain not allowed: A.calderine.cn"},
        {{"1.2.3.4", {"a.calderine.cn."}}, "config: domain not allowed: a.calderine.cn."},
        {{"1.2.3.4", {"calderine.cn"}}, "config: domain not allowed: calderine.cn"},
        {{"1.2.3.4", {".calderine.cn"}}, "config: domain not allowed: .calderine.cn"},
        {{"1.2.3.4", {"-a.calderine.cn"}}, "config: domain not allowed: -a.calderine.cn"},
        {{"1.2.3.4", {"a..calderine.cn"}}, "config: domain not allowed: a..calderine.cn"},
        {{"1.2.3.4", {"a_b.calderine.cn"}}, "config: domain not allowed: a_b.calderine.cn"},
        {{"1.2.3.4", {"evil.example.com"}}, "config: domain not allowed: evil.example.com"},
        {{"1.2.3.4", {"xcalderine.cn"}}, "config: domain not allowed: xcalderine.cn"},
    };
    for (const auto& row : rows) {
        auto r = validate_hosts_config(row.hosts);
        // With one extra leading 'a', the domain grows to 254 characters and is refused. A
        // 253-character name given as the IP is refused too.
        if (row.result == nullptr) {
            EXPECT_FALSE(r) << row.hosts.ip;
            continue;
        }
        if (std::string_view(row.result) == "*") {
            EXPECT_TRUE(r) << "253 characters are allowed";
            continue;
        }
        const std::string got = r ? hosts_override_text(*r) : r.error().display();
        EXPECT_EQ(got, row.result);
    }
    // 254 characters is one too many.
    auto too_long = validate_hosts_config({"1.2.3.4", {"ab" + long_label + ".calderine.cn"}});
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().display().starts_with("config: domain not allowed: "));
}

TEST(NetModule, OnlyARegularFileCounts) {
    test::TempDir dir;
    EXPECT_FALSE(net_module_present(dir.path()));
    // A directory in place of the DLL does not count; only a regular file does.
    std::filesystem::create_directories(dir / "MarrowgateGame/Binaries/Win64/CLProxyReal.dll");
    EXPECT_FALSE(net_module_present(dir.path()));
    std::filesystem::remove(dir / "MarrowgateGame/Binaries/Win64/CLProxyReal.dll");
    dir.write("MarrowgateGame/Binaries/Win64/CLProxyReal.dll", "x");
    EXPECT_TRUE(net_module_present(dir.path()));
}

TEST(PatchEvents, FreshPairNamedAfterThisProcess) {
    auto a = create_patch_event_pair();
    auto b = create_patch_event_pair();
    ASSERT_TRUE(a && b);
    // The prefix carries this process's pid, so pairs from different launcher processes get
    // distinct names.
    const std::string prefix = "Local\\CLClientFixes-" + std::to_string(::getpid()) + "-";
    EXPECT_TRUE(a->ready_name.starts_with(prefix));
    EXPECT_TRUE(a->ready_name.ends_with("-0-ready"));
    // The failed name is the ready name with its last five characters, "ready", replaced by
    // "failed".
    EXPECT_EQ(a->failed_name, a->ready_name.substr(0, a->ready_name.size() - 5) + "failed");
    // Two calls in one process must still produce different names.
    EXPECT_NE(a->ready_name, b->ready_name);
    EXPECT_FALSE(a->ready->is_set());
    EXPECT_FALSE(a->failed->is_set());
}

TEST(LaunchGame, FakeGameReceivesTheLaunchConfiguration) {
    test::FakeGameFolder folder;
    test::StubLaunchServer server{.config = folder.config("ready")};
    // "{}" passes through unchanged, and "a b" must reach the game as one argv entry.
    server.config.args = {"-token={cl_ticket}", "{server}/x", "{}", "a b"};
    // A configured value for the hosts variable is replaced by the validated hosts text.
    server.config.env["QUILLANE_HOSTS"] = "replaced by the launcher";
    server.config.env["REGION"] = "{region}";
    server.config.vars = {{"region", "eu"}};
    // The duplicate b.calderine.cn and the unsorted order are normalised into the sorted,
    // single-entry text checked below.
    server.hosts.domains = {"b.calderine.cn", "a.calderine.cn", "b.calderine.cn"};
    const auto before = test::log_line_count();

    auto game = launch_game_process(server.bind(), "https://api.example/", folder.game());
    ASSERT_TRUE(game) << game.error().display();
    ASSERT_TRUE(game->events);
    ASSERT_TRUE(folder.wait_for_runs(1));
    const auto run = folder.runs().at(0);

    EXPECT_EQ(run["pid"], game->process.pid());
    EXPECT_EQ(run["cwd"], folder.game().string());
    // argv[0] is the full path of the executable inside the game folder, and the ticket comes from
    // the stub server.
    EXPECT_EQ(run["argv"], nlohmann::json({(folder.game() / test::kGameExeRel).string(), "-token=ticket-1",
                                           "https://api.example/x", "{}", "a b"}));
    const auto& env = run["env"];
    EXPECT_EQ(env["CL_CLIENT_FIXES_READY_EVENT"], game->events->ready_name);
    EXPECT_EQ(env["CL_CLIENT_FIXES_FAILED_EVENT"], game->events->failed_name);
    EXPECT_EQ(env["QUILLANE_HOSTS"], "a.calderine.cn=10.1.2.3;b.calderine.cn=10.1.2.3");
    EXPECT_EQ(env["QUILLANE_UID"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(env["REGION"], "eu");
    EXPECT_EQ(env["PATH"], std::getenv("PATH")) << "the launcher's own environment is kept";

    // Exactly one line is logged for the launch, naming the pid; the loop below checks that the
    // ticket never appears in any line.
    const auto lines = test::log_lines_since(before);
    EXPECT_EQ(lines, std::vector<std::string>{fmt::format("game launched (pid {})", game->process.pid())});
    for (const auto& l : lines)
        EXPECT_EQ(l.find("ticket-1"), std::string::npos) << "the ticket is never logged";
}

TEST(LaunchGame, StartsWithoutAPlayerIdWhenThereIsNone) {
    struct Row {
        std::optional<std::string> public_id;
        const char* log;
    };
    // The game still starts in each row, but without the player id variable. The first log line
    // explains why: there is no id, the id is refused (here, an uppercase one), or /auth/me
    // failed.
    const Row rows[] = {
        {std::nullopt, "QUILLANE_UID not set: no public_id from /auth/me"},
        {"ABCDEF0123456789abcdef0123456789", "QUILLANE_UID not set: no public_id from /auth/me"},
        {"auth-failure", "QUILLANE_UID not set: /auth/me failed: api error AUTH: expired"},
    };
    for (const auto& row : rows) {
        test::FakeGameFolder folder;
        test::StubLaunchServer server{.config = folder.config("exit:0")};
        server.user->public_id = row.public_id;
        // For this row the stub user result is replaced with an API failure, so the public_id set
        // just above is never read.
        if (row.public_id == "auth-failure") server.user = fail(CoreError::api("AUTH", "expired"));
        const auto before = test::log_line_count();
        auto game = launch_game_process(server.bind(), "https://api", folder.game());
        ASSERT_TRUE(game) << game.error().display();
        ASSERT_TRUE(folder.wait_for_runs(1));
        EXPECT_FALSE(folder.runs().at(0)["env"].contains("QUILLANE_UID"));
        EXPECT_EQ(test::log_lines_since(before).at(0), row.log);
    }
}

TEST(LaunchGame, NothingStartsWhenACheckFails) {
    struct Row {
        const char* name;
        std::function<void(test::FakeGameFolder&, test::StubLaunchServer&)> setup;
        const char* error;
    };
    // Each row breaks one precondition. The record file must then be absent, which shows that no
    // game process ran.
    const Row rows[] = {
        {"no net module",
         [](auto& f, auto&) { std::filesystem::remove(f.game() / "MarrowgateGame/Binaries/Win64/CLProxyReal.dll"); },
         "config: NET_MODULE_MISSING"},
        {"executable outside the game folder", [](auto&, auto& s) { s.config.executable = "../fake_game"; },
         "launch: executable escapes the game directory: ../fake_game"},
        {"missing executable", [](auto&, auto& s) { s.config.executable = "MarrowgateGame/Binaries/Win64/none.exe"; },
         "launch: game executable not found: "},
        {"bad hosts", [](auto&, auto& s) { s.hosts.ip = ""; }, "config: bad redirect ip: "},
        {"configuration refused", [](auto&, auto& s) { s.config_error = CoreError::api("AUTH", "login"); },
         "api error AUTH: login"},
        {"no ticket",
         [](auto&, auto& s) {
             s.ticket = [](int) -> Result<std::string> { return fail(CoreError::network("no cl_ticket in response")); };
         },
         "network: no cl_ticket in response"},
    };
    for (const auto& row : rows) {
        test::FakeGameFolder folder;
        // The would-be escape target is a real, runnable copy of the game.
        std::filesystem::copy_file(folder.game() / test::kGameExeRel, folder.game().parent_path() / "fake_game");
        test::StubLaunchServer server{.config = folder.config("ready")};
        row.setup(folder, server);
        auto game = launch_game_process(server.bind(), "https://api", folder.game());
        ASSERT_FALSE(game) << row.name;
        EXPECT_TRUE(game.error().display().starts_with(row.error)) << row.name << ": " << game.error().display();
        EXPECT_FALSE(std::filesystem::exists(folder.record())) << row.name;
    }
}

TEST(LaunchGame, ThroughTheProjectApiOnALoopbackServer) {
    test::FakeGameFolder folder;
    test::HttpServer srv;
    const auto cfg = folder.config("exit:0");
    nlohmann::json env = {{"FAKE_GAME_RECORD", folder.record().string()}, {"FAKE_GAME_SCRIPT", "exit:0"}};
    srv.reply(
        "/launcher/api/launch-config", 200,
        nlohmann::json(
            {{"e", "NONE"},
             {"d", {{"executable", cfg.executable}, {"args", {"-token={cl_ticket}", "-api={server}"}}, {"env", env}}}})
            .dump());
    srv.reply("/auth/cl-ticket", 200, R"({"e":"NONE","d":{"cl_ticket":"T-42"}})");
    srv.reply("/launcher/api/hosts", 200, R"({"ip":"127.0.0.9","domains":["game.calderine.cn"]})");
    srv.reply(
        "/auth/me", 200,
        R"({"e":"NONE","d":{"id":"1","username":"u","nickname":"n","public_id":"ffffffffffffffffffffffffffffffff"}})");

    // The base is given with a trailing slash, yet {server} expands without it, as argv[2] shows.
    auto game = launch_game_process(srv.base() + "/", "session-token", folder.game());
    ASSERT_TRUE(game) << game.error().display();
    ASSERT_TRUE(folder.wait_for_runs(1));
    const auto run = folder.runs().at(0);
    EXPECT_EQ(run["argv"][1], "-token=T-42");
    EXPECT_EQ(run["argv"][2], "-api=" + srv.base());
    EXPECT_EQ(run["env"]["QUILLANE_HOSTS"], "game.calderine.cn=127.0.0.9");
    EXPECT_EQ(run["env"]["QUILLANE_UID"], "ffffffffffffffffffffffffffffffff");

    std::vector<std::string> calls;
    for (const auto& r : srv.requests()) {
        calls.push_back(r.method + " " + r.path);
        // Every call except the hosts request carries the session token in x-access-token.
        const bool with_token = r.path != "/launcher/api/hosts";
        EXPECT_EQ(r.header("x-access-token"), with_token ? std::optional<std::string>("session-token") : std::nullopt)
            << r.path;
    }
    // The calls must come in this order: launch config, ticket, hosts, then player id.
    EXPECT_EQ(calls, (std::vector<std::string>{"GET /launcher/api/launch-config", "POST /auth/cl-ticket",
                                               "GET /launcher/api/hosts", "GET /auth/me"}));

    // A refusal from the server ends the launch with the server's words.
    folder.reset();
    srv.reply("/auth/cl-ticket", 200, R"({"e":"BANNED","d":"until tomorrow"})");
    auto refused = launch_game_process(srv.base(), "session-token", folder.game());
    ASSERT_FALSE(refused);
    // A non-NONE code ends the launch, and the UI string is that code followed by the JSON text of
    // d.
    EXPECT_EQ(error_to_ui_string(refused.error()), "BANNED: \"until tomorrow\"");
    EXPECT_FALSE(std::filesystem::exists(folder.record()));
}

} // namespace
} // namespace bm
