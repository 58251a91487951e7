#pragma once
// The launcher's self-updater: asks one update endpoint for a release,
// downloads the offered package, verifies its minisign signature against the
// build's public key and starts it as the installer.
//
// Release description (the JSON an endpoint answers with status 200):
//   {"version": "26.1201.1", "notes": "…", "pub_date": "…", "optional": false,
//    "url": "https://…/package", "signature": "<minisign .sig text or its Base64>",
//    "platforms": {"linux-x86_64": {"url": "…", "signature": "…"}}}
// `platforms` is optional; its entry for this build's "<target>-<arch>" wins
// over the top-level `url`/`signature`. Status 204 means "no update". A
// release counts only when its version is newer than the running one
// (numeric dot components), so a launcher is never downgraded.
//
// The signature's trusted comment must name the release version as a
// "version:<v>" field, equal to the `version` the endpoint announced; this
// keeps a tampered endpoint from offering an old, validly signed package.
//
// Errors are display texts: they reach the log and the page unchanged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace bm::update {

template <class T> using UpdateResult = std::expected<T, std::string>;

struct UpdaterSettings {
    // Base64 of the two-line minisign public key file; empty: nothing is
    // ever offered or installed.
    std::string pubkey;
    std::string target;          // "linux" on this build
    std::string arch;            // "x86_64"
    std::string current_version; // the running launcher's version
    std::string bundle_type;     // fills {{bundle_type}}
    std::chrono::milliseconds connect_timeout{10'000};
    // A silent line for this long ends a request.
    std::chrono::milliseconds idle_timeout{30'000};
    // The whole of one endpoint's answer: a server that sends a byte now
    // and then never trips the idle limit. A lookup has no limit of its own:
    // each endpoint in turn gets this one, so a later one is always asked.
    std::chrono::milliseconds check_timeout{10'000};
    // The whole package download: generous (the largest package on a slow
    // line), yet an end.
    std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
    int max_redirects = 5;
    std::size_t max_release_bytes = 1 << 20;
    std::uint64_t max_package_bytes = 256ull << 20;
    std::string ca_file; // tests: a PEM bundle trusted instead of the system's
};

// The settings of this build (target, arch, key from the build settings).
UpdaterSettings build_settings(std::string current_version, std::string pubkey);

// False for a build made without an update key: it can verify no package,
// so it looks for none.
bool has_update_key(const UpdaterSettings& settings);

struct OfferedUpdate {
    std::string version;
    std::string current;
    std::optional<std::string> notes;
    json::Value raw; // the release description as answered
    std::string download_url;
    std::string signature;
};

// {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}, literal or
// percent-encoded ("%7B%7Btarget%7D%7D").
std::string fill_endpoint(std::string_view url, const UpdaterSettings& settings);

// -1, 0 or 1; none when either is not dot-separated numbers.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Checks the text as an http(s) URL; the error is the parser's message.
UpdateResult<void> parse_endpoint_url(std::string_view url);

// One endpoint, within `check_timeout`: an offered update, none (no
// update), or the error text. Without a usable key the endpoint is not
// asked: the key's error is the answer.
UpdateResult<std::optional<OfferedUpdate>> check_endpoint(const UpdaterSettings& settings, std::string_view url);

struct DownloadCallbacks {
    // Each received piece: its length and the announced total (Content-Length).
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
    // Once, after the last piece.
    std::function<void()> on_finished;
};

// A downloaded package: the file `installer` (0700) in a fresh private
// folder that nobody else may enter, so the bytes verified are the bytes run.
struct StagedPackage {
    std::filesystem::path folder;
    std::filesystem::path file;
    std::uint64_t size = 0;
};

// Writes the package to a fresh private folder under `staging_root` as it
// arrives, never holding it in memory. On failure nothing stays behind.
UpdateResult<StagedPackage> download_package(const UpdaterSettings& settings, const OfferedUpdate& offer,
                                             const DownloadCallbacks& callbacks,
                                             const std::filesystem::path& staging_root);

// Signature, global signature over the trusted comment, key id and the signed
// version (which must equal the offered one), over the package's file.
UpdateResult<void> verify_package(const UpdaterSettings& settings, const OfferedUpdate& offer,
                                  const StagedPackage& package);

// Removes a package's folder (a failed or refused update).
void discard_package(const StagedPackage& package);

// The installer's arguments: passive mode, the running launcher and its pid.
std::vector<std::string> installer_arguments(const std::filesystem::path& launcher, std::uint64_t pid);

// Starts the verified package, detached in its own session.
UpdateResult<void> start_installer(const StagedPackage& verified, const std::vector<std::string>& args);

} // namespace bm::update
