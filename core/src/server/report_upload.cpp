/*
 * Streams a report archive as the body of one POST and turns the server's JSON reply into the
 * report code. submit_report takes the archive's size first so it can announce content-length,
 * builds the x-report-meta header, opens a ProgressReader whose read feeds the request body, and
 * calls finish after the transfer. The reader lives on submit_report's stack, and the body and
 * on_head callbacks capture locals by reference, so both are used only during perform.
 */
#include "server/report_upload.hpp"

#include <cstring>

#include <openssl/evp.h>

#include "base/text.hpp"

namespace bm {

namespace {

std::string base64(std::string_view bytes) {
    // Base64 needs 4 characters for each started group of 3 bytes: 5 bytes give (5 + 2) / 3 = 2
    // groups, so 8 characters. The string is then cut to the length EVP_EncodeBlock reports.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace

ProgressReader::ProgressReader(std::filesystem::path path, std::uint64_t size, ReportProgressFn progress)
    : path_(std::move(path)), size_(size), progress_(std::move(progress)), buf_(kBufferSize) {}

Status ProgressReader::open() {
    auto file = platform::File::open(path_, platform::File::Mode::Read);
    if (!file) return fail(std::move(file.error()));
    file_ = std::move(*file);
    return {};
}

// As much of `cap` as the file still holds: a read the system cut short is
// continued.
Result<std::size_t> ProgressReader::read_file(char* dest, std::size_t cap) {
    // The loop stops early only at end of file (a read of 0). An error is returned even after some
    // bytes were placed, and those bytes are not counted.
    std::size_t got = 0;
    while (got < cap) {
        auto n = file_.read(dest + got, cap - got);
        if (!n) return n;
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

Result<std::size_t> ProgressReader::read(char* dest, std::size_t cap) {
    std::size_t placed = 0;
    // When no bytes are buffered, a request for at least a whole buffer is read straight into
    // `dest`, skipping the copy. A smaller request refills the buffer only once it is drained.
    if (buf_pos_ == buf_len_ && cap >= kBufferSize) {
        auto n = read_file(dest, cap);
        if (!n) return n;
        placed = *n;
    } else {
        if (buf_pos_ == buf_len_) {
            auto n = read_file(buf_.data(), kBufferSize);
            if (!n) return n;
            buf_pos_ = 0;
            buf_len_ = *n;
        }
        // With 8192 bytes buffered and cap 3000, three reads hand out 3000, 3000 and 2192 bytes.
        placed = std::min(cap, buf_len_ - buf_pos_);
        std::memcpy(dest, buf_.data() + buf_pos_, placed);
        buf_pos_ += placed;
    }
    // The count and progress call also run for a 0-byte read at end of file.
    total_ += placed;
    if (progress_) progress_(total_, size_);
    return placed;
}

void ProgressReader::finish() {
    if (total_ == size_ && progress_) progress_(total_, size_);
}

Result<std::string> report_meta_header(const ReportMeta& meta) {
    json::Value v = json::Value::object();
    v["client_version"] = meta.client_version;
    v["game_version"] = meta.game_version;
    v["info"] = meta.info;
    v["kind"] = meta.kind;
    v["note"] = meta.note;
    auto text = json::dump_checked(json::to_ordered(v));
    if (!text) return fail(std::move(text.error()));
    return base64(*text);
}

platform::HttpAgentOptions report_agent_options() {
    platform::HttpAgentOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.idle_timeout = std::chrono::seconds(60);
    o.overall_timeout = std::chrono::milliseconds(0);
    o.user_agent = user_agent();
    o.accept_compressed = true;
    return o;
}

Result<std::string> submit_report(const ApiClient& client, const Token& token, const std::filesystem::path& archive,
                                  const ReportMeta& meta, ReportProgressFn progress,
                                  std::optional<platform::HttpAgentOptions> agent_options) {
    const auto attrs = platform::file_attrs(archive);
    if (!attrs) return fail(attrs.error());
    const std::uint64_t size = attrs->size;
    auto meta_b64 = report_meta_header(meta);
    if (!meta_b64) return fail(std::move(meta_b64.error()));

    const platform::HttpAgent agent(agent_options ? std::move(*agent_options) : report_agent_options());
    platform::HttpRequest req;
    req.method = "POST";
    req.url = client.base() + "/launcher/api/report";
    req.headers = {{"accept", "application/json"},
                   {"content-type", "application/zip"},
                   {"content-length", std::to_string(size)},
                   {"x-report-meta", *meta_b64}};
    // The token header is added only when a token is present.
    if (token) req.headers.push_back({"x-access-token", *token});

    ProgressReader reader(archive, size, std::move(progress));
    if (auto ok = reader.open(); !ok) return fail(std::move(ok.error()));
    req.stream = platform::HttpBodyStream{size, [&](char* dest, std::size_t cap) { return reader.read(dest, cap); }};
    bool head_seen = false;
    req.on_head = [&](const platform::HttpResponse&) {
        head_seen = true;
        return true;
    };

    auto r = agent.perform(req);
    reader.finish();
    if (!r) {
        // Once a response head has arrived, a Network failure is returned as an Io error with the
        // same text. Before that, the transport's error passes through unchanged.
        if (head_seen && r.error().is(CoreError::Kind::Network)) return fail(CoreError::io(r.error().text));
        return fail(std::move(r.error()));
    }
    // Invalid UTF-8 is replaced before parsing, so the quoted preview of at most 160 characters is
    // valid text.
    const std::string text = replace_invalid_utf8(r->body);
    auto v = json::parse(text);
    if (!v) return fail(CoreError::network("non-JSON response: " + utf8_prefix(text, 160)));
    // Only {"e":"NONE","d":{"code":"..."}} yields a code. An "e" of "NONE" without a string code
    // is a network error, and any other reply, including a non-object, goes to envelope_error.
    if (v->is_object()) {
        auto e = v->find("e");
        if (e != v->end() && e->is_string() && e->get_ref<const std::string&>() == "NONE") {
            auto d = v->find("d");
            if (d != v->end() && d->is_object()) {
                auto code = d->find("code");
                if (code != d->end() && code->is_string()) return code->get<std::string>();
            }
            return fail(CoreError::network("report accepted but no code in response"));
        }
    }
    return fail(envelope_error(*v));
}

} // namespace bm
