#pragma once
// The records the launcher reads from the project's API: the login session,
// the player, the public status and the service notice. (The launch
// configuration and host overrides live in launch_records.hpp.) All are read
// from an already parsed reply, so a member given twice counts once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "server/launch_records.hpp"

namespace bm {

struct User {
    std::string id;
    std::string username;
    std::string nickname;
    std::optional<std::string> avatar;
    std::optional<std::string> avatar_url;
    std::optional<std::string> public_id;
};

struct Session {
    std::string token;
    std::uint64_t expires_at = 0;
    User user;
};

// The service notice. Times are milliseconds since 1970.
struct ServiceState {
    std::string state = "open";
    std::string title;
    std::string message;
    std::optional<std::int64_t> starts_at;
    std::optional<std::int64_t> ends_at;
    std::optional<std::int64_t> kick_at;
    std::optional<std::int64_t> server_time;
    std::int64_t version = 0;
    bool allow_play = true;
};

// The public status (called "Status" on the wire; bm::Status is taken).
struct ServerStatus {
    bool ok = false;
    std::optional<std::uint64_t> players_online;
    std::optional<ServiceState> service;
};

// The public id when it is exactly 32 lower-case hexadecimal digits.
std::optional<std::string> valid_public_id(const User& user);
// The avatar URL without white space at either end; none when nothing is left.
std::optional<std::string> user_avatar_url(const User& user);

} // namespace bm

template <> struct bm::json::Record<bm::User> {
    static constexpr std::string_view name = "User";
    static constexpr auto fields = std::tuple{required("id", &User::id),
                                              required("username", &User::username),
                                              required("nickname", &User::nickname),
                                              optional("avatar", &User::avatar),
                                              optional("avatar_url", &User::avatar_url),
                                              optional("public_id", &User::public_id)};
};

template <> struct bm::json::Record<bm::Session> {
    static constexpr std::string_view name = "Session";
    static constexpr auto fields =
        std::tuple{required("token", &Session::token), required("expires_at", &Session::expires_at),
                   required("user", &Session::user)};
};

template <> struct bm::json::Record<bm::ServiceState> {
    static constexpr std::string_view name = "ServiceState";
    static constexpr auto fields = std::tuple{defaulted("state", &ServiceState::state),
                                              defaulted("title", &ServiceState::title),
                                              defaulted("message", &ServiceState::message),
                                              optional("starts_at", &ServiceState::starts_at),
                                              optional("ends_at", &ServiceState::ends_at),
                                              optional("kick_at", &ServiceState::kick_at),
                                              optional("server_time", &ServiceState::server_time),
                                              defaulted("version", &ServiceState::version),
                                              defaulted("allow_play", &ServiceState::allow_play)};
};

template <> struct bm::json::Record<bm::ServerStatus> {
    static constexpr std::string_view name = "Status";
    static constexpr auto fields =
        std::tuple{required("ok", &ServerStatus::ok), optional("players_online", &ServerStatus::players_online),
                   optional("service", &ServerStatus::service)};
};
