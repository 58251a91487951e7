#pragma once
// The client of the project's HTTP API: identity headers, the reply
// envelope {"e": code, "d": data}, and every call the launcher makes.
//
// Every request carries, in this order: accept, x-launcher-version,
// x-launcher-instance, x-access-token (only with a token), x-game-release and
// x-game-sync (only when known); a body goes as compact JSON with sorted keys.
// Replies are read whatever their status (at most 10 MiB, invalid UTF-8
// replaced) and only their content decides. No call is retried, except the
// game-file list's one fallback after "NOT_FOUND".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/http.hpp"
#include "server/api_records.hpp"
#include "server/launch_records.hpp"
#include "server/manifest.hpp"
#include "services/process.hpp"

namespace bm {

// ---- identity of this run ------------------------------------------------------
// The installed process context's request identity (services/request_identity.hpp).

// Records the launcher version for request headers; the first value stays.
void set_launcher_version(std::string version);
ClientIdentity client_identity();
// "BrightMere-Launcher/{version} (instance {instance})"
std::string user_agent();

// ---- game state sent with every request ------------------------------------------

// Keeps ASCII letters, digits, '.', '_' and '-', at most 40 of them; an
// empty result (or no value) removes the header.
void set_game_release(std::optional<std::string_view> release);
void set_game_sync(std::string_view state);
GameHeaders game_headers();

// ---- the client --------------------------------------------------------------------

using Token = std::optional<std::string>;

class ApiClient {
  public:
    // 10 s to connect, 30 s for a whole request, our user agent.
    static platform::HttpAgentOptions default_agent_options();

    // Every trailing '/' of the base URL is dropped; paths start with '/'.
    explicit ApiClient(std::string_view base_url);
    ApiClient(std::string_view base_url, platform::HttpAgentOptions agent_options);

    const std::string& base() const { return base_; }

    // The reply text whatever the status; transport failures are
    // CoreError::Network, a reply above 10 MiB or broken off while being
    // read is CoreError::Io.
    Result<std::string> send(std::string_view method, std::string_view path, const Token& token,
                             const std::optional<json::Value>& body) const;
    // `send`, then the envelope: the data member when "e" is "NONE", else
    // CoreError::Api (code "e" or "UNKNOWN", message "d" as compact JSON).
    Result<json::Value> request_json(std::string_view method, std::string_view path, const Token& token,
                                     const std::optional<json::Value>& body) const;

    // The game-file list: "?v=2" first, the plain path once after NOT_FOUND.
    Result<Manifest> game_files() const;
    Result<Manifest> fetch_manifest(std::string_view path) const;
    Result<LaunchConfig> launch_config(const Token& token) const;
    Status register_device(const Token& token, const std::optional<json::Value>& device_fields) const;
    Result<User> auth_me(const Token& token) const;
    Result<std::string> game_ticket(const Token& token) const;
    Result<HostsConfig> hosts_config() const;
    Result<ServerStatus> server_status() const;
    Result<ServiceState> service_state(const Token& token) const;
    // The reply is not read; only a transport or reading failure counts.
    Status post_dl_probe(const json::Value& value) const;

  private:
    std::string base_;
    platform::HttpAgent agent_;
    // The process context the client was built in: its requests carry that
    // run's identity and game headers.
    std::shared_ptr<const ProcessContext> process_;
};

Result<Session> api_kook_redeem(const ApiClient& client, std::string_view code,
                                const std::optional<json::Value>& device_fields);
Status api_logout(const ApiClient& client, const Token& token);
// The news as the server sends them (JSON text, only the white space between
// its tokens dropped), unless it is an error envelope.
Result<std::string> api_news(const ApiClient& client);

// `base` with every member of `extra` put in (same names replaced) when both
// are objects; otherwise `base` unchanged.
json::Value merge_object(json::Value base, const std::optional<json::Value>& extra);

// What the player typed or pasted, as an eight-character login code: white
// space removed, full-width forms made plain, a-z upper-cased, only
// "ABCDEFGHJKMNPQRSTUVWXYZ23456789".
std::optional<std::string> normalize_login_code(std::string_view input);

// The envelope's error: code "e" when it is a string, else "UNKNOWN";
// message "d" as compact JSON ("null" when absent).
CoreError envelope_error(const json::Value& reply);

} // namespace bm
