#include "demo_server/stand_in.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>

#include "base/json.hpp"
#include "files/verify.hpp"
#include "platform/fs.hpp"
#include "server/api.hpp"
#include "server/endpoints.hpp"
#include "server/manifest.hpp"
#include "support/minisign_signer.hpp"

namespace bm::demo {

// One file of the demo game, as the stand-in serves it (a member of its
// state, so not in the anonymous namespace).
struct DemoFile {
    std::string path;
    std::shared_ptr<const std::string> bytes;
};

namespace {

using json::OValue;
using namespace std::chrono_literals;

// One table serves both directions. parse_mode looks names up in it, mode_name maps modes back
// with "normal" as the fallback, and mode_names lists its order for usage text.
constexpr std::pair<Mode, std::string_view> kModes[] = {
    {Mode::Normal, "normal"},          {Mode::Slow, "slow"},     {Mode::Cut, "cut"},
    {Mode::WrongBytes, "wrong-bytes"}, {Mode::Errors500, "500"}, {Mode::Maintenance, "maintenance"},
    {Mode::Notice, "notice"},
};

// The demo update package, started by the launcher as its installer with
// --passive --launcher PATH --pid PID: it waits for that launcher to end,
// starts it again and stays until the restarted one ends, saying how it
// ended (the demo follows the restarted launcher through it). Its messages
// go to the error output: the launcher's standard output may be a test's
// page driver.
constexpr std::string_view kInstallerScript =
    "#!/bin/sh\n"
    "launcher=; pid=\n"
    "while [ $# -gt 0 ]; do\n"
    "  case \"$1\" in\n"
    "    --launcher) launcher=$2; shift ;;\n"
    "    --pid) pid=$2; shift ;;\n"
    "  esac\n"
    "  shift\n"
    "done\n"
    "[ -n \"$launcher\" ] || { echo 'demo update: no --launcher given' >&2; exit 2; }\n"
    "while [ -n \"$pid\" ] && kill -0 \"$pid\" 2>/dev/null; do sleep 0.2; done\n"
    "echo \"demo update: restarting $launcher\" >&2\n"
    "\"$launcher\"\n"
    "status=$?\n"
    "log=\"${XDG_DATA_HOME:-$HOME/.local/share}/cn.brightmere.launcher/logs/launcher.log\"\n"
    "if [ $status -gt 128 ]; then\n"
    "  echo \"demo update: the restarted launcher crashed (signal $((status - 128))); its log: $log\" >&2\n"
    "else\n"
    "  echo \"demo update: the restarted launcher ended with exit status $status\" >&2\n"
    "fi\n"
    "exit $status\n";

// The seed fixes the bytes, so every start produces the same content and therefore the same
// manifest hashes, and files the launcher already downloaded still verify after a restart.
std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// Sizes are 24 MiB, 3 MiB and 64 KiB of seeded bytes, plus the Windows client embedded at build
// time under kClientPath. Each entry's bytes sit in a shared_ptr so the file map and running
// responses can share them without copying.
std::vector<DemoFile> demo_game() {
    auto file = [](std::string path, std::string bytes) {
        return DemoFile{std::move(path), std::make_shared<const std::string>(std::move(bytes))};
    };
    return {
        file(std::string(kClientPath), std::string(demo_game_client())),
        file("MarrowgateGame/Content/Paks/pakchunk0-WindowsClient.pak", pseudo_random_bytes(24 << 20, 1)),
        file("MarrowgateGame/Content/Paks/pakchunk1-WindowsClient.pak", pseudo_random_bytes(3 << 20, 2)),
        // The game's network module, which a launch requires.
        file("MarrowgateGame/Binaries/Win64/CLProxyReal.dll", pseudo_random_bytes(64 << 10, 3)),
        file("Engine/Binaries/ThirdParty/readme.txt", "demo files for the local launcher server\n"),
    };
}

// A success reply carries "NONE" in "e" and the payload in "d". error_envelope below uses the same
// shape with the error code in "e".
OValue envelope(OValue data) {
    OValue o = OValue::object();
    o["e"] = "NONE";
    o["d"] = std::move(data);
    return o;
}

OValue error_envelope(std::string_view code, OValue data) {
    OValue o = OValue::object();
    o["e"] = std::string(code);
    o["d"] = std::move(data);
    return o;
}

// Every JSON route answers through this helper. The status defaults to 200, so error envelopes
// still arrive as 200 unless a status is passed, as in the 500 mode.
void reply(httplib::Response& res, const OValue& v, int status = 200) {
    res.status = status;
    res.set_content(json::dump(v), "application/json");
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each byte becomes two hex digits, so 16 bytes give a 32-character token. If OpenSSL cannot
// supply random bytes, it falls back to the seeded generator keyed on the current milliseconds.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
        raw = pseudo_random_bytes(bytes, static_cast<unsigned>(now_ms()));
    std::string out;
    for (unsigned char c : raw)
        out += fmt::format("{:02x}", c);
    return out;
}

// "26.1115.1" -> "26.1115.2"; none for a version that is not dot-separated
// numbers.
std::optional<std::string> next_version(std::string_view v) {
    // Without a dot the whole text counts as the last part, so "7" gives "8". At most nine digits
    // keep stoul well in range: "1.999999999" gives "1.1000000000", while "1.2a" or "1." give
    // none.
    const auto dot = v.rfind('.');
    const auto last = v.substr(dot == std::string_view::npos ? 0 : dot + 1);
    if (last.empty() || last.size() > 9 || last.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return fmt::format("{}{}", v.substr(0, v.size() - last.size()), std::stoul(std::string(last)) + 1);
}

} // namespace

// Names must match exactly and case counts, so "Normal" is unknown.
std::optional<Mode> parse_mode(std::string_view name) {
    for (const auto& [m, n] : kModes)
        if (n == name) return m;
    return std::nullopt;
}

std::string_view mode_name(Mode mode) {
    for (const auto& [m, n] : kModes)
        if (m == mode) return n;
    return "normal";
}

std::string mode_names() {
    std::string out;
    for (const auto& [m, n] : kModes)
        out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

// Everything the server's handlers use lives here and is reached through `this` in each route.
// `files` and `tokens` use std::less<> so a string_view can look them up without building a
// string.
struct StandIn::State {
    StandInOptions options;
    test::MinisignKey key;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string base;
    std::vector<DemoFile> game;
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files; // by URL path below /files/
    Manifest manifest;
    std::string package = std::string(kInstallerScript);

    // These are atomics because set_mode, set_offer_update and /demo/mode change them while
    // request threads read them. package_downloads counts fetches of the update package.
    std::atomic<Mode> mode{Mode::Normal};
    std::atomic<std::size_t> package_downloads{0};
    std::atomic<bool> offer_update{true};
    // Guards tokens, reports and device_reports, which requests and received() touch from
    // different threads.
    mutable std::mutex mu;
    std::set<std::string, std::less<>> tokens;
    std::vector<std::filesystem::path> reports;
    std::vector<std::filesystem::path> device_reports;

    OValue user() const {
        return OValue{{"id", "10001"},
                      {"username", "demo"},
                      {"nickname", "演示玩家"},
                      {"public_id", "0123456789abcdef0123456789abcdef"}};
    }

    // Each call reads the clock, so its times move with the request. Maintenance began ten minutes
    // ago, ends in an hour and refuses play; Notice announces one starting in ten minutes but
    // still allows play; every other mode reports the service open.
    OValue service() const {
        const auto now = now_ms();
        switch (mode.load()) {
        case Mode::Maintenance:
            return OValue{{"state", "maintenance"},
                          {"title", "服务器维护中"},
                          {"message", "演示服务器正在维护，维护结束后即可进入游戏"},
                          {"starts_at", now - 600'000},
                          {"ends_at", now + 3'600'000},
                          {"server_time", now},
                          {"version", 2},
                          {"allow_play", false}};
        case Mode::Notice:
            return OValue{
                {"state", "notice"},          {"title", "维护预告"}, {"message", "演示服务器将在十分钟后维护"},
                {"starts_at", now + 600'000}, {"server_time", now},  {"version", 1},
                {"allow_play", true}};
        default: return OValue{{"state", "open"}, {"server_time", now}, {"version", 0}, {"allow_play", true}};
        }
    }

    // The sessions handed out live in the server's folder, so a login is
    // still known when the demo starts again.
    std::filesystem::path tokens_file() const { return options.dir / "tokens.json"; }

    // Runs once from start, before any request. A read that works but finds no file leaves the set
    // empty. A read failure or a list that does not parse moves the file aside to tokens.json.bad
    // and starts with nobody logged in. An empty dir keeps sessions only in memory.
    void load_tokens() {
        if (options.dir.empty()) return;
        const auto file = tokens_file();
        auto text = platform::read_state_file(file, 1 << 20);
        if (text && !*text) return; // none kept yet
        std::string why;
        if (text) {
            auto list = json::from_text<std::vector<std::string>>(**text);
            if (list) {
                tokens.insert(list->begin(), list->end());
                return;
            }
            why = list.error().display();
        } else {
            why = text.error().display();
        }
        // Kept aside, not overwritten by the next login.
        std::error_code ec;
        std::filesystem::rename(file, std::filesystem::path(file) += ".bad", ec);
        std::fprintf(stderr, "demo server: %s is unreadable (%s); moved to tokens.json.bad, nobody is logged in\n",
                     file.c_str(), why.c_str());
    }

    // With `mu` held.
    void save_tokens() const {
        // Rewrites the whole set through a temporary sibling on each login and logout. A failure
        // is printed, and the session still works until the server stops.
        if (options.dir.empty()) return;
        std::error_code ec;
        std::filesystem::create_directories(options.dir, ec);
        const auto file = tokens_file();
        const std::vector<std::string> list(tokens.begin(), tokens.end());
        if (auto saved = platform::write_file_atomic(file, platform::tmp_sibling(file), json::to_text(list)); !saved)
            std::fprintf(stderr, "demo server: cannot keep the sessions in %s: %s\n", file.c_str(),
                         saved.error().display().c_str());
    }

    // A token counts only when it is in the set, so tokens from a logout or an earlier, unsaved
    // run read as not logged in.
    std::optional<std::string> token_of(const httplib::Request& req) const {
        if (!req.has_header("x-access-token")) return std::nullopt;
        std::string t = req.get_header_value("x-access-token");
        std::lock_guard lk(mu);
        if (!tokens.contains(t)) return std::nullopt;
        return t;
    }

    // seq is the current Unix second, so a list fetched later never has a smaller seq than an
    // earlier one. Both servers and update point back at this server, and the list is signed with
    // this run's key.
    std::string signed_list() const {
        EndpointList list;
        list.v = 1;
        list.seq = static_cast<std::uint64_t>(now_ms() / 1000);
        list.servers = {base};
        list.update = {base + std::string(kUpdatePathSuffix)};
        return key.signed_list(json::to_text(list));
    }

    // Creates the folder under options.dir as needed and replaces any file of the same name.
    // Callers pass names numbered by list size while holding `mu`.
    std::filesystem::path store(std::string_view folder, std::string_view name, std::string_view bytes) const {
        const auto dir = options.dir / folder;
        std::filesystem::create_directories(dir);
        auto path = dir / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    void serve_game_file(const httplib::Request& req, httplib::Response& res,
                         std::shared_ptr<const std::string> bytes) const {
        // The mode is read once per response, so a mode change affects only later downloads.
        const Mode m = mode.load();
        // XOR with 0x5A keeps the length, so the size in the manifest still matches while the
        // SHA-256 does not. The copy leaves the shared original unchanged.
        if (m == Mode::WrongBytes) {
            auto wrong = std::make_shared<std::string>(*bytes);
            for (auto& c : *wrong)
                c = static_cast<char>(c ^ 0x5A);
            bytes = std::move(wrong);
        }
        res.set_header("Accept-Ranges", "bytes");
        // The transport picks the requested range out of [offset, length).
        res.set_content_provider(
            bytes->size(), "application/octet-stream",
            [bytes, m, sent = std::make_shared<std::size_t>(0), limit = std::make_shared<std::optional<std::size_t>>()](
                std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // `sent` and `limit` belong to this one response. The limit is half the length
                // asked for on the first call. For a whole 24 MiB file that is 12 MiB: 192 pieces
                // of 64 KiB go out, then returning false drops the connection.
                if (m == Mode::Cut) {
                    if (!*limit) *limit = length / 2;
                    if (*sent >= **limit) return false; // breaks the connection off
                    length = std::min(length, **limit - *sent);
                }
                // Each call writes at most 64 KiB. In Slow mode each piece waits 250 ms, about 256
                // KiB/s, so the 24 MiB pack takes roughly 96 s.
                const std::size_t piece = std::min<std::size_t>(length, 64 << 10);
                if (m == Mode::Slow) std::this_thread::sleep_for(250ms);
                *sent += piece;
                return sink.write(bytes->data() + offset, piece);
            });
        (void)req;
    }

    void install_routes() {
        auto& s = server;
        // Hostile modes that apply to every route; the demo's own control
        // routes stay usable.
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Paths under /demo/ skip the hostile modes, so a test can always read or reset the
            // mode.
            if (req.path.starts_with("/demo/")) return httplib::Server::HandlerResponse::Unhandled;
            const Mode m = mode.load();
            if (m == Mode::Errors500) {
                reply(res, error_envelope("INTERNAL", OValue{{"message", "演示服务器出错（500 模式）"}}), 500);
                return httplib::Server::HandlerResponse::Handled;
            }
            // Slow delays every API call by 800 ms, but not file downloads, which Slow already
            // throttles per piece.
            if (m == Mode::Slow && !req.path.starts_with("/files/")) std::this_thread::sleep_for(800ms);
            return httplib::Server::HandlerResponse::Unhandled;
        });

        s.Get("/launcher/api/ping", [](const httplib::Request&, httplib::Response& res) {
            reply(res, OValue{{"app", "quillane"}});
        });
        s.Get("/launcher/api/hosts", [](const httplib::Request&, httplib::Response& res) {
            reply(res, OValue{{"ip", "127.0.0.1"}, {"domains", OValue::array({"game.calderine-test.cn"})}});
        });
        s.Get("/launcher/api/status", [this](const httplib::Request&, httplib::Response& res) {
            reply(res, OValue{{"ok", true}, {"players_online", 42}, {"service", service()}});
        });
        s.Get("/launcher/api/service",
              [this](const httplib::Request&, httplib::Response& res) { reply(res, envelope(service())); });
        s.Get("/launcher/api/news", [this](const httplib::Request&, httplib::Response& res) {
            const std::string about = base + "/demo/about";
            OValue news = OValue::array();
            news.push_back(
                OValue{{"tab", "公告"}, {"title", "本地演示服务器已启动"}, {"date", "12-01"}, {"url", about}});
            news.push_back(
                OValue{{"tab", "公告"}, {"title", "登录码 " + std::string(kDemoLoginCode)}, {"date", "12-01"}});
            news.push_back(OValue{{"tab", "活动"}, {"title", "试试下载、检查和开始游戏"}, {"date", "12-01"}});
            reply(res, OValue{{"news", news}, {"links", OValue{{"site", about}}}});
        });
        s.Get("/demo/about", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><meta charset=utf-8><title>Calderine demo</title>"
                            "<p>This is the launcher's local demo server.</p>",
                            "text/html; charset=utf-8");
        });

        s.Get("/launcher/api/game-files",
              [this](const httplib::Request&, httplib::Response& res) { reply(res, json::to_value(manifest)); });
        s.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            // Seven characters drop the "/files/" prefix, leaving the path as listed in the
            // manifest. Unknown paths get a bare 404.
            const auto it = files.find(std::string_view(req.path).substr(7));
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            serve_game_file(req, res, it->second);
        });

