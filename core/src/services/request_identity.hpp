#pragma once
// What every request to the project's API says about this run: the launcher
// version, the instance id and the game-state headers. It belongs to the
// process context (services/process.hpp); the API client sends it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

struct ClientIdentity {
    std::string version;  // "unknown" until recorded
    std::string instance; // eight lower-case hex digits, fixed for the run
};

struct GameHeaders {
    std::optional<std::string> release; // x-game-release
    std::optional<std::string> sync;    // x-game-sync: "ok", "paused" or "failed"
};

// First four bytes of SHA-256("{pid}-{nanos}") in lower-case hex.
std::string make_instance_id(std::uint64_t pid, std::uint64_t unix_nanos);

// The version and the game headers each under a lock of their own, held
// only while a value is copied or replaced.
class RequestIdentity {
  public:
    // A new instance id, from this process and the time now.
    RequestIdentity();
    RequestIdentity(const RequestIdentity&) = delete;
    RequestIdentity& operator=(const RequestIdentity&) = delete;

    // The first version recorded stays.
    void set_launcher_version(std::string version);
    ClientIdentity client() const;
    // "BrightMere-Launcher/{version} (instance {instance})"
    std::string user_agent() const;

    // Keeps ASCII letters, digits, '.', '_' and '-', at most 40 of them; an
    // empty result (or no value) removes the header.
    void set_game_release(std::optional<std::string_view> release);
    void set_game_sync(std::string_view state);
    GameHeaders game() const;

  private:
    const std::string instance_;
    mutable std::mutex version_mutex_;
    std::optional<std::string> version_;
    mutable std::mutex game_mutex_;
    GameHeaders game_;
};

} // namespace bm
