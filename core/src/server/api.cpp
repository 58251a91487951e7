/*
 * Calls a JSON web API over HTTP. send attaches the identity held by the process context as
 * headers and returns the reply body as UTF-8 text. request_json unwraps the server's envelope, an
 * object whose "e" is "NONE" on success with the payload under "d", turning anything else into an
 * Api error through envelope_error. Endpoints answering with a bare record parse the text
 * themselves, and manifest, hosts and news treat it as an envelope only when it has "e" but lacks
 * their own key. The free functions forward identity changes, merge request bodies and normalise
 * login codes.
 */
#include "server/api.hpp"

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/text.hpp"

namespace bm {

namespace {

// Error messages quote at most this many characters of an unreadable reply.
constexpr std::size_t kReplyPreviewChars = 160;
// 31 characters: upper-case letters without I, L and O, and the digits 2 to 9.
constexpr std::string_view kLoginAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

std::string preview(std::string_view text) { return utf8_prefix(text, kReplyPreviewChars); }

// False for any non-object, so callers can test parsed values of any type.
bool has_member(const json::Value& v, const char* name) { return v.is_object() && v.contains(name); }

template <class T> Result<T> read_record(const json::Value& v) { return json::from_value<T>(v); }

} // namespace

// ---- identity ------------------------------------------------------------------

void set_launcher_version(std::string version) { process_context()->identity.set_launcher_version(std::move(version)); }

ClientIdentity client_identity() { return process_context()->identity.client(); }

std::string user_agent() { return process_context()->identity.user_agent(); }

void set_game_release(std::optional<std::string_view> release) {
    process_context()->identity.set_game_release(release);
}

void set_game_sync(std::string_view state) { process_context()->identity.set_game_sync(state); }

GameHeaders game_headers() { return process_context()->identity.game(); }

// ---- client --------------------------------------------------------------------

platform::HttpAgentOptions ApiClient::default_agent_options() {
    // The user agent is fixed when the options are built, while send reads the version and
    // instance headers anew on every request.
    platform::HttpAgentOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.overall_timeout = std::chrono::seconds(30);
    o.user_agent = user_agent();
    o.accept_compressed = true;
    o.max_redirects = 4;
    return o;
}

ApiClient::ApiClient(std::string_view base_url) : ApiClient(base_url, default_agent_options()) {}

// Trailing slashes are removed so paths, which begin with '/', join with one: "x//" plus
// "/auth/me" gives "x/auth/me". The process context is captured once here.
ApiClient::ApiClient(std::string_view base_url, platform::HttpAgentOptions agent_options)
    : agent_(std::move(agent_options)), process_(process_context()) {
    while (!base_url.empty() && base_url.back() == '/')
        base_url.remove_suffix(1);
    base_ = std::string(base_url);
}

Result<std::string> ApiClient::send(std::string_view method, std::string_view path, const Token& token,
                                    const std::optional<json::Value>& body) const {
    // Identity is copied per request, so set_game_release or set_game_sync take effect on the next
    // call.
    const ClientIdentity id = process_->identity.client();
    const GameHeaders game = process_->identity.game();

    platform::HttpRequest req;
    req.method = std::string(method);
    req.url = base_ + std::string(path);
    req.headers = {
        {"accept", "application/json"}, {"x-launcher-version", id.version}, {"x-launcher-instance", id.instance}};
    if (token) req.headers.push_back({"x-access-token", *token});
    if (game.release) req.headers.push_back({"x-game-release", *game.release});
    if (game.sync) req.headers.push_back({"x-game-sync", *game.sync});
    if (body) {
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = json::dump(*body);
    }
    // A failure once the reply's head has arrived happened while reading
    // the body: a reading failure, not a transport one.
    bool head_seen = false;
    // Returning true lets the transfer go on; the hook only records that the head arrived.
    req.on_head = [&](const platform::HttpResponse&) {
        head_seen = true;
        return true;
    };
    auto r = agent_.perform(req);
    if (!r) {
        // A Network error after the head becomes an io error; other kinds, and any failure before
        // the head, pass through unchanged.
        if (head_seen && r.error().is(CoreError::Kind::Network)) return fail(CoreError::io(r.error().text));
        return fail(std::move(r.error()));
    }
    return replace_invalid_utf8(r->body);
}

// Code from a string "e", else "UNKNOWN"; message is the JSON text of "d", else "null".
// {"e":"NOT_FOUND"} gives NOT_FOUND with "null"; {"e":1,"d":"x"} gives UNKNOWN with "\"x\"".
CoreError envelope_error(const json::Value& reply) {
    std::string code = "UNKNOWN";
    std::string message = "null";
    if (reply.is_object()) {
        auto e = reply.find("e");
        if (e != reply.end() && e->is_string()) code = e->get<std::string>();
        auto d = reply.find("d");
        if (d != reply.end()) message = json::dump(*d);
    }
    return CoreError::api(std::move(code), std::move(message));
}

Result<json::Value> ApiClient::request_json(std::string_view method, std::string_view path, const Token& token,
                                            const std::optional<json::Value>& body) const {
    auto text = send(method, path, token, body);
    if (!text) return fail(std::move(text.error()));
    auto v = json::parse(*text);
    // A body that is not JSON is a Network error quoting its start.
    if (!v) return fail(CoreError::network("non-JSON response: " + preview(*text)));
    if (v->is_object()) {
        auto e = v->find("e");
        // Only an object whose "e" is the string "NONE" succeeds, and {"e":"NONE"} with no "d"
        // yields null; arrays, objects without "e" and other codes become envelope errors.
        if (e != v->end() && e->is_string() && e->get_ref<const std::string&>() == "NONE") {
            auto d = v->find("d");
            return d == v->end() ? json::Value(nullptr) : *d;
        }
    }
    return fail(envelope_error(*v));
}

// ---- operations ------------------------------------------------------------------

Result<Manifest> ApiClient::fetch_manifest(std::string_view path) const {
    auto text = send("GET", path, std::nullopt, std::nullopt);
    if (!text) return fail(std::move(text.error()));
    // An object with "e" but no "files" is an envelope error; otherwise the text is parsed again
    // as a Manifest and validated.
    if (auto v = json::parse(*text); v && has_member(*v, "e") && !v->contains("files")) return fail(envelope_error(*v));
    auto m = json::from_text<Manifest>(*text);
    if (!m) return fail(std::move(m.error()));
    if (auto ok = validate_manifest(*m); !ok) return fail(std::move(ok.error()));
    return m;
}

Result<Manifest> ApiClient::game_files() const {
    auto first = fetch_manifest("/launcher/api/game-files?v=2");
    // The unversioned path is tried only when the v=2 request fails with an Api error whose text
    // is NOT_FOUND; other failures are returned as they are.
    if (!first && first.error().is(CoreError::Kind::Api) && first.error().text == "NOT_FOUND")
        return fetch_manifest("/launcher/api/game-files");
    return first;
}

Result<LaunchConfig> ApiClient::launch_config(const Token& token) const {
    auto d = request_json("GET", "/launcher/api/launch-config", token, std::nullopt);
    if (!d) return fail(std::move(d.error()));
    return read_record<LaunchConfig>(*d);
}

Status ApiClient::register_device(const Token& token, const std::optional<json::Value>& device_fields) const {
    // The body is the device fields, or an empty object when they are absent or not an object.
    auto d = request_json("POST", "/auth/device", token, merge_object(json::Value::object(), device_fields));
    if (!d) return fail(std::move(d.error()));
    return {};
}

Result<User> ApiClient::auth_me(const Token& token) const {
    auto d = request_json("GET", "/auth/me", token, std::nullopt);
    if (!d) return fail(std::move(d.error()));
    return read_record<User>(*d);
}

Result<std::string> ApiClient::game_ticket(const Token& token) const {
    auto d = request_json("POST", "/auth/cl-ticket", token, json::Value::object());
    if (!d) return fail(std::move(d.error()));
    // Success needs a string cl_ticket in the payload; anything else is a Network error.
    if (d->is_object()) {
        auto t = d->find("cl_ticket");
        if (t != d->end() && t->is_string()) return t->get<std::string>();
    }
    return fail(CoreError::network("no cl_ticket in response"));
}

Result<HostsConfig> ApiClient::hosts_config() const {
    auto text = send("GET", "/launcher/api/hosts", std::nullopt, std::nullopt);
    if (!text) return fail(std::move(text.error()));
    auto v = json::parse(*text);
    if (!v) return fail(CoreError::network("bad hosts response: " + preview(*text)));
    // A reply without "e", or with "ip", is read as the hosts record; otherwise it is an envelope
    // error.
    if (!has_member(*v, "e") || v->contains("ip")) return read_record<HostsConfig>(*v);
    return fail(envelope_error(*v));
}

Result<ServerStatus> ApiClient::server_status() const {
    auto text = send("GET", "/launcher/api/status", std::nullopt, std::nullopt);
    if (!text) return fail(std::move(text.error()));
    // No envelope check here: a reply that doesn't read as a ServerStatus is a Network error
    // quoting its start.
    auto s = json::from_text<ServerStatus>(*text);
    if (!s) return fail(CoreError::network("bad status response: " + preview(*text)));
    return s;
}

Result<ServiceState> ApiClient::service_state(const Token& token) const {
    auto d = request_json("GET", "/launcher/api/service", token, std::nullopt);
    if (!d) return fail(std::move(d.error()));
    return read_record<ServiceState>(*d);
}

Status ApiClient::post_dl_probe(const json::Value& value) const {
    // Only the transfer's outcome matters; the reply body is discarded.
    auto text = send("POST", "/launcher/api/dl-probe", std::nullopt, value);
    if (!text) return fail(std::move(text.error()));
    return {};
}

Result<Session> api_kook_redeem(const ApiClient& client, std::string_view code,
                                const std::optional<json::Value>& device_fields) {
    json::Value body = json::Value::object();
    body["code"] = std::string(code);
    // Device fields are merged after "code", so a "code" among them replaces the given one.
    auto d = client.request_json("POST", "/auth/kook-bot/redeem", std::nullopt,
                                 merge_object(std::move(body), device_fields));
    if (!d) return fail(std::move(d.error()));
    return read_record<Session>(*d);
}

Status api_logout(const ApiClient& client, const Token& token) {
    auto d = client.request_json("POST", "/auth/logout", token, json::Value::object());
    if (!d) return fail(std::move(d.error()));
    return {};
}

Result<std::string> api_news(const ApiClient& client) {
    auto text = client.send("GET", "/launcher/api/news", std::nullopt, std::nullopt);
    if (!text) return fail(std::move(text.error()));
    // A body that isn't valid JSON is a Network error; the minified text is what gets returned.
    auto body = json::minify(*text);
    if (!body) return fail(CoreError::network("bad news response: " + preview(*text)));
    // The page gets the body itself, never the reader's copy of it; a body
    // the reader cannot hold (a number beyond double range) is no envelope.
    if (auto v = json::parse(*body); v && has_member(*v, "e") && !v->contains("news")) return fail(envelope_error(*v));
    return body;
}

// Shallow merge: each top-level key of extra replaces the same key in base; when either is not an
// object, base comes back unchanged.
json::Value merge_object(json::Value base, const std::optional<json::Value>& extra) {
    if (!extra || !base.is_object() || !extra->is_object()) return base;
    for (const auto& [k, v] : extra->items())
        base[k] = v;
    return base;
}

std::optional<std::string> normalize_login_code(std::string_view input) {
    // Inputs longer than 256 bytes are rejected before decoding.
    if (input.size() > 256) return std::nullopt;
    std::string code;
    // i advances only through decode_utf8, so skipping white space needs no separate step.
    for (std::size_t i = 0; i < input.size();) {
        auto c = decode_utf8(input, i);
        if (!c) return std::nullopt;
        if (is_white_space(*c)) continue;
        // Only a-z changes: a full-width letter is no code character (the page
        // turns what the player types or pastes into plain forms itself).
        if (*c >= U'a' && *c <= U'z') *c -= U'a' - U'A';
        // Anything outside the alphabet, non-ASCII included, rejects the whole input.
        if (*c > 0x7F || kLoginAlphabet.find(static_cast<char>(*c)) == std::string_view::npos) return std::nullopt;
        code.push_back(static_cast<char>(*c));
    }
    // Exactly 8 characters must remain: " abcd 2345\n" gives "ABCD2345", while "abcd-2345" fails
    // on the dash.
    if (code.size() != 8) return std::nullopt;
    return code;
}

} // namespace bm
