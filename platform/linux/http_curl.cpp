// HttpAgent on libcurl: one easy handle per request, borrowed from the
// agent's pool of idle handles, so live connections are reused between
// requests while no two threads ever touch the same handle.

#include "base/text.hpp"
#include "platform/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/url.hpp"
#include "platform/net.hpp"

namespace bm::platform {

namespace {

using Clock = std::chrono::steady_clock;

// give keeps at most 64 idle handles; a handle returned while 64 are already idle is cleaned up
// instead.
constexpr std::size_t kMaxIdleHandles = 64;
// A redirect's body is counted but not kept. Once it passes 64 KiB (65536 bytes) the hop is cut
// short with HopDone, and hop_outcome lets the redirect be followed all the same.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;

void global_init() {
    // call_once makes curl_global_init run a single time even when agents are built on several
    // threads at once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Accepts a non-empty run of ASCII letters, digits and the listed punctuation; it checks methods
// and header names. For example, "X-Trace" passes and "Bad Name" fails on its space.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        // strchr also matches the terminator, so for a NUL byte it returns non-null; the explicit
        // c == 0 test is what refuses NUL.
        if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == 0) return false;
    }
    return true;
}

// Only these codes become hops; a 300 or 304 reply is handed back as an ordinary response.
bool is_redirect_status(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The origin that same_origin compares and that pin_addresses uses as its host:port key.
struct UrlParts {
    std::string scheme;
    std::string host; // IPv6 without brackets
    std::uint16_t port = 0;
};

// The request goes where libcurl reads the URL to go; a URL the launcher's
// own reading refuses (or reads differently) is not sent at all, so the
// origin checks and the resolver's pin below name the host curl reaches.
Result<UrlParts> split_url(const std::string& url) {
    const auto parsed = parse_url(url);
    if (!parsed) return fail(CoreError::network(fmt::format("invalid URL: {}", parsed.error().text)));
    // A space is refused even when parse_url accepts it.
    if (url.find(' ') != std::string::npos) return fail(CoreError::network("invalid URL: invalid URL character"));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail(CoreError::network(fmt::format("unsupported URL scheme: {}", parsed->scheme)));
    return UrlParts{parsed->scheme, parsed->host, *parsed->effective_port()};
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    // Plain string equality on each part, so hosts must already be in the same form to match.
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string resolve_entry_host(const std::string& host) {
    // A colon can only mean an IPv6 address here, which needs brackets in a resolve entry: "::1"
    // becomes "[::1]", while "example.org" stays as it is.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Everything one hop of a request shares with the libcurl callbacks.
struct Transfer {
    // These three point into perform's own data and are only used while curl_easy_perform runs.
    const HttpRequest* req = nullptr;
    const HttpAgentOptions* opts = nullptr;
    HttpResponse* resp = nullptr;
    std::string url;
    // Copied from the agent options; when false, a 3xx reply is delivered as the response.
    bool follow = false;

    // Which callback ended the transfer. The callbacks return an abort code to curl and set this
    // field, so hop_outcome reports this reason rather than curl's generic error.
    enum class Abort { None, Stopped, Cancelled, TooLarge, Idle, ReaderError, ReaderShort, HopDone };
    Abort abort = Abort::None;
    std::string reader_error;

    // Status and headers of the head being read; both are reset on each new status line.
    int status = 0;
    HttpHeaders headers;
    bool head_done = false;
    // Set when a head ends and it is a redirect that will be followed; its body is then only
    // counted.
    bool is_hop = false;
    std::size_t hop_bytes = 0;
    // Filled only when the request has no on_data consumer.
    std::string body;

    std::uint64_t sent = 0; // streamed body bytes handed out

    // Moved forward by the header and write callbacks, and by on_progress when the byte counters
    // change; the idle check measures from it.
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_dl = 0;
    curl_off_t last_ul = 0;

    // A relaxed load is enough: the flag is only polled, in the write, read and progress
    // callbacks.
    bool cancelled() const { return req->cancel != nullptr && req->cancel->load(std::memory_order_relaxed); }
};

// curl calls this once for every header line of every reply, interim ones included; returning
// anything but `len` aborts the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    t->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx reply before it is forgotten.
        const auto sp = line.find(' ');
        t->status = 0;
        if (sp != std::string_view::npos) {
            int code = 0;
            // Reads the digits after the first space: "HTTP/1.1 302 Found\r\n" gives 302. A status
            // line with no digits there leaves 0.
            for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
            t->status = code;
        }
        t->headers.clear();
        t->head_done = false;
        return len;
    }
    // Lines after a finished head are trailers and are ignored.
    if (t->head_done) return len; // trailers
    if (line == "\r\n" || line == "\n") {
        // A blank line after a 1xx head is skipped, and the final head is awaited.
        if (t->status >= 100 && t->status < 200) return len;
        t->head_done = true;
        // This is a hop only if following is on, the code is a redirect and a Location header is
        // present; a 302 without Location is delivered as the response.
        t->is_hop = t->follow && is_redirect_status(t->status) && find_header(t->headers, "location").has_value();
        // The response head is filled as soon as the head ends, so on_head sees it before any body
        // arrives; a false answer from on_head stops the transfer.
        if (!t->is_hop) {
            t->resp->status = t->status;
            t->resp->headers = t->headers;
            t->resp->url = t->url;
            if (t->req->on_head && !t->req->on_head(*t->resp)) {
                t->abort = Transfer::Abort::Stopped;
                return 0;
            }
        }
        return len;
    }
    // A folded continuation line is appended to the previous header's value with a single space.
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        auto& last = t->headers.back().value;
        last += ' ';
        last += trim_white_space(line, WhiteSpace::Ascii);
        return len;
    }
    const auto colon = line.find(':');
    // Lines without a colon are dropped.
    if (colon == std::string_view::npos) return len;
    t->headers.push_back({std::string(trim_white_space(line.substr(0, colon), WhiteSpace::Ascii)),
                          std::string(trim_white_space(line.substr(colon + 1), WhiteSpace::Ascii))});
    return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->last_activity = Clock::now();
    // Cancellation is checked on every chunk received.
    if (t->cancelled()) {
        t->abort = Transfer::Abort::Cancelled;
        return 0;
    }
    if (t->is_hop) {
        t->hop_bytes += len;
        if (t->hop_bytes > kRedirectBodyLimit) {
            t->abort = Transfer::Abort::HopDone;
            return 0;
        }
        return len;
    }
    // With a consumer nothing is buffered, so max_body does not apply; a false answer stops the
    // transfer and perform returns the response marked as stopped.
    if (t->req->on_data) {
        if (!t->req->on_data(std::string_view(data, len))) {
            t->abort = Transfer::Abort::Stopped;
            return 0;
        }
        return len;
    }
    // The limit is checked before appending, so a reply of exactly max_body bytes fits. With
    // max_body 1000 and 900 bytes held, a 200-byte chunk makes 1100 and fails with TooLarge, and
    // none of that chunk is kept.
    if (t->body.size() + len > t->req->max_body) {
        t->abort = Transfer::Abort::TooLarge;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

// Only installed for a streamed body; it hands curl at most stream.length bytes in total.
size_t on_read(char* dest, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const auto& stream = *t->req->stream;
    if (t->cancelled()) {
        t->abort = Transfer::Abort::Cancelled;
        return CURL_READFUNC_ABORT;
    }
    const std::uint64_t remaining = stream.length - t->sent;
    // Returning 0 tells curl the body is complete.
    if (remaining == 0) return 0;
    // Capped to what is left, so the reader is never asked for more than the declared length. With
    // length 10, 8 sent and a 16384-byte buffer, cap is 2.
    const size_t cap = static_cast<size_t>(std::min<std::uint64_t>(size * n, remaining));
    auto got = stream.read(dest, cap);
    if (!got) {
        t->abort = Transfer::Abort::ReaderError;
        t->reader_error = got.error().display();
        return CURL_READFUNC_ABORT;
    }
    // A reader that gives 0 bytes before the length is reached, or more than it was asked for,
    // aborts the upload; hop_outcome then reports how many bytes were sent out of the length.
    if (*got == 0 || *got > cap) {
        t->abort = Transfer::Abort::ReaderShort;
        return CURL_READFUNC_ABORT;
    }
    t->sent += *got;
    return *got;
}

// Any nonzero return aborts the transfer. Activity means the byte counters changed since the last
// call.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled()) {
        t->abort = Transfer::Abort::Cancelled;
        return 1;
    }
    const auto now = Clock::now();
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = now;
    }
    const auto idle = t->opts->idle_timeout;
    // Only checked when idle_timeout is above zero. With 30000 ms, the hop ends once more than
    // 30000 ms pass without a header, a body chunk or any counter change.
    if (idle.count() > 0 && now - t->last_activity > idle) {
        t->abort = Transfer::Abort::Idle;
        return 1;
    }
    return 0;
}

