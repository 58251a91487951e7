// A local stand-in for the project's server: the launcher API with a demo
// account and a small demo game whose files it serves as a download source.
//
//   demo_server --port 18700 --dir build/demo
//
// Any login code of the right form logs in as the demo player.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <httplib.h>

#include "base/json.hpp"
#include "files/verify.hpp"
#include "server/manifest.hpp"

namespace {

using bm::json::OValue;
using bm::json::Value;

// Keeps the low byte of each Mersenne Twister draw, so a seed always gives the same bytes and
// therefore the same SHA-256 in the manifest.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

struct DemoFile {
    std::string path;
    std::string bytes;
};

// The executable is a shell script that prints its arguments and sleeps 30 s; the two pak files
// are 24 MiB and 3 MiB of seeded random bytes.
std::vector<DemoFile> demo_game() {
    return {
        {"MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe",
         "#!/bin/sh\necho \"Calderine demo client: $*\"\nsleep 30\n"},
        {"MarrowgateGame/Content/Paks/pakchunk0-WindowsClient.pak", random_bytes(24 << 20, 1)},
        {"MarrowgateGame/Content/Paks/pakchunk1-WindowsClient.pak", random_bytes(3 << 20, 2)},
        {"Engine/Binaries/ThirdParty/readme.txt", "demo files for the local launcher server\n"},
    };
}

// Wraps data as {"e":"NONE","d":data}; some endpoints below reply through it, while game-files,
// status, news and hosts reply with bare objects.
OValue envelope(OValue data) {
    OValue o = OValue::object();
    o["e"] = "NONE";
    o["d"] = std::move(data);
    return o;
}

void reply(httplib::Response& res, const OValue& v) { res.set_content(bm::json::dump(v), "application/json"); }

} // namespace

int main(int argc, char** argv) {
    int port = 18700;
    std::filesystem::path dir = "demo";
    // Options are read in pairs: an unknown flag is skipped together with its value, a lone
    // trailing argument is ignored, and std::stoi throws on a port that is not a number.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--port") port = std::stoi(argv[i + 1]);
        if (k == "--dir") dir = argv[i + 1];
    }
    const std::string base = fmt::format("http://127.0.0.1:{}", port);

    bm::Manifest manifest;
    manifest.version = 2;
    manifest.release = "demo-1";
    manifest.sources = {base + "/files/"};
    // Every start rewrites each file under dir/files and records its path, size and SHA-256 in the
    // manifest, whose only source is this server's /files/ mount.
    for (auto& f : demo_game()) {
        const auto p = dir / "files" / f.path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
        if (f.path.ends_with(".exe"))
            std::filesystem::permissions(p, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
        manifest.files.push_back({f.path, f.bytes.size(), bm::sha256_hex(f.bytes)});
    }

    httplib::Server server;
    // Serves the files just written straight from disk, at the same /files prefix the manifest
    // source names.
    server.set_mount_point("/files", (dir / "files").string());
    server.Get("/launcher/api/game-files",
               [&](const httplib::Request&, httplib::Response& res) { reply(res, bm::json::to_value(manifest)); });
    server.Get("/launcher/api/status", [](const httplib::Request&, httplib::Response& res) {
        reply(res, OValue{{"ok", true}, {"players_online", 42}});
    });
    server.Get("/launcher/api/service", [](const httplib::Request&, httplib::Response& res) {
        reply(res, envelope(OValue{{"state", "open"}}));
    });
    server.Get("/launcher/api/news", [](const httplib::Request&, httplib::Response& res) {
        reply(res,
              OValue{{"news", OValue::array({OValue{{"title", "本地演示服务器"}, {"body", "欢迎来到 Calderine。"}}})}});
    });
    server.Get("/launcher/api/hosts", [](const httplib::Request&, httplib::Response& res) {
        reply(res, OValue{{"ip", "127.0.0.1"}, {"domains", OValue::array({"game.calderine.test"})}});
    });
    server.Get("/launcher/api/ping",
               [](const httplib::Request&, httplib::Response& res) { reply(res, envelope("pong")); });
    server.Get("/launcher/api/launch-config", [](const httplib::Request&, httplib::Response& res) {
        reply(res, envelope(OValue{{"executable", "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe"},
                                   {"args", OValue::array({"-ticket={ticket}"})}}));
    });
    const OValue user{{"id", "1"}, {"username", "demo"}, {"nickname", "演示玩家"}};
    // The request body is never read, so every redeem returns the same token and demo user.
    server.Post("/auth/kook-bot/redeem", [&](const httplib::Request&, httplib::Response& res) {
        reply(res, envelope(OValue{{"token", "demo-session"}, {"expires_at", 4102444800ULL}, {"user", user}}));
    });
    server.Get("/auth/me", [&](const httplib::Request&, httplib::Response& res) { reply(res, envelope(user)); });
    // These four endpoints ignore their request and answer an envelope with null data.
    for (const char* path : {"/auth/logout", "/auth/device", "/launcher/api/dl-probe", "/launcher/api/report"}) {
        server.Post(path, [](const httplib::Request&, httplib::Response& res) { reply(res, envelope(nullptr)); });
    }
    server.Post("/auth/cl-ticket", [](const httplib::Request&, httplib::Response& res) {
        reply(res, envelope(OValue{{"cl_ticket", "demo-ticket"}}));
    });

    std::printf("demo server on %s (files in %s)\n", base.c_str(), dir.c_str());
    std::fflush(stdout);
    // listen blocks while the server runs; it returns 1 when the address cannot be bound.
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