        s.Post("/auth/kook-bot/redeem", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = json::parse(req.body);
            // A body that is not an object with a string "code" leaves the code empty, and it then
            // fails the comparison below as an invalid code.
            const auto code = body && body->is_object() && body->contains("code") && (*body)["code"].is_string()
                                  ? normalize_login_code((*body)["code"].get<std::string>())
                                  : std::nullopt;
            // Maintenance is checked before the code, so even the right code is refused, and the
            // reply carries the current service state.
            if (mode.load() == Mode::Maintenance) return reply(res, error_envelope("MAINTENANCE", service()));
            if (code != kDemoLoginCode)
                return reply(res, error_envelope("KOOK_CODE_INVALID", OValue{{"message", "unknown login code"}}));
            // Each login adds a new token, and earlier ones stay valid. It is stored and saved
            // under `mu` before the reply, so a restart right afterwards still knows it.
            const std::string token = "demo-" + random_hex(16);
            {
                std::lock_guard lk(mu);
                tokens.insert(token);
                save_tokens();
            }
            // Thirty days ahead, in Unix seconds: now plus 2,592,000.
            const auto expires = static_cast<std::uint64_t>(now_ms() / 1000 + 30 * 24 * 3600);
            reply(res, envelope(OValue{{"token", token}, {"expires_at", expires}, {"user", user()}}));
        });
        s.Get("/auth/me", [this](const httplib::Request& req, httplib::Response& res) {
            if (!token_of(req)) return reply(res, error_envelope("AUTH", OValue{{"message", "not logged in"}}));
            reply(res, envelope(user()));
        });
        s.Post("/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
            // Logging out without a valid token still answers success.
            if (auto t = token_of(req)) {
                std::lock_guard lk(mu);
                tokens.erase(*t);
                save_tokens();
            }
            reply(res, envelope(nullptr));
        });
        s.Post("/auth/device", [this](const httplib::Request& req, httplib::Response& res) {
            if (!token_of(req)) return reply(res, error_envelope("AUTH", OValue{{"message", "not logged in"}}));
            std::lock_guard lk(mu);
            // Numbered by how many were received, so the first is device-reports/1.json. The lock
            // keeps the count and the push together.
            device_reports.push_back(
                store("device-reports", fmt::format("{}.json", device_reports.size() + 1), req.body));
            reply(res, envelope(nullptr));
        });
        s.Post("/auth/cl-ticket", [this](const httplib::Request& req, httplib::Response& res) {
            if (!token_of(req)) return reply(res, error_envelope("AUTH", OValue{{"message", "not logged in"}}));
            if (mode.load() == Mode::Maintenance) return reply(res, error_envelope("MAINTENANCE", service()));
            // The ticket is new random hex on every request and is not kept, so nothing here
            // checks it later.
            reply(res, envelope(OValue{{"cl_ticket", "demo-ticket-" + random_hex(8)}}));
        });
        s.Get("/launcher/api/launch-config", [this](const httplib::Request& req, httplib::Response& res) {
            if (!token_of(req)) return reply(res, error_envelope("AUTH", OValue{{"message", "not logged in"}}));
            // The placeholders stay literal here; the launcher fills in {cl_ticket} and {server}.
            reply(res, envelope(OValue{{"executable", std::string(kClientPath)},
                                       {"args", OValue::array({"-ticket={cl_ticket}", "-server={server}"})}}));
        });
        s.Post("/launcher/api/dl-probe",
               [](const httplib::Request&, httplib::Response& res) { reply(res, envelope(nullptr)); });
        s.Post("/launcher/api/report", [this](const httplib::Request& req, httplib::Response& res) {
            // Every zip begins with "PK", so this rejects bodies that cannot be an archive without
            // opening them.
            if (!req.body.starts_with("PK"))
                return reply(res, error_envelope("NOT_ZIP", OValue{{"message", "not a zip"}}));
            std::lock_guard lk(mu);
            // Codes count up from DEMO-0001. The x-report-meta header is stored as a .meta file
            // beside the zip, empty when the header is absent.
            const std::string code = fmt::format("DEMO-{:04}", reports.size() + 1);
            reports.push_back(store("reports", code + ".zip", req.body));
            store("reports", code + ".meta", req.get_header_value("x-report-meta"));
            reply(res, envelope(OValue{{"code", code}}));
        });

        // Signed endpoint lists and self-update.
        for (const char* path : {"/launcher/endpoints.json", "/launcher/api/endpoints"}) {
            s.Get(path, [this](const httplib::Request&, httplib::Response& res) {
                res.set_content(signed_list(), "application/json");
            });
        }
        s.Get(R"(/launcher/api/update/([^/]+)/([^/]+)/([^/]+))", [this](const httplib::Request& req,
                                                                        httplib::Response& res) {
            // The three captures are platform parts and the launcher's current version. Only the
            // third sets the offer, and the first two form the platform key, such as
            // "linux-x86_64".
            const auto next = next_version(req.matches[3].str());
            // 204 means no update: offers are off, the version is not numeric, or the package has
            // already been fetched once, so the restarted launcher is not offered the same update
            // again.
            if (!offer_update.load() || package_downloads.load() > 0 || !next) {
                res.status = 204;
                return;
            }
            const std::string url = fmt::format("{}/launcher/pkg/brightmere-{}", base, *next);
            test::SignOptions sign;
            sign.prehashed = true;
            sign.trusted_comment =
                fmt::format("timestamp:{}\tfile:brightmere-{}\tversion:{}", now_ms() / 1000, *next, *next);
            // The signature covers the installer script that the package route serves, with a
            // trusted comment naming the new version and file.
            const std::string signature = key.signature_text(package, sign);
            OValue platform{{"url", url}, {"signature", signature}};
            reply(res, OValue{{"version", *next},
                              {"notes", "演示更新：安装后启动器会重新打开"},
                              {"pub_date", "2026-12-01T00:00:00Z"},
                              {"optional", true},
                              {"url", url},
                              {"signature", signature},
                              {"platforms",
                               OValue{{fmt::format("{}-{}", req.matches[1].str(), req.matches[2].str()), platform}}}});
        });
        s.Get(R"(/launcher/pkg/brightmere-[0-9.]+)", [this](const httplib::Request&, httplib::Response& res) {
            // Counting here rather than at the offer means an offer the launcher turns down keeps
            // being made.
            ++package_downloads;
            res.set_content(package, "application/octet-stream");
        });

        // The demo's own control: the hostile modes.
        s.Get("/demo/mode", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(mode_name(mode.load())) + "\n", "text/plain");
        });
        s.Post("/demo/mode", [this](const httplib::Request& req, httplib::Response& res) {
            // An unknown or missing `set` answers 400 with the list of names and leaves the mode
            // unchanged.
            const auto m = parse_mode(req.get_param_value("set"));
            if (!m) {
                res.status = 400;
                res.set_content("modes: " + mode_names() + "\n", "text/plain");
                return;
            }
            // Applies to requests that start afterwards; a running download keeps the mode it read
            // when it began.
            mode = *m;
            std::fprintf(stderr, "demo server: mode %s\n", std::string(mode_name(*m)).c_str());
            res.set_content(std::string(mode_name(*m)) + "\n", "text/plain");
        });
    }
};

