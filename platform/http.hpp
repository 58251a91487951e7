#pragma once
// The blocking HTTP/1.1 client every part of the launcher talks through.
//
// An HttpAgent holds the connection settings (time-outs, user agent, name
// resolution hook) and a pool of live connections that successive requests
// reuse (keep-alive). One agent may be shared by any number of threads: each
// request borrows a connection handle of its own for its whole duration, so
// requests never share a handle. Copies of an agent share its pool.
//
// Redirects are followed by the agent's own loop, never by the transport, so
// that secrets never travel further than the caller meant:
//   - at most `max_redirects` in a row (a further redirect reply is an error);
//   - 301/302/303 turn a request with a body into a GET without one; 307/308
//     repeat method and body (a streamed body cannot be repeated: error);
//   - a redirect from https to http is refused;
//   - when scheme, host or port change, a request that still carries a body
//     or a header named in `kHttpOriginBoundHeaders` (session token, report
//     metadata...) fails instead of being followed: neither goes to another
//     origin, and a request is never sent on without its token.
// A header whose name is not a token, or whose value holds CR, LF or NUL, is
// refused before anything is sent.
//
// Errors (bm::CoreError):
//   - Network: transport failures (resolution, connection, TLS, time-outs,
//     refused or too many redirects, a refused header, a body reader error),
//     with the transport's description as text;
//   - Io: a buffered reply body above `max_body`;
//   - Cancelled: the request's cancel flag was seen set.
// A stop asked by the caller's callbacks is not an error: the response comes
// back with `stopped` set.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace bm::platform {

inline constexpr std::size_t kHttpDefaultMaxBody = 10'485'760; // 10 MiB

// Never sent to another origin: a redirect there fails the request.
inline constexpr std::string_view kHttpOriginBoundHeaders[] = {"x-access-token", "x-report-meta", "authorization",
                                                               "cookie"};

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first header of that name (ASCII case ignored).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// Name-resolution hook, asked before every connection attempt of a request
// (also for each redirect hop) with the URL's host (IPv6 without brackets)
// and port. It returns the addresses to try, in order, as numeric text
// ("192.0.2.1", "2001:db8::1"); the client tries them in that order. An empty
// list leaves the name to the system resolver; an error fails the request
// with its text. TLS still checks the certificate against the URL's host, so
// pinning a name to an address never weakens verification. Not asked for
// hosts that are already numeric addresses. A live kept-alive connection to
// the same host and port is reused whatever the hook answers later: an
// agent meant to measure one address should be used for that address only.
using HttpResolver = std::function<Result<std::vector<std::string>>(std::string_view host, std::uint16_t port)>;

struct HttpAgentOptions {
    // 0 means "none" for each of the three time-outs.
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole request: connect, send, the reply and every redirect hop.
    std::chrono::milliseconds overall_timeout{0};
    // Read/write stall: the request fails when no byte moved in either
    // direction for this long (checked about once a second, so the error
    // comes between the limit and one second after it).
    std::chrono::milliseconds idle_timeout{0};
    // Empty: no User-Agent header at all.
    std::string user_agent;
    // Empty: the system resolver for every host.
    HttpResolver resolver;
    bool follow_redirects = true;
    int max_redirects = 4;
    // Offer gzip/deflate and undo it before the body reaches the caller
    // (`max_body` then counts decoded bytes).
    bool accept_compressed = false;
    // A PEM bundle to trust instead of the system CA store (tests). Empty:
    // the system store. Certificates are always verified.
    std::string ca_file;
    // Transport receive buffer in bytes (0: the transport's default).
    std::size_t receive_buffer = 0;
    // Straight to the server, whatever proxy the environment names: for
    // agents whose answer is about the line to that server itself (address
    // measurements, network probes).
    bool direct = false;
};

// A request body produced piece by piece: `read` fills at most `cap` bytes
// of `dest` and returns how many it placed (0 only at the end), or an error
// that fails the request. Exactly `length` bytes are sent and announced as
// Content-Length; a reader that ends early fails the request.
struct HttpBodyStream {
    std::uint64_t length = 0;
    std::function<Result<std::size_t>(char* dest, std::size_t cap)> read;
};

struct HttpResponse;

struct HttpRequest {
    std::string method = "GET"; // GET, POST, HEAD, PUT, DELETE...
    std::string url;            // http:// or https:// only
    // Sent in this order after the client's own Host and User-Agent lines.
    // An "accept" here replaces the client's default Accept; a
    // "content-length" here is checked against the body and then sent in
    // this place instead of the client's own, so the request has just one.
    HttpHeaders headers;
    // At most one of the two bodies. Without either, no body is sent.
    std::optional<std::string> body;
    std::optional<HttpBodyStream> stream;

    // Buffered replies (no `on_data`): a longer body is a CoreError::Io.
    std::size_t max_body = kHttpDefaultMaxBody;
    // Called once with the final (non-redirect) reply's status, headers and
    // URLs before any body byte; false stops the request there.
    std::function<bool(const HttpResponse& head)> on_head;
    // When set, every body piece goes here, in order, instead of the
    // response's `body`; false stops the request (no `max_body` applies).
    std::function<bool(std::string_view piece)> on_data;
    // Seen set between pieces (and about once a second while the line is
    // quiet): the request ends with CoreError::Cancelled.
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;                     // the final reply's headers, as received
    std::string body;                        // buffered body (empty with `on_data`)
    std::string first_url;                   // the URL the request was made for
    std::string url;                         // the URL that gave the final reply
    std::vector<std::string> redirect_chain; // every URL asked, first to last
    bool stopped = false;                    // a callback asked to stop

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    bool redirected() const { return redirect_chain.size() > 1; }
};

// What a request is on one hop of its redirects: a redirect may change each
// of these.
struct RedirectHop {
    std::string url;
    std::string method;
    HttpHeaders headers;
    bool with_body = false; // the request's body (buffered or streamed) is sent
};

// The agent's decision on one redirect reply (`status`) to the request
// `from`, by the rules above: the next hop, or the error that ends the
// request. `location` is the reply's Location made absolute against
// from.url, none when it gave no usable URL; `followed` counts the redirects
// already followed; `streamed` says the body is read from a stream, which
// cannot be sent a second time.
Result<RedirectHop> follow_redirect(const RedirectHop& from, int status, std::optional<std::string_view> location,
                                    int followed, int max_redirects, bool streamed);

class HttpAgent {
  public:
    explicit HttpAgent(HttpAgentOptions options = {});

    // Blocks for the whole request. Thread-safe.
    Result<HttpResponse> perform(const HttpRequest& request) const;
    // GET with optional extra headers, reply buffered under the default cap.
    Result<HttpResponse> get(std::string url, HttpHeaders headers = {}) const;

    const HttpAgentOptions& options() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace bm::platform
