// A login through the real start-up and dispatcher never waits on the
// desktop's keyring: missing, locked, asking to be created or hung, the
// player is signed in for the run within the store's time bound, and nothing
// the run started on its bus outlives it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/secret.hpp"
#include "services/log.hpp"
#include "support/command_harness.hpp"
#include "support/http_server.hpp"
#include "support/live_processes.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kSilentService = BM_TEST_BINARY_DIR "/tests/silent_secret_service";

// Waits (bounded) until the keyring owns its name, so the host meets it.
const std::string kAwaitKeyring =
    "for i in $(seq 200); do dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break; "
    "sleep 0.05; done; ";
const std::string kUnlockedKeyring =
    "echo -n pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & " + kAwaitKeyring;

struct KeyringCase {
    const char* name;
    // Run in the host's private session before the host starts; none: no bus.
    std::optional<std::string> prelude;
    bool remembered;
    // A keyring that refuses the token is logged. One that could not be
    // opened at start (none, or none that answers) leaves the run's memory
    // store, and that store fails nothing.
    bool refusal_logged;
};

void PrintTo(const KeyringCase& c, std::ostream* os) { *os << c.name; }

// Processes whose environment carries `mark`: what this case started.
std::size_t processes_marked(const std::string& mark) { return test::processes_with_env(mark).size(); }

bool have(const char* program) { return fs::exists(fs::path("/usr/bin") / program); }

const KeyringCase kCases[] = {
    {"no session bus", std::nullopt, false, false},
    // The bus starts the system's keyring on demand; with no keyring yet
    // a write asks the player to choose a password, and nobody answers.
    {"a bus without a keyring", "", false, true},
    {"a locked keyring",
     kUnlockedKeyring + "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                        ">/dev/null; ",
     false, true},
    {"a keyring that never answers",
     kSilentService + " | (read ready; echo $ready >&2; cat >/dev/null) & " + kAwaitKeyring, false, false},
    {"an unlocked keyring", kUnlockedKeyring, true, false},
};

class LoginKeyring : public ::testing::TestWithParam<KeyringCase> {};

TEST_P(LoginKeyring, SignsInWithinTheBoundAndLeavesNothingRunning) {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon")) GTEST_SKIP() << "no dbus-run-session/keyring";
    const KeyringCase& c = GetParam();
    const auto bound = platform::kSecretCallBound;
    test::TempDir tmp;
    test::HttpServer server;
    test::serve_sign_in(server, "tok-9");
    tmp.write("launcher.json", R"({"server":")" + server.base() + R"("})");
    for (const char* d : {"home", "config", "runtime"})
        fs::create_directories(tmp / d);
    const std::string mark = "BM_KEYRING_CASE=" + tmp.path().string();
    std::map<std::string, std::string> env{{"HOME", (tmp / "home").string()},
                                           {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                           {"XDG_DATA_HOME", (tmp / "home" / "share").string()},
                                           {"XDG_RUNTIME_DIR", (tmp / "runtime").string()},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"BM_KEYRING_CASE", tmp.path().string()}};
    std::vector<std::string> argv;
    const std::string host = test::command_host_path().string();
    const std::string args = " '" + (tmp / "launcher.json").string() + "' '" + (tmp / "data").string() + "'";
    if (c.prelude) {
        argv = {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", *c.prelude + host + args};
    } else {
        argv = {host, (tmp / "launcher.json").string(), (tmp / "data").string()};
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp / "no-bus").string();
    }

    const auto started = Clock::now();
    test::CommandHost app(argv, env);
    ASSERT_TRUE(app.ready()) << json(app.lines()).dump();
    EXPECT_LT(Clock::now() - started, 2 * bound + std::chrono::seconds(15)) << "start-up waited on the keyring";

    const auto asked = Clock::now();
    const auto answer = app.call("kook_redeem", json{{"code", "ABCD2345"}});
    const auto took = Clock::now() - asked;
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["username"], "ada");
    EXPECT_EQ(answer["value"]["remembered"], c.remembered);
    EXPECT_LT(took, bound + std::chrono::seconds(10)) << "the login waited on the keyring";

    // Signed in for the run: the token serves the next request either way.
    const auto restored = app.call("restore_session");
    EXPECT_EQ(restored["value"]["user"]["username"], "ada") << restored.dump();
    EXPECT_EQ(server.request_count("/auth/me"), 1u);
    EXPECT_EQ(app.finish(std::chrono::seconds(30)), 0);

    const auto log = test::read_text(tmp / "data" / "logs" / "launcher.log");
    EXPECT_EQ(log.find("tok-9"), std::string::npos) << "the token never reaches the log";
    EXPECT_EQ(log.find("cannot persist token: ") != std::string::npos, c.refusal_logged) << log;

    // The bus and the keyring end after the host, each once it sees its
    // peers gone.
    test::wait_until([&] { return processes_marked(mark) == 0; });
    EXPECT_EQ(processes_marked(mark), 0u) << "a bus, keyring or helper outlived the run";
}

INSTANTIATE_TEST_SUITE_P(States, LoginKeyring, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char ch : std::string(info.param.name))
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
    return name;
});

} // namespace
} // namespace bm