StandIn::StandIn(std::shared_ptr<State> state) : state_(std::move(state)) {}

StandIn::~StandIn() { stop(); }

// The order matters: mode and sessions are set before any request can arrive, routes are installed
// before the loop starts, and start returns only after the loop runs.
Result<std::unique_ptr<StandIn>> StandIn::start(StandInOptions options) {
    auto st = std::make_shared<State>();
    st->options = std::move(options);
    st->mode = st->options.mode;
    st->offer_update = st->options.offer_update;
    st->load_tokens();
    // Without the transport's default SO_REUSEPORT: a second server on the
    // same port must fail to bind, not share the port with the first.
    st->server.set_socket_options([](socket_t sock) {
        // Only SO_REUSEADDR is set, so a port left in TIME_WAIT can be taken again quickly.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Port 0 lets the system pick a free port, and bind_to_any_port returns the one it chose. A
    // failed bind leaves port at 0, which the check below turns into an error.
    if (st->options.port == 0) {
        st->port = st->server.bind_to_any_port("127.0.0.1");
    } else if (st->server.bind_to_port("127.0.0.1", st->options.port)) {
        st->port = st->options.port;
    }
    if (st->port <= 0)
        return fail(CoreError::io(
            fmt::format("cannot listen on 127.0.0.1:{} (is another demo server running?)", st->options.port)));
    st->base = fmt::format("http://127.0.0.1:{}", st->port);

    st->game = demo_game();
    st->manifest.version = 2;
    st->manifest.release = "demo-1";
    st->manifest.sources = {st->base + "/files/"};
    // Each manifest entry takes its size and SHA-256 from the real bytes; the WrongBytes mode
    // later breaks the hash and not the size.
    for (const auto& f : st->game) {
        st->files.emplace(f.path, f.bytes);
        st->manifest.files.push_back({f.path, f.bytes->size(), sha256_hex(*f.bytes)});
    }
    st->install_routes();
    // The thread gets a raw pointer. The State it points to stays alive because StandIn holds it
    // and joins this thread in stop, which the destructor also calls.
    st->thread = std::thread([raw = st.get()] { raw->server.listen_after_bind(); });
    // A stop before the loop runs would be missed and leave it running.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits at most ten seconds. If the loop has not started by then, the server is still
    // returned.
    while (!st->server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return std::unique_ptr<StandIn>(new StandIn(std::move(st)));
}

int StandIn::port() const { return state_->port; }
std::string StandIn::base() const { return state_->base; }
std::string StandIn::public_key_setting() const { return state_->key.public_key_setting(); }

std::string StandIn::launcher_json(const std::optional<std::filesystem::path>& managed_dir) const {
    // Points the launcher at this server and at its signed endpoint list; managed_dir is added
    // only when given.
    OValue o{{"server", state_->base}, {"endpoint_lists", OValue::array({state_->base + "/launcher/endpoints.json"})}};
    if (managed_dir) o["managed_dir"] = managed_dir->string();
    return json::dump_pretty(o) + "\n";
}

const Manifest& StandIn::manifest() const { return state_->manifest; }
void StandIn::set_mode(Mode mode) { state_->mode = mode; }
void StandIn::set_offer_update(bool offer) { state_->offer_update = offer; }
Mode StandIn::mode() const { return state_->mode.load(); }

// Copies the lists under `mu`, so the caller gets a snapshot that later reports do not change.
Received StandIn::received() const {
    std::lock_guard lk(state_->mu);
    return Received{state_->reports, state_->device_reports, state_->package_downloads.load()};
}

void StandIn::stop() {
    // An empty state_ means nothing to stop. After a first stop the thread is no longer joinable,
    // so a later call, such as the destructor's after main's, skips the join.
    if (!state_) return;
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

} // namespace bm::demo