// Owns a curl_slist and frees it on destruction. It must outlive curl_easy_perform, because curl
// reads the list during the transfer.
struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    bool add(const std::string& s) {
        curl_slist* next = curl_slist_append(list, s.c_str());
        // If the append fails, the list built so far is kept unchanged.
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

Status check_headers(const HttpHeaders& headers) {
    for (const auto& h : headers) {
        if (!is_token(h.name))
            return fail(
                CoreError::network(fmt::format("refused to send a header with an invalid name: \"{}\"", h.name)));
        // The explicit length 3 puts the NUL into the set; a plain literal would stop before it. A
        // CR or LF in a value would otherwise start a new header line on the wire.
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail(CoreError::network(
                fmt::format("refused to send header {}: its value holds a line break or NUL", h.name)));
    }
    return {};
}

void drop_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
    // Removes every header with any of the names, ignoring ASCII case.
    std::erase_if(headers, [&](const HttpHeader& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequal_ascii(h.name, n); });
    });
}

} // namespace

// First match, ignoring ASCII case; the view points into `headers` and is valid only while that
// vector is unchanged.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequal_ascii(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

Result<RedirectHop> follow_redirect(const RedirectHop& from, int status, std::optional<std::string_view> location,
                                    int followed, int max_redirects, bool streamed) {
    const std::string& url = from.url;
    if (!location)
        return fail(CoreError::network(fmt::format("redirect from {} without a usable location", url_host(url))));
    std::string next(*location);
    // `followed` counts the hops already taken: with max_redirects 5, the redirect that comes when
    // followed is 5 fails.
    if (followed >= max_redirects)
        return fail(CoreError::network(
            fmt::format("too many redirects (more than {}), last to {}", max_redirects, url_host(next))));
    auto parts = split_url(url);
    if (!parts) return fail(parts.error());
    auto next_parts = split_url(next);
    if (!next_parts) return fail(next_parts.error());
    // Moving from https down to http is refused; http up to https is allowed.
    if (parts->scheme == "https" && next_parts->scheme == "http")
        return fail(CoreError::network(fmt::format("refused redirect from https to http: {}", url_host(next))));
    RedirectHop hop{std::move(next), from.method, from.headers, from.with_body};
    // A 303 turns every method except HEAD into GET. A 301 or 302 does the same only for POST, and
    // 307 and 308 keep both method and body: a PUT answered by 302 stays a PUT with its body.
    const bool to_get =
        (status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST");
    if (to_get) {
        if (hop.method != "HEAD") hop.method = "GET";
        if (hop.with_body) {
            hop.with_body = false;
            // Once the body is dropped, its content headers go with it.
            drop_headers(hop.headers, {"content-type", "content-length"});
        }
    }
    if (!same_origin(*parts, *next_parts)) {
        // Sent without its token a request would reach the other host as
        // someone else, and its refusal would read as the token's; sent
        // with it, the token would leak. Neither is meant: stop here.
        for (auto name : kHttpOriginBoundHeaders)
            if (find_header(hop.headers, name))
                return fail(CoreError::network(fmt::format(
                    "refused redirect to another host ({}): the request carries {}", url_host(hop.url), name)));
        // Only a body that survived the switch to GET can reach this check.
        if (hop.with_body)
            return fail(CoreError::network(fmt::format(
                "refused redirect to another host ({}): the request body is not sent there", url_host(hop.url))));
    }
    // A streamed body can be read only once, while a buffered body can be sent again from
    // request.body.
    if (!to_get && hop.with_body && streamed)
        return fail(CoreError::network(
            fmt::format("cannot send a streamed request body again for the redirect to {}", url_host(hop.url))));
    return hop;
}

// The handle pool, shared by every copy of the agent through impl_. mu guards `idle`.
struct HttpAgent::Impl {
    HttpAgentOptions opts;
    std::mutex mu;
    std::vector<CURL*> idle;

    ~Impl() {
        for (CURL* h : idle)
            curl_easy_cleanup(h);
    }
    // The most recently returned handle comes back first. A new handle is created outside the
    // lock, and may be null.
    CURL* take() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* h) {
        {
            std::lock_guard lock(mu);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(h);
                return;
            }
        }
        // Cleanup runs outside the lock.
        curl_easy_cleanup(h);
    }
};

