/*
 * Carries out the self-update flow for the launcher. check_endpoint fills the endpoint template
 * and refuses to ask without a usable key. It then fetches and reads the release JSON and keeps
 * only a newer version, with its platform package. download_package streams that package into a
 * fresh private folder under size limits, verify_package checks its minisign signature and signed
 * version, and start_installer runs it detached. Callers go check, download, verify, start in that
 * order, and call discard_package when a step after download fails. Every failure is a display
 * string, built through refuse.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/minisign.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/tree.hpp"

#ifndef BM_UPDATE_TARGET
// A build that defines neither macro gets linux/x86_64. These values reach build_settings and so
// pick the {{target}}/{{arch}} substitutions and the "<target>-<arch>" platforms entry.
#define BM_UPDATE_TARGET "linux"
#endif
#ifndef BM_UPDATE_ARCH
#define BM_UPDATE_ARCH "x86_64"
#endif

namespace bm::update {

namespace {

// One text for every way of getting no usable release: a status outside 2xx other than 204, a body
// that is not a JSON object, or no string "version".
constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// Lets a string error return from any UpdateResult<T>, whatever T is.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that itself contains the pattern is
    // not replaced again and the loop ends.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Percent escapes compare without regard to the case of their hex digits.
void replace_variable(std::string& s, std::string_view name, std::string_view value) {
    // In fmt, doubled braces are literal, so name "arch" gives the pattern "{{arch}}".
    replace_all(s, fmt::format("{{{{{}}}}}", name), value);
    // Four pairings: an upper- or lower-case opening with an upper- or lower-case closing, e.g.
    // "%7b%7barch%7D%7D".
    for (const char* open : {"%7B%7B", "%7b%7b"})
        for (const char* close : {"%7D%7D", "%7d%7d"})
            replace_all(s, fmt::format("{}{}{}", open, name, close), value);
}

// The connect limit never exceeds the overall one. With connect 10 s and overall 5 s, both are 5
// s.
platform::HttpAgent make_agent(const UpdaterSettings& settings, std::chrono::milliseconds overall) {
    platform::HttpAgentOptions options;
    options.connect_timeout = std::min(settings.connect_timeout, overall);
    options.overall_timeout = overall;
    options.idle_timeout = settings.idle_timeout;
    options.max_redirects = settings.max_redirects;
    options.user_agent = fmt::format("brightmere-updater/{}", settings.current_version);
    options.ca_file = settings.ca_file;
    return platform::HttpAgent(options);
}

// Used only in the download failure message. Codes without a phrase fall back by class: 418 gives
// "Client Error", 599 "Server Error", 302 "Unknown".
std::string_view reason_phrase(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status >= 500 ? "Server Error" : status >= 400 ? "Client Error" : "Unknown";
    }
}

// Points into `object` only when the member exists and is a string. A numeric "version" therefore
// counts as absent.
const json::Value* string_member(const json::Value& object, std::string_view name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

// The key packages are verified with. A checker cannot be built without it:
// an offer it could never install is no offer.
UpdateResult<minisign::PublicKey> update_key(const UpdaterSettings& settings) {
    // Checked before any network traffic, so a build without a key never contacts an endpoint.
    // Surrounding white space is trimmed here as in has_update_key.
    if (!has_update_key(settings)) return refuse("no update public key is configured: updates cannot be verified");
    const auto key_text = minisign::base64_decode(trim_white_space(settings.pubkey));
    if (!key_text) return refuse("the update public key is not valid Base64");
    const auto key = minisign::parse_public_key(*key_text);
    if (!key) return refuse(fmt::format("the update public key is invalid: {}", key.error()));
    return *key;
}

// The signed version: the "version:<v>" field of the trusted comment.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
    // Fields are split on spaces and tabs, and the first one starting with "version:" wins.
    // "timestamp:1\tversion:26.1 file:x" gives "26.1". Repeated separators make empty fields,
    // which simply do not match.
    for (std::size_t at = 0; at < trusted_comment.size();) {
        const std::size_t end = trusted_comment.find_first_of(" \t", at);
        const std::string_view field = trusted_comment.substr(at, end == std::string_view::npos ? end : end - at);
        if (field.starts_with("version:")) return std::string(field.substr(8));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace

// A key of only white space counts as none.
bool has_update_key(const UpdaterSettings& settings) { return !trim_white_space(settings.pubkey).empty(); }

// Timeouts and limits keep the struct defaults; bundle_type is always "bin".
UpdaterSettings build_settings(std::string current_version, std::string pubkey) {
    UpdaterSettings s;
    s.pubkey = std::move(pubkey);
    s.target = BM_UPDATE_TARGET;
    s.arch = BM_UPDATE_ARCH;
    s.current_version = std::move(current_version);
    s.bundle_type = "bin";
    return s;
}

// Substitutions run in this order over the growing string, so each later pass also sees the text
// inserted by earlier ones.
std::string fill_endpoint(std::string_view url, const UpdaterSettings& settings) {
    std::string out(url);
    replace_variable(out, "target", settings.target);
    replace_variable(out, "arch", settings.arch);
    replace_variable(out, "current_version", settings.current_version);
    replace_variable(out, "bundle_type", settings.bundle_type);
    return out;
}

// Each component must be digits wholly consumed by from_chars. An empty part ("1..2", ""), a sign,
// a suffix ("1.2-beta") or a value above 2^64-1 gives none.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto parts = [](std::string_view v) -> std::optional<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> out;
        for (std::size_t at = 0;;) {
            const std::size_t dot = v.find('.', at);
            const std::string_view part = v.substr(at, dot == std::string_view::npos ? dot : dot - at);
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
            if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
            out.push_back(n);
            if (dot == std::string_view::npos) return out;
            at = dot + 1;
        }
    };
    const auto pa = parts(a), pb = parts(b);
    if (!pa || !pb) return std::nullopt;
    // Missing trailing components count as 0: "1.2" equals "1.2.0", and "1.10" is newer than
    // "1.9".
    for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
        const std::uint64_t x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

UpdateResult<void> parse_endpoint_url(std::string_view url) {
    const auto parsed = parse_url(url);
    if (!parsed) return refuse(parsed.error().text);
    // The scheme byte for byte: "HTTPS://" names no endpoint of ours.
    const std::string_view scheme = url.substr(0, parsed->scheme.size());
    if (scheme != "http" && scheme != "https") return refuse(fmt::format("unsupported URL scheme: {}", scheme));
    // Refused even when the URL parser accepted it.
    if (url.find(' ') != std::string_view::npos) return refuse("invalid URL character");
    if (parsed->userinfo) return refuse("credentials in URL are not allowed");
    return {};
}

UpdateResult<std::optional<OfferedUpdate>> check_endpoint(const UpdaterSettings& settings, std::string_view url) {
    // Filled before validation, so the substituted values are checked as part of the URL.
    const std::string filled = fill_endpoint(url, settings);
    if (auto ok = parse_endpoint_url(filled); !ok) return refuse(ok.error());
    if (auto key = update_key(settings); !key) return refuse(std::move(key.error()));

    platform::HttpRequest request;
    request.url = filled;
    request.headers = {{"accept", "application/json"}};
    // Bounds the release JSON. A larger body fails in perform and surfaces as its error.
    request.max_body = settings.max_release_bytes;
    const auto reply = make_agent(settings, settings.check_timeout).perform(request);
    if (!reply) return refuse(reply.error().display());
    if (reply->status == 204) return std::optional<OfferedUpdate>{};
    if (reply->status < 200 || reply->status > 299) return refuse(std::string(kNoValidRelease));

    auto raw = json::parse(reply->body);
    if (!raw || !raw->is_object()) return refuse(std::string(kNoValidRelease));
    const json::Value* version = string_member(*raw, "version");
    if (!version) return refuse(std::string(kNoValidRelease));
    const std::string offered = version->get<std::string>();
    const auto order = compare_versions(offered, settings.current_version);
    if (!order) return refuse(fmt::format("invalid version in the release: {}", offered));
    // An equal or older version is "no update", so a launcher is never offered a downgrade.
    if (*order <= 0) return std::optional<OfferedUpdate>{};

    OfferedUpdate offer;
    offer.version = offered;
    offer.current = settings.current_version;
    if (const auto* notes = string_member(*raw, "notes")) offer.notes = notes->get<std::string>();
    const json::Value* source = &*raw;
    // A platforms entry, when it is an object, replaces the top level wholly. Its url and
    // signature must both be there, since the top-level ones are not used as a per-field fallback.
    if (const auto it = raw->find("platforms"); it != raw->end() && it->is_object()) {
        const auto entry = it->find(settings.target + "-" + settings.arch);
        if (entry != it->end() && entry->is_object()) source = &*entry;
    }
    const json::Value* download = string_member(*source, "url");
    const json::Value* signature = string_member(*source, "signature");
    if (!download || !signature)
        return refuse(fmt::format("the release has no package for {}-{}", settings.target, settings.arch));
    offer.download_url = download->get<std::string>();
    offer.signature = signature->get<std::string>();
    // Moved last: `download` and `signature` point into *raw, and their strings are copied out
    // above first.
    offer.raw = std::move(*raw);
    return std::optional<OfferedUpdate>(std::move(offer));
}

UpdateResult<StagedPackage> download_package(const UpdaterSettings& settings, const OfferedUpdate& offer,
                                             const DownloadCallbacks& callbacks,
                                             const std::filesystem::path& staging_root) {
    // The package URL comes from the release and gets the same scheme, space and credential checks
    // as the endpoint.
    if (auto ok = parse_endpoint_url(offer.download_url); !ok) return refuse(ok.error());
    const auto folder = platform::make_private_dir(staging_root, "update-");
    if (!folder) return refuse(fmt::format("cannot prepare the installer: {}", folder.error().display()));
    StagedPackage package{*folder, *folder / "installer", 0};
    // Every failure after the folder exists goes through here, so no partial package stays behind.
    auto discard = [&package](std::string text) {
        discard_package(package);
        return refuse(std::move(text));
    };
    auto file = platform::File::open(package.file, platform::File::Mode::CreateEmpty);
    if (!file) return discard(fmt::format("cannot prepare the installer: {}", file.error().display()));
    // Executable by the owner only, as start_installer runs this file directly.
    if (auto ok = file->set_mode(0700); !ok)
        return discard(fmt::format("cannot prepare the installer: {}", ok.error().display()));

    std::optional<std::uint64_t> total;
    int status = 0;
    bool too_large = false;
    std::optional<std::string> write_error;

    platform::HttpRequest request;
    request.url = offer.download_url;
    // A non-2xx head stops the transfer before any body is written. Its status is kept for the
    // message below.
    request.on_head = [&](const platform::HttpResponse& head) {
        status = head.status;
        if (status < 200 || status > 299) return false;
        if (const auto length = head.header("content-length")) {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
            // Content-Length counts only when wholly numeric; "12abc" leaves the total unknown.
            if (ec == std::errc() && end == length->data() + length->size()) total = n;
        }
        if (total && *total > settings.max_package_bytes) too_large = true;
        return !too_large;
    };
    request.on_data = [&](std::string_view piece) {
        // Checked against the bytes actually received, since Content-Length may be absent. With
        // 256 MiB allowed and 10 bytes short of it already stored, a 20-byte piece stops the
        // download.
        if (package.size + piece.size() > settings.max_package_bytes) {
            too_large = true;
            return false;
        }
        if (auto ok = file->write_all(piece); !ok) {
            write_error = ok.error().display();
            return false;
        }
        package.size += piece.size();
        if (callbacks.on_chunk) callbacks.on_chunk(piece.size(), total);
        return true;
    };
    const auto reply = make_agent(settings, settings.download_timeout).perform(request);
    if (!reply) return discard(reply.error().display());
    if (status < 200 || status > 299)
        return discard(fmt::format("Download request failed with status: `{} {}`", status, reason_phrase(status)));
    if (too_large)
        return discard(fmt::format("the update package is larger than {} bytes", settings.max_package_bytes));
    if (write_error) return discard(fmt::format("cannot store the update package: {}", *write_error));
    // A body shorter or longer than announced is refused. For example, 900 of 1000 bytes reads
    // "ended after 900 of 1000 bytes".
    if (total && package.size != *total)
        return discard(fmt::format("the update package ended after {} of {} bytes", package.size, *total));
    // Data reaches the disk before verification reads it back. close then reports any late write
    // error.
    if (auto ok = file->sync_data(); !ok)
        return discard(fmt::format("cannot store the update package: {}", ok.error().display()));
    if (auto ok = file->close(); !ok)
        return discard(fmt::format("cannot store the update package: {}", ok.error().display()));
    // Called only when every check above has passed.
    if (callbacks.on_finished) callbacks.on_finished();
    return package;
}

UpdateResult<void> verify_package(const UpdaterSettings& settings, const OfferedUpdate& offer,
                                  const StagedPackage& package) {
    // The key is rechecked, since verification may run with other settings than the check.
    const auto key = update_key(settings);
    if (!key) return refuse(key.error());

    // The release carries the signature file's text, or its Base64.
    std::string sig_text = offer.signature;
    // Text already in signature-file form is used as is; anything else is taken as its Base64.
    if (!trim_white_space(sig_text).starts_with("untrusted comment:")) {
        auto decoded = minisign::base64_decode(trim_white_space(sig_text));
        if (!decoded) return refuse("the update signature is not valid Base64");
        sig_text = std::move(*decoded);
    }
    const auto sig = minisign::parse_signature(sig_text);
    if (!sig) return refuse(fmt::format("the update signature is invalid: {}", sig.error()));
    // Refuses a symbolic link or non-regular file put at the staged name.
    auto file = platform::File::open(package.file, platform::File::Mode::ReadNoFollow);
    if (!file) return refuse(fmt::format("cannot read the update package: {}", file.error().display()));
    file->advise_sequential();
    const minisign::MessageReader read = [&file](char* dest,
                                                 std::size_t cap) -> std::expected<std::size_t, std::string> {
        auto n = file->read(dest, cap);
        if (!n) return std::unexpected(n.error().display());
        return *n;
    };
    // Verifies exactly the downloaded byte count, read in chunks through `read` rather than loaded
    // whole.
    if (auto ok = minisign::verify(*key, *sig, read, package.size); !ok)
        return refuse(fmt::format("the update signature does not verify: {}", ok.error()));

    const auto version = signed_version(sig->trusted_comment);
    if (!version)
        return refuse("The update signature does not specify the version it was signed for, which "
                      "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
                      "`requireSignedVersion`.");
    // A validly signed package of another release, announced under a different version, fails
    // here.
    if (*version != offer.version)
        return refuse(fmt::format("The update was signed for version {} but the update endpoint announced version "
                                  "{}. The endpoint response may have been tampered with to force installing a "
                                  "different release.",
                                  *version, offer.version));
    return {};
}

// Failures to remove are ignored; callers have no error to act on.
void discard_package(const StagedPackage& package) { (void)platform::remove_tree(package.folder); }

// Launcher "/opt/bm/launcher" and pid 4242 give --passive --launcher /opt/bm/launcher --pid 4242.
std::vector<std::string> installer_arguments(const std::filesystem::path& launcher, std::uint64_t pid) {
    return {"--passive", "--launcher", launcher.string(), "--pid", std::to_string(pid)};
}

UpdateResult<void> start_installer(const StagedPackage& verified, const std::vector<std::string>& args) {
    platform::SpawnSpec spec;
    spec.program = verified.file;
    spec.args = args;
    // Its own session keeps the installer apart from the launcher's session, which it may replace.
    spec.new_session = true;
    auto child = platform::spawn_process(spec);
    if (!child) return refuse(fmt::format("cannot start the installer: {}", child.error().display()));
    child->release();
    return {};
}

} // namespace bm::update
