#pragma once
// A local stand-in for the project's server on loopback: every API route the
// launcher calls, a demo game served as a download source with ranged
// requests, a signed endpoint list and an update endpoint offering a signed
// demo package. Its minisign key is made in memory at start; only the public
// half ever leaves the process.
//
// Hostile modes change how it answers while it runs (`set_mode`, or
// POST /demo/mode?set=NAME from the same machine):
//   normal       every route answers well
//   slow         API answers after 800 ms, game files at 256 KiB/s
//   cut          game files break off halfway through every answer
//   wrong-bytes  game files arrive with other bytes than the list says
//   500          every API route and game file answers 500
//   maintenance  the service notice says maintenance and play is refused
//   notice       the service notice announces maintenance ten minutes ahead
//
// One login code works: kDemoLoginCode. Any other code of the right form is
// refused as the real server refuses an unknown one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/manifest.hpp"

namespace bm::demo {

inline constexpr std::string_view kDemoLoginCode = "GAME2345";
// The demo game's client: a Windows program (demo_game.cpp) the launcher
// runs under Wine. It writes its logs into the game's log folder of the
// prefix, runs for a few seconds and ends with exit code 3 before any patch
// reports.
inline constexpr std::string_view kClientPath = "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe";
inline constexpr std::uint32_t kClientExitCode = 3;
// The client's bytes.
std::string_view demo_game_client();

enum class Mode { Normal, Slow, Cut, WrongBytes, Errors500, Maintenance, Notice };

std::optional<Mode> parse_mode(std::string_view name);
std::string_view mode_name(Mode mode);
// Every mode's name, for messages.
std::string mode_names();

struct StandInOptions {
    int port = 0; // 0: any free port on 127.0.0.1
    // Where uploaded problem reports and device reports are kept, and the
    // sessions it handed out (`tokens.json`), so that a login outlives a
    // restart of the stand-in.
    std::filesystem::path dir;
    Mode mode = Mode::Normal;
    // Whether the update endpoint offers the demo package (until it has been
    // fetched once, so an installed demo update is not offered again).
    bool offer_update = true;
};

// What the stand-in has received, for tests and the demo's summary.
struct Received {
    std::vector<std::filesystem::path> reports;        // stored problem-report archives
    std::vector<std::filesystem::path> device_reports; // stored device-report bodies
    std::size_t package_downloads = 0;
};

class StandIn {
  public:
    // Binds 127.0.0.1 and starts answering on a thread of its own; fails
    // (CoreError::Io naming the port) when the port is taken.
    static Result<std::unique_ptr<StandIn>> start(StandInOptions options);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    int port() const;
    std::string base() const; // "http://127.0.0.1:PORT"
    // Base64 of the two-line public key file: the BM_UPDATER_PUBKEY form.
    std::string public_key_setting() const;
    // launcher.json for a launcher using this server, its signed endpoint
    // list and its update endpoint; `managed_dir` when given.
    std::string launcher_json(const std::optional<std::filesystem::path>& managed_dir = std::nullopt) const;

    // The game-file list it serves (in every mode the same).
    const Manifest& manifest() const;

    void set_mode(Mode mode);
    // Whether the update endpoint offers the demo package (still only until
    // it has been fetched once).
    void set_offer_update(bool offer);
    Mode mode() const;
    Received received() const;

    // Stops answering; also done by the destructor.
    void stop();

    struct State;

  private:
    explicit StandIn(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace bm::demo