HttpAgent::HttpAgent(HttpAgentOptions options) : impl_(std::make_shared<Impl>()) {
    // Runs before take can create any handle.
    global_init();
    impl_->opts = std::move(options);
}

const HttpAgentOptions& HttpAgent::options() const { return impl_->opts; }

Result<HttpResponse> HttpAgent::get(std::string url, HttpHeaders headers) const {
    HttpRequest req;
    req.url = std::move(url);
    req.headers = std::move(headers);
    return perform(req);
}

namespace {

// What the request itself may not be, before anything is sent.
Status check_request(const HttpRequest& request) {
    // A request body is either buffered or streamed, never both.
    if (request.body && request.stream)
        return fail(CoreError::network("a request cannot carry both a buffered and a streamed body"));
    if (request.stream && !request.stream->read)
        return fail(CoreError::network("a streamed request body needs a reader"));
    if (!is_token(request.method))
        return fail(CoreError::network(fmt::format("invalid method \"{}\"", request.method)));
    if (auto ok = check_headers(request.headers); !ok) return fail(ok.error());
    if (request.body || request.stream) {
        // When a Content-Length is given, its text must equal the body size in decimal: for a
        // 12-byte body "12" passes, but "012" fails.
        if (auto cl = find_header(request.headers, "content-length")) {
            const std::uint64_t len = request.body ? request.body->size() : request.stream->length;
            if (*cl != std::to_string(len))
                return fail(
                    CoreError::network(fmt::format("content-length {} does not match the body's {} bytes", *cl, len)));
        }
    }
    return {};
}

// The handle's options for one hop: the URL, TLS, the agent's settings, the
// callbacks into `t` and what is left of the overall time.
Status set_up_handle(CURL* h, Transfer& t, const HttpAgentOptions& opts, char* errbuf, Clock::time_point start) {
    // curl writes its detailed message here; hop_outcome prefers it to the generic text for the
    // code.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    // Keeps curl from using signals, which a multithreaded process needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl does not follow redirects itself; perform follows them hop by hop, so follow_redirect
    // checks each target and pin_addresses pins each one.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
    if (!opts.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
    // An empty string asks for every encoding curl supports, and curl decodes the body before
    // on_write sees it.
    if (opts.accept_compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (opts.receive_buffer > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(opts.receive_buffer));
    if (opts.direct) {
        // An empty proxy and a no-proxy list of "*" keep every host direct, whatever the
        // environment sets.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Must be 0, or curl never calls on_progress.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    if (opts.connect_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    // The overall timeout covers all hops. With 10000 ms and 7500 spent on earlier hops, this hop
    // gets 2500 ms; when nothing is left, it fails before sending.
    if (opts.overall_timeout.count() > 0) {
        const auto left =
            opts.overall_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (left.count() <= 0)
            return fail(CoreError::network(
                fmt::format("operation timed out after {} milliseconds", opts.overall_timeout.count())));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    return {};
}

// Name resolution through the agent's hook: the answer goes into the
// handle's cache for exactly this host and port, replacing whatever an
// earlier request left there. `entries` must live until the transfer ends.
Status pin_addresses(CURL* h, const HttpAgentOptions& opts, const UrlParts& parts, SlistGuard& entries) {
    // Without a resolver, or for an address literal, curl does its own lookup.
    if (!opts.resolver || is_ip_literal(parts.host)) return {};
    auto addrs = opts.resolver(parts.host, parts.port);
    if (!addrs)
        return fail(CoreError::network(addrs.error().text.empty() ? addrs.error().display() : addrs.error().text));
    // The key is "host:port", for example "example.org:443".
    const std::string key = fmt::format("{}:{}", resolve_entry_host(parts.host), parts.port);
    if (addrs->empty()) {
        // A leading "-" only removes an entry for this host and port; it adds none.
        entries.add("-" + key);
    } else {
        std::string entry = key + ":";
        for (std::size_t i = 0; i < addrs->size(); ++i) {
            if (i) entry += ',';
            entry += resolve_entry_host((*addrs)[i]);
        }
        entries.add(entry);
    }
    curl_easy_setopt(h, CURLOPT_RESOLVE, entries.list);
    return {};
}

// The hop's headers, method and body (buffered, or streamed through
// `t`). `headers` must live until the transfer ends.
Status set_body(CURL* h, Transfer& t, const HttpRequest& request, const RedirectHop& cur, SlistGuard& headers) {
    for (const auto& hd : cur.headers) {
        // A header with an empty value is written as "Name;", which is curl's form for sending an
        // empty header, since "Name:" would remove it.
        if (!headers.add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value))
            return fail(CoreError::network("out of memory"));
    }
    if (cur.with_body) {
        // An empty "Content-Type:" removes the form content type curl would add to a POST when the
        // caller gave none.
        if (!find_header(cur.headers, "content-type")) headers.add("Content-Type:");
        // Removes the Expect header, so curl sends the body without first waiting for a 100
        // Continue.
        headers.add("Expect:");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    if (cur.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!cur.with_body) {
        // HTTPGET puts the handle back to a bodiless GET; other methods without a body, such as
        // DELETE, are named through CUSTOMREQUEST.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (cur.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, cur.method.c_str());
    } else {
        // curl sends the body as for a POST; any other method, such as PUT, only renames the
        // request line.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (request.body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            // curl reads the body from this pointer without copying it, so request.body must stay
            // alive for the whole transfer, which it does inside perform.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        } else {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.stream->length));
            curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
            curl_easy_setopt(h, CURLOPT_READDATA, &t);
        }
        if (cur.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, cur.method.c_str());
    }
    return {};
}

// How a hop that ended early or failed ends the request; none when the hop
// went through and its reply (or redirect) is to be read.
std::optional<Result<HttpResponse>> hop_outcome(Transfer& t, CURLcode rc, const char* errbuf,
                                                const HttpAgentOptions& opts, const HttpRequest& request,
                                                HttpResponse& resp) {
    // A reason set by a callback comes first, because such an abort also makes curl return an
    // error code.
    switch (t.abort) {
    case Transfer::Abort::Cancelled: return fail(CoreError::cancelled());
    case Transfer::Abort::Idle:
        return fail(CoreError::network(
            fmt::format("operation timed out: no data moved for {} milliseconds", opts.idle_timeout.count())));
    case Transfer::Abort::TooLarge:
        return fail(CoreError::io(fmt::format("reply body is longer than {} bytes", request.max_body)));
    case Transfer::Abort::ReaderError:
        return fail(CoreError::network(fmt::format("reading the request body failed: {}", t.reader_error)));
    case Transfer::Abort::ReaderShort:
        return fail(CoreError::network(fmt::format("request body ended after {} of {} bytes", t.sent,
                                                   request.stream ? request.stream->length : 0)));
    case Transfer::Abort::Stopped:
        // Stopping is not an error: the response comes back with its head, marked as stopped,
        // holding whatever body was buffered.
        resp.stopped = true;
        resp.body = std::move(t.body);
        return std::move(resp);
    // A cut-short redirect body falls through. Because `abort` is not None, curl's resulting error
    // is ignored below and the redirect is followed.
    case Transfer::Abort::HopDone:
    case Transfer::Abort::None: break;
    }
    if (rc != CURLE_OK && t.abort == Transfer::Abort::None) {
        // curl's message is used when errbuf holds one, otherwise the generic text for the code;
        // trailing line breaks are trimmed either way.
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return fail(CoreError::network(std::move(text)));
    }
    return std::nullopt;
}

} // namespace

Result<HttpResponse> HttpAgent::perform(const HttpRequest& request) const {
    const HttpAgentOptions& opts = impl_->opts;
    if (auto ok = check_request(request); !ok) return fail(ok.error());

    const auto start = Clock::now();
    // What changes from hop to hop.
    RedirectHop cur{request.url, request.method, request.headers, request.body || request.stream};
    HttpResponse resp;
    resp.first_url = request.url;

    // One handle serves every hop of this request, and Giver returns it to the pool on every exit
    // path, failures included.
    CURL* h = impl_->take();
    if (h == nullptr) return fail(CoreError::network("cannot create an HTTP handle"));
    struct Giver {
        Impl* impl;
        CURL* h;
        ~Giver() { impl->give(h); }
    } giver{impl_.get(), h};

    // Split before the first hop so pin_addresses has the host and port.
    auto parts = split_url(cur.url);
    if (!parts) return fail(parts.error());

    for (int hop = 0;; ++hop) {
        // Every URL requested is recorded, the final one included.
        resp.redirect_chain.push_back(cur.url);
        // Reset clears the options of the previous hop or request, while curl keeps its
        // connections and DNS cache.
        curl_easy_reset(h);

        // A fresh Transfer for each hop, so no status, head or counter is carried over.
        Transfer t;
        t.req = &request;
        t.opts = &opts;
        t.resp = &resp;
        t.url = cur.url;
        t.follow = opts.follow_redirects;

        // Zeroed so hop_outcome can tell whether curl wrote a message.
        char errbuf[CURL_ERROR_SIZE] = {0};
        if (auto ok = set_up_handle(h, t, opts, errbuf, start); !ok) return fail(ok.error());
        // Both lists are declared inside the loop, so they live through curl_easy_perform and are
        // freed at the end of the hop.
        SlistGuard resolve;
        if (auto ok = pin_addresses(h, opts, *parts, resolve); !ok) return fail(ok.error());
        SlistGuard headers;
        if (auto ok = set_body(h, t, request, cur, headers); !ok) return fail(ok.error());

        const CURLcode rc = curl_easy_perform(h);
        if (auto ended = hop_outcome(t, rc, errbuf, opts, request, resp)) return std::move(*ended);

        if (!t.is_hop) {
            if (!t.head_done) { // a reply without a blank line after its head
                resp.status = t.status;
                resp.headers = std::move(t.headers);
                resp.url = cur.url;
            }
            // For a stopped request the body was already returned by hop_outcome; here the reply
            // ran to its end.
            resp.body = std::move(t.body);
            return resp;
        }

        // A redirect to follow.
        char* loc = nullptr;
        // curl still reports the absolute URL a redirect points to even though it does not follow
        // it; null when there is none.
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
        // The loop counter is the number of hops already followed.
        auto next = follow_redirect(cur, t.status, loc ? std::optional<std::string_view>(loc) : std::nullopt, hop,
                                    opts.max_redirects, request.stream.has_value());
        if (!next) return fail(next.error());
        cur = std::move(*next);
        // The next target is split again, so that its host and port are pinned on the next pass.
        parts = split_url(cur.url);
        if (!parts) return fail(parts.error());
    }
}

} // namespace bm::platform
