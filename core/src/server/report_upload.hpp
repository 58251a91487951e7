#pragma once
// Sends a problem-report archive to the server in one streamed POST, with a
// short description in the x-report-meta header, and returns the report code
// the server assigns.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/file.hpp"
#include "platform/http.hpp"
#include "server/api.hpp"

namespace bm {

struct ReportMeta {
    std::string kind; // "hang", "crash", "login" or "other"
    std::string note;
    std::string client_version;
    std::string game_version;
    json::Value info; // sent unchanged
};

// (bytes sent so far, total bytes)
using ReportProgressFn = std::function<void(std::uint64_t, std::uint64_t)>;

// The archive as a request body: an 8192-byte read buffer, a running count
// of bytes handed out, and a progress call after every successful read
// (also the read of 0 bytes at the end).
class ProgressReader {
  public:
    static constexpr std::size_t kBufferSize = 8192;

    ProgressReader(std::filesystem::path path, std::uint64_t size, ReportProgressFn progress);
    // CoreError::Io when the file cannot be opened.
    Status open();
    Result<std::size_t> read(char* dest, std::size_t cap);
    // The end of the upload, where the transport, which stops at the
    // announced length, never asks for the read of 0 bytes: reports the
    // bytes handed out once more when they are the whole archive.
    void finish();

  private:
    Result<std::size_t> read_file(char* dest, std::size_t cap);

    std::filesystem::path path_;
    platform::File file_;
    std::uint64_t size_ = 0;
    std::uint64_t total_ = 0;
    ReportProgressFn progress_;
    std::vector<char> buf_;
    std::size_t buf_pos_ = 0;
    std::size_t buf_len_ = 0;
};

// The x-report-meta value: the five members as compact JSON in sorted key
// order, standard Base64 with padding. CoreError::Json for text that is not
// valid UTF-8.
Result<std::string> report_meta_header(const ReportMeta& meta);

// 10 s to connect, 60 s without progress reading or writing, no overall
// limit, our user agent.
platform::HttpAgentOptions report_agent_options();

// Uploads the archive to `client.base()` + "/launcher/api/report"; only the
// client's base URL is used. Nothing is retried; the archive is left alone.
Result<std::string> submit_report(const ApiClient& client, const Token& token, const std::filesystem::path& archive,
                                  const ReportMeta& meta, ReportProgressFn progress,
                                  std::optional<platform::HttpAgentOptions> agent_options = std::nullopt);

} // namespace bm
