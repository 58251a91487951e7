/*
 * Test servers for the launcher's network code. HttpServer runs cpp-httplib, plain or TLS, on its
 * own thread and sends every method to dispatch. dispatch logs each request and then calls the
 * handler registered for the exact method and path, or else for "*" and that path. File routes
 * stream content through serve_file, whose scripted faults can delay, fail, cut, throttle or stall
 * a response. RawServer answers each connection with one fixed byte string and keeps the raw bytes
 * it read, SilentServer accepts nothing, and closed_port hands out a port that refuses
 * connections.
 */
#include "support/http_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace bm::test {

namespace {

// Compares case-insensitively. The casts to unsigned char keep std::tolower defined for bytes
// above 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Sleeps in short steps so a stopping server never waits on a stall.
void nap(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
    // With 5 ms steps a stop is noticed within about 5 ms, and a flag already set ends the wait at
    // once.
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stopping.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
}

} // namespace

// Polls every 2 ms and checks the condition once more at the deadline, so a condition that became
// true during the last sleep still counts.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(2ms);
    }
}

// Header names match case-insensitively. With duplicate headers, the first one logged wins.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

HttpServer::HttpServer(std::string host, int port, std::optional<Tls> tls) : host_(std::move(host)) {
    if (tls) {
        // The TLS server takes its certificate and key files here, and is_valid below turns an
        // unusable setup into an exception.
        server_ = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
        tls_ = true;
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("test server: invalid setup (TLS files?)");
    // A short keep-alive and 5 s read and write timeouts limit how long an idle or stalled
    // connection holds the server.
    server_->set_keep_alive_timeout(1);
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(5, 0);
    // Every path of every method goes to dispatch, so routes can be added or replaced while the
    // server runs without touching cpp-httplib's own tables.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->Patch(".*", handler);
    server_->Options(".*", handler);
    if (port == 0) {
        // Port 0 asks for any free port, which bind_to_any_port returns. A value of 0 or less
        // means binding failed.
        port_ = server_->bind_to_any_port(host_);
        if (port_ <= 0) throw std::runtime_error("test server: cannot bind " + host_);
    } else {
        if (!server_->bind_to_port(host_, port))
            throw std::runtime_error(fmt::format("cannot bind {}:{}", host_, port));
        port_ = port;
    }
    // Binding first makes port_ known before the thread starts. The constructor returns only once
    // the server reports running, and otherwise throws.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    if (!wait_until([this] { return server_->is_running(); })) throw std::runtime_error("test server did not start");
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
    // The flag is set first so naps and content providers end quickly instead of holding up the
    // stop. Joining only when joinable lets stop run again from the destructor.
    stopping_->store(true);
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpServer::base() const { return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host_, port_); }
std::string HttpServer::url(std::string_view path) const { return base() + std::string(path); }
std::string HttpServer::url_as(std::string_view name, std::string_view path) const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", name, port_, path);
}

void HttpServer::route(std::string method, std::string path, Handler h) {
    std::lock_guard lock(mu_);
    // A later route for the same method and path replaces the earlier one.
    routes_[{std::move(method), std::move(path)}] = std::move(h);
}

// Registered under method "*", so it answers every method that has no exact route of its own for
// this path.
void HttpServer::reply(std::string path, int status, std::string body, std::string content_type) {
    route("*", std::move(path), [=](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, content_type);
    });
}

void HttpServer::redirect(std::string path, std::string location, int status) {
    route("*", std::move(path), [=](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", location);
        res.set_content("redirect", "text/plain");
    });
}

// The content is moved into a shared string, so the route's handler holds only a pointer to it.
void HttpServer::file(std::string path, std::string content, std::vector<Fault> script) {
    file(std::move(path), std::make_shared<const std::string>(std::move(content)), std::move(script));
}

