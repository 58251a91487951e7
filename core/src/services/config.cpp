/*
 * Loads launcher.json and turns each read, encoding, parse or validation failure into a config
 * error that names the path. It then checks that every configured URL starts with an http or https
 * scheme. The other helpers derive values from a loaded config.
 */
#include "services/config.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/fs.hpp"

#ifndef BM_ENDPOINT_LIST_URL
// A build may define this macro to replace the built-in list URL.
#define BM_ENDPOINT_LIST_URL "https://dl.brightmere.cn/launcher/endpoints.json"
#endif

namespace bm {

bool has_http_scheme(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

Result<LauncherConfig> load_launcher_config(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) {
        // The file layer's text ends with the path; this message names it first.
        std::string reason = text.error().text;
        // "no such file (/a/launcher.json)" loses its suffix and becomes "cannot read
        // /a/launcher.json: no such file"; a text without that exact suffix is kept whole.
        if (const std::string suffix = " (" + path.string() + ")"; reason.ends_with(suffix))
            reason.resize(reason.size() - suffix.size());
        return fail(CoreError::config(fmt::format("cannot read {}: {}", path.string(), reason)));
    }
    if (!is_valid_utf8(*text))
        return fail(
            CoreError::config(fmt::format("cannot read {}: stream did not contain valid UTF-8", path.string())));
    auto config = json::from_text<LauncherConfig>(*text);
    if (!config) return fail(CoreError::config(fmt::format("{}: {}", path.string(), config.error().text)));
    if (auto ok = validate_launcher_config(*config); !ok) return fail(std::move(ok.error()));
    return config;
}

Status validate_launcher_config(const LauncherConfig& c) {
    if (!has_http_scheme(c.server)) return fail(CoreError::config("server must be an http(s) URL"));
    if (c.update_url && !has_http_scheme(*c.update_url))
        return fail(CoreError::config(fmt::format("bad update_url: {}", *c.update_url)));
    // All four lists share one message, so a bad entry in servers or update_urls is also reported
    // as a download source.
    for (const auto* list : {&c.sources, &c.servers, &c.update_urls, &c.endpoint_lists}) {
        for (const auto& url : *list) {
            if (!has_http_scheme(url)) return fail(CoreError::config(fmt::format("bad download source: {}", url)));
        }
    }
    return {};
}

std::string_view builtin_endpoint_list_url() { return BM_ENDPOINT_LIST_URL; }

std::vector<std::string> endpoint_list_urls(const LauncherConfig& c) {
    // Configured lists replace the built-in URL rather than adding to it.
    if (!c.endpoint_lists.empty()) return c.endpoint_lists;
    return {std::string(builtin_endpoint_list_url())};
}

std::string_view server_base(const LauncherConfig& c) {
    std::string_view s = c.server;
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

} // namespace bm
