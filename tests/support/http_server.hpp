#pragma once
// Loopback HTTP servers for tests: a scripted cpp-httplib server with a
// request log, Range support and fault scripts, and a raw socket server that
// records requests byte for byte (cpp-httplib keeps request headers sorted,
// so wire order is only visible there).
//
//   bm::test::HttpServer srv;                       // 127.0.0.1, ephemeral port
//   srv.route("GET", "/a", [](const auto& req, auto& res) { res.set_content("x", "text/plain"); });
//   srv.reply("/status", 200, R"({"ok":true})");    // fixed answer
//   srv.file("/f.bin", bytes, {{.close_after = 100}, {}}); // 1st request cut, then whole
//   srv.redirect("/old", srv.url("/new"));
//   ... agent.get(srv.url("/a")) ...
//   srv.requests()  // what arrived, in order
//
// Routes may be added or replaced while the server runs. Every server binds
// to a loopback address only; several may share one port on 127.0.0.x
// (pass the first one's port), which is how tests give one made-up host name
// several addresses.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace bm::test {

using namespace std::chrono_literals;

// How long a test waits for what is bound to happen: a window or a page
// showing a change, a process starting or ending, a server answering or
// being asked. A machine busy with other work gives a test's processes a
// small share of its cores: beside 16 busy loops on the same two cores the
// launcher's page has taken 10 s to draw two frames (the whole window case
// takes 2.5 s on idle ones). The deadline only bounds a wait that fails,
// which then still ends within the case's minute and says what it waited for.
inline constexpr std::chrono::seconds kLoadedDeadline{30};

// Polls `cond` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kLoadedDeadline);

// A loopback port that refuses every connection for as long as the test's
// process lives, and its base URL.
int closed_port();
std::string closed_port_base();

struct LoggedRequest {
    std::string method;
    std::string path;                                         // without the query
    std::string target;                                       // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers; // sorted by name (cpp-httplib)
    std::string body;
    std::string remote_addr;
    int remote_port = 0; // equal ports on two requests: one kept-alive connection
    std::string local_addr;

    std::optional<std::string> header(std::string_view name) const; // case ignored
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// How one answer of a `file` route misbehaves; the default is a correct
// answer (200, or 206 for a satisfiable single Range).
struct Fault {
    int status = 0; // non-zero: answer this status with `status_body`
    std::string status_body;
    bool ignore_range = false;               // answer 200 with the whole file even to a Range request
    std::optional<std::size_t> close_after;  // announce the full length, send this many bytes, then close
    std::chrono::milliseconds delay_head{0}; // wait before answering at all
    std::optional<std::size_t> stall_after;  // after this many body bytes, pause for `stall_for`
    std::chrono::milliseconds stall_for{0};
    std::size_t throttle_bps = 0;       // body bytes per second (0: no limit)
    bool endless = false;               // after the content, keep sending filler until the client leaves
    std::optional<std::string> content; // serve these bytes instead of the route's content
};

class HttpServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    struct Tls {
        std::string cert_file; // PEM
        std::string key_file;  // PEM
    };

    explicit HttpServer(std::string host = "127.0.0.1", int port = 0, std::optional<Tls> tls = std::nullopt);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return host_; }
    std::string base() const;                     // "http://127.0.0.1:PORT" (https with TLS)
    std::string url(std::string_view path) const; // base() + path
    // The same URL with another host name in it (for the resolver hook).
    std::string url_as(std::string_view name, std::string_view path) const;

    // Exact path match (the query is not part of the path); the method is
    // "GET", "POST", "PUT", "DELETE" or "HEAD"; "*" matches all of them.
    void route(std::string method, std::string path, Handler h);
    // A fixed answer to every method on that path.
    void reply(std::string path, int status, std::string body, std::string content_type = "application/json");
    // A file with Range support. The n-th request uses script[n] (the last
    // entry once the script runs out); an empty script always answers well.
    void file(std::string path, std::string content, std::vector<Fault> script = {});
    // The same, several routes sharing one content (many large files).
    void file(std::string path, std::shared_ptr<const std::string> content, std::vector<Fault> script = {});
    void redirect(std::string path, std::string location, int status = 302);

    std::vector<LoggedRequest> requests() const;
    std::size_t request_count() const;
    std::size_t request_count(std::string_view path) const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = kLoadedDeadline) const;
    void clear_log();

    void stop();

  private:
    void dispatch(const httplib::Request& req, httplib::Response& res);
    void serve_file(const httplib::Request& req, httplib::Response& res, const std::string& content,
                    const Fault& fault);

    std::string host_;
    int port_ = 0;
    bool tls_ = false;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);

    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, Handler> routes_; // (method, path)
    std::map<std::string, std::size_t> file_hits_;
    std::vector<LoggedRequest> log_;
};

// Accepts connections on a loopback address, records each request exactly
// as it arrived (head and Content-Length body) and answers with a scripted
// raw reply, then closes the connection.
class RawServer {
  public:
    explicit RawServer(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
                       std::string host = "127.0.0.1");
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path) const;
    void set_reply(std::string reply);
    // Requests received so far, each the head (up to and including the blank
    // line) followed by the body.
    std::vector<std::string> received() const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = kLoadedDeadline) const;

  private:
    void run();

    std::string host_;
    int port_ = 0;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::string reply_;
    std::vector<std::string> received_;
};

// A loopback port that takes connections and never answers them: a server
// that hangs. `wait_for_answer` connects and blocks like a client would,
// until `close` resets the connection (or the deadline passes).
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns true when the wait ended through `close`, false at the deadline.
    bool wait_for_answer(std::chrono::milliseconds deadline = std::chrono::seconds(120)) const;
    void close();

  private:
    int port_ = 0;
    std::atomic<int> listen_fd_{-1};
};

// The server's side of a login with a one-time code: the ping, the code
// redeemed for `token`, and the signed-in player (ada, id 7).
void serve_sign_in(HttpServer& server, std::string_view token);

// The head lines of a raw request: the request line, then "Name: value"
// lines as sent.
std::vector<std::string> head_lines(const std::string& raw_request);

} // namespace bm::test