void HttpServer::file(std::string path, std::shared_ptr<const std::string> shared, std::vector<Fault> script) {
    auto faults = std::make_shared<const std::vector<Fault>>(std::move(script));
    const std::string key = path;
    {
        std::lock_guard lock(mu_);
        // Registering the path again resets its hit count, so the fault script starts over from
        // its first entry.
        file_hits_[key] = 0;
    }
    route("*", std::move(path), [this, shared, faults, key](const httplib::Request& req, httplib::Response& res) {
        std::size_t n = 0;
        {
            std::lock_guard lock(mu_);
            n = file_hits_[key]++;
        }
        // Request n (counting from 0) gets script entry n, and the last entry repeats after that.
        // With {stall, plain}, the first request stalls and every later one is served plainly. An
        // empty script serves every request plainly.
        Fault f = faults->empty() ? Fault{} : (*faults)[std::min(n, faults->size() - 1)];
        serve_file(req, res, f.content ? *f.content : *shared, f);
    });
}

void HttpServer::serve_file(const httplib::Request& req, httplib::Response& res, const std::string& content,
                            const Fault& f) {
    // cpp-httplib would cut Range answers itself; this server does it, so
    // a fault can ignore the header.
    auto ranges = req.ranges;
    // The ranges are copied before being cleared, so this code still honours them unless the fault
    // sets ignore_range.
    const_cast<httplib::Request&>(req).ranges.clear();
    // The head delay comes before any status, so a fault status also arrives late.
    if (f.delay_head.count() > 0) nap(f.delay_head, *stopping_);
    // A fault status replaces the file entirely, with status_body as its text.
    if (f.status != 0) {
        res.status = f.status;
        res.set_content(f.status_body, "text/plain");
        return;
    }
    std::size_t begin = 0;
    std::size_t len = content.size();
    res.status = 200;
    if (!ranges.empty() && !f.ignore_range) {
        // Only single ranges are served. A request for several ranges gets 416 without a
        // Content-Range.
        if (ranges.size() != 1) {
            res.status = 416;
            return;
        }
        auto [first, last] = ranges[0];
        const auto size = static_cast<ssize_t>(content.size());
        // For example, bytes=-100 on a 1000-byte file makes first 900 and last 999. A suffix
        // longer than the file starts at 0.
        if (first < 0) { // suffix range
            first = std::max<ssize_t>(0, size - last);
            last = size - 1;
        }
        // An open end (bytes=500-) or an end past the file is clipped to the last byte. So
        // bytes=500-5000 on 1000 bytes serves 500-999 with Content-Range bytes 500-999/1000.
        if (last < 0 || last >= size) last = size - 1;
        if (first >= size || first > last) {
            res.status = 416;
            res.set_header("Content-Range", fmt::format("bytes */{}", size));
            return;
        }
        begin = static_cast<std::size_t>(first);
        len = static_cast<std::size_t>(last - first + 1);
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    }
    res.set_header("Accept-Ranges", "bytes");

    // The lambdas capture copies of the shared flag and of the counters' pointers, since httplib
    // calls the providers after this function has returned.
    auto stopping = stopping_;
    auto body = std::make_shared<std::string>(content.substr(begin, len));
    auto sent = std::make_shared<std::size_t>(0);
    auto stalled = std::make_shared<bool>(false);
    // Each call writes at most one piece and returns false to end the body early.
    auto writer = [=](httplib::DataSink& sink, std::size_t limit) -> bool {
        // One piece per call: throttled pieces are small, others 64 KiB.
        std::size_t piece = 64 * 1024;
        // A throttle sends throttle_bps/20 bytes per call and then naps for that share of a
        // second, about 20 pieces a second. At 1000 bytes/s that means 50-byte pieces with 50 ms
        // naps.
        if (f.throttle_bps > 0) piece = std::max<std::size_t>(1, f.throttle_bps / 20);
        // The stall happens once. Pieces are cut so that exactly stall_after bytes go out first,
        // then the next call naps for stall_for and sets stalled, so later calls go on normally.
        if (f.stall_after && !*stalled) {
            if (*sent >= *f.stall_after) {
                *stalled = true;
                nap(f.stall_for, *stopping);
            } else {
                piece = std::min(piece, *f.stall_after - *sent);
            }
        }
        if (f.close_after) {
            // Once close_after bytes are sent, the body ends short of its announced length.
            if (*sent >= *f.close_after) return false;
            piece = std::min(piece, *f.close_after - *sent);
        }
        // limit is the number of body bytes left, so no piece runs past the end.
        piece = std::min(piece, limit);
        if (stopping->load()) return false;
        if (piece > 0 && !sink.write(body->data() + *sent, piece)) return false;
        *sent += piece;
        if (f.throttle_bps > 0) nap(std::chrono::milliseconds(piece * 1000 / f.throttle_bps), *stopping);
        return true;
    };

    // An endless answer is chunked. It sends the body as usual and then 16 KiB filler chunks until
    // a write fails or the server stops.
    if (f.endless) {
        res.set_chunked_content_provider("application/octet-stream", [=](std::size_t, httplib::DataSink& sink) -> bool {
            if (stopping->load()) return false;
            if (*sent < body->size()) return writer(sink, body->size() - *sent);
            static const std::string filler(16 * 1024, 'z');
            if (!sink.write(filler.data(), filler.size())) return false;
            if (f.throttle_bps > 0)
                nap(std::chrono::milliseconds(filler.size() * 1000 / f.throttle_bps), *stopping);
            else
                std::this_thread::sleep_for(1ms);
            return true;
        });
        return;
    }
    // An empty body is set directly rather than through a provider of length zero.
    if (len == 0) {
        res.set_content("", "application/octet-stream");
        return;
    }
    // The provider is declared with length len, and each call writes the next piece of what is
    // still unsent.
    res.set_content_provider(
        len, "application/octet-stream",
        [=](std::size_t, std::size_t, httplib::DataSink& sink) -> bool { return writer(sink, body->size() - *sent); });
}

void HttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    // Every request is logged, including ones that find no route and get 404.
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    for (const auto& [k, v] : req.headers)
        entry.headers.emplace_back(k, v);
    entry.body = req.body;
    entry.remote_addr = req.remote_addr;
    entry.remote_port = req.remote_port;
    entry.local_addr = req.local_addr;
    Handler h;
    {
        std::lock_guard lock(mu_);
        log_.push_back(std::move(entry));
        // An exact method route wins over a "*" route for the same path. Only req.path is matched,
        // so the query string plays no part.
        auto it = routes_.find({req.method, req.path});
        if (it == routes_.end()) it = routes_.find({"*", req.path});
        if (it != routes_.end()) h = it->second;
    }
    // The handler is copied out under the lock and run after the lock is released, because file
    // handlers lock mu_ themselves and may nap for seconds.
    if (!h) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    h(req, res);
}

std::vector<LoggedRequest> HttpServer::requests() const {
    std::lock_guard lock(mu_);
    return log_;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(mu_);
    return log_.size();
}

std::size_t HttpServer::request_count(std::string_view path) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) { return r.path == path; }));
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return request_count() >= n; }, timeout);
}

// Only the log is cleared; routes and file hit counts stay.
void HttpServer::clear_log() {
    std::lock_guard lock(mu_);
    log_.clear();
}

// ---- raw server -------------------------------------------------------------

RawServer::RawServer(std::string reply, std::string host) : host_(std::move(host)), reply_(std::move(reply)) {
    // Binds the IPv4 address given as text to a free port, read back with getsockname. One thread
    // then serves one connection at a time.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("raw server: socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("raw server: address");
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("raw server: bind");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
    stop_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

std::string RawServer::url(std::string_view path) const { return fmt::format("http://{}:{}{}", host_, port_, path); }

void RawServer::set_reply(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
}

std::vector<std::string> RawServer::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

bool RawServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return received().size() >= n; }, timeout);
}

// The 50 ms polls let the loop notice stop_ even when no client connects.
void RawServer::run() {
    while (!stop_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string data;
        std::size_t need = std::string::npos;
        // A client that never finishes its request is given up on after kLoadedDeadline, and what
        // arrived so far is still recorded and answered.
        const auto deadline = std::chrono::steady_clock::now() + kLoadedDeadline;
        while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
            const auto head_end = data.find("\r\n\r\n");
            // Once the head is complete, the expected total is the head plus Content-Length, and
            // without that header the request ends at the blank line. For example, a 60-byte head
            // with Content-Length: 5 needs 65 bytes.
            if (head_end != std::string::npos && need == std::string::npos) {
                std::size_t body_len = 0;
                for (const auto& line : head_lines(data.substr(0, head_end + 4))) {
                    const auto colon = line.find(':');
                    if (colon != std::string::npos && iequals(line.substr(0, colon), "content-length"))
                        body_len = std::stoul(line.substr(colon + 1));
                }
                need = head_end + 4 + body_len;
            }
            if (need != std::string::npos && data.size() >= need) break;
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 50) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A closed or failed connection ends reading with whatever was received.
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply;
        {
            std::lock_guard lock(mu_);
            // The reply is read under the same lock as the record, so set_reply takes effect from
            // the next connection on.
            received_.push_back(data);
            reply = reply_;
        }
        std::size_t off = 0;
        // send may write only part of the reply, so the loop resumes at off. MSG_NOSIGNAL keeps a
        // client that closed early from raising SIGPIPE.
        while (off < reply.size()) {
            const ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

// Splits a request head into lines, stopping at the first empty line or where no CRLF follows. For
// example, "GET / HTTP/1.1\r\nHost: a\r\n\r\n" gives the request line and "Host: a".
std::vector<std::string> head_lines(const std::string& raw) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (;;) {
        const auto end = raw.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        lines.push_back(raw.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Listens on a free loopback port but never accepts. Clients connect through the backlog of 64 and
// then hear nothing.
SilentServer::SilentServer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("silent server: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("silent server: bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen_fd_ = fd;
}

SilentServer::~SilentServer() { close(); }

void SilentServer::close() {
    // Connections never accepted are reset when the listening socket goes.
    const int fd = listen_fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Reports whether a connection made now ends or gets data within deadline. It ends at once when
// refused after close, or is reset when close runs during the wait. While the server stays open,
// the poll times out and the result is false.
bool SilentServer::wait_for_answer(std::chrono::milliseconds deadline) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    bool ended = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ended = true; // already closed
    } else {
        pollfd p{fd, POLLIN, 0};
        ended = ::poll(&p, 1, static_cast<int>(deadline.count())) > 0;
    }
    ::close(fd);
    return ended;
}

int closed_port() {
    // A port that was served and then freed can be taken by a server of a
    // case running beside this one; a socket bound to it that never listens
    // keeps it refused for the whole process.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (held < 0) throw std::runtime_error("no socket for a closed port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 picks a free port, and getsockname reads which one. On success the socket
    // is left open, so the port stays taken.
    if (::bind(held, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(held);
        throw std::runtime_error("no closed port");
    }
    return ntohs(addr.sin_port);
}

std::string closed_port_base() { return fmt::format("http://127.0.0.1:{}", closed_port()); }

// Answers ping, redeem and me for any method with the same player, and the redeem answer carries
// token. fmt's doubled braces stand for literal JSON braces.
void serve_sign_in(HttpServer& server, std::string_view token) {
    const std::string player = R"({"id":"7","username":"ada","nickname":"Ada"})";
    server.reply("/launcher/api/ping", 200, R"({"e":"NONE","d":"pong"})");
    server.reply("/auth/kook-bot/redeem", 200,
                 fmt::format(R"({{"e":"NONE","d":{{"token":"{}","expires_at":9,"user":{}}}}})", token, player));
    server.reply("/auth/me", 200, fmt::format(R"({{"e":"NONE","d":{}}})", player));
}

} // namespace bm::test
