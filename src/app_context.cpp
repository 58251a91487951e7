/*
 * Builds the launcher's fixed window and page configuration after validating its three build
 * inputs. The updater key is checked by decoding its Base64 wrapper and then the key line inside
 * it. The image host must be a bare https origin, and the assets must contain the start page. The
 * embedded policy gets the host spliced in, and shell_config copies the shell-facing fields out.
 */
#include "app_context.hpp"

#include <fmt/format.h>

#include "build_keys.hpp"

#ifndef BM_KOOK_IMAGE_HOST
#define BM_KOOK_IMAGE_HOST "https://img.kookapp.cn"
#endif

namespace bm::app {
namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Strict decoder: the length must be a multiple of 4, '=' may only fill the last two places, and
// no data may follow it. Each character adds 6 bits, and a byte is emitted once 8 are pending. For
// example, three data characters give 18 bits: two bytes, with 2 bits dropped.
std::optional<std::string> base64_decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '=') {
            if (i + 2 < in.size()) return std::nullopt;
            ++pad;
            continue;
        }
        if (pad) return std::nullopt;
        const auto v = kB64.find(c);
        if (v == std::string_view::npos) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// A minisign public-key file as Base64: 152 characters; inside, an
// untrusted-comment line and the key line ("RW" + Base64 of 42 bytes).
Status check_pubkey(std::string_view key) {
    // An empty key passes unchecked, so a build without an updater key is still valid.
    if (key.empty()) return {};
    auto bad = [&](std::string_view why) {
        return fail(CoreError::config(fmt::format("updater public key: {}", why)));
    };
    if (key.size() != 152) return bad(fmt::format("expected 152 characters, got {}", key.size()));
    auto text = base64_decode(key);
    if (!text) return bad("not Base64");
    const auto nl = text->find('\n');
    if (!text->starts_with("untrusted comment:") || nl == std::string::npos) return bad("no comment line");
    std::string_view line = std::string_view(*text).substr(nl + 1);
    // The decoded file may end in line breaks, which would otherwise make the key line's length
    // fail the multiple-of-4 rule.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    auto raw = base64_decode(line);
    // The key line must both start with "RW" and decode to exactly 42 bytes; any failure here is
    // reported as the same error.
    if (!line.starts_with("RW") || !raw || raw->size() != 42) return bad("no key line");
    return {};
}

// The policy as one text with a mark where the image host goes; the page
// tests serve the page under the same file.
constexpr std::string_view kPolicyFile =
#include "content_security_policy.inc"
    ;
constexpr std::string_view kImageHostMark = "@IMAGE_HOST@";
// The included text is trimmed of trailing whitespace at compile time, so the one-line check below
// tolerates a final newline in the file.
constexpr std::string_view kPolicy = kPolicyFile.substr(0, kPolicyFile.find_last_not_of(" \t\r\n") + 1);
static_assert(kPolicy.find(kImageHostMark) != std::string_view::npos, "the policy names no image host");
static_assert(kPolicy.find_first_of("\r\n") == std::string_view::npos, "the policy is one line");

} // namespace

std::string content_security_policy(std::string_view image_host) {
    // Only the first mark is replaced; the static_assert guarantees there is one.
    const auto at = kPolicy.find(kImageHostMark);
    return fmt::format("{}{}{}", kPolicy.substr(0, at), image_host, kPolicy.substr(at + kImageHostMark.size()));
}

shell::ShellConfig AppContext::shell_config() const {
    shell::ShellConfig c;
    c.identifier = identifier;
    c.window = window;
    c.csp = csp;
    c.assets = assets;
    c.page_operations = page_operations;
    return c;
}

Result<AppContext> build_app_context(std::string_view pubkey, std::string_view image_host,
                                     std::span<const shell::Asset> assets) {
    if (auto ok = check_pubkey(pubkey); !ok) return fail(ok.error());
    const auto rest = image_host.substr(std::min<std::size_t>(image_host.size(), 8));
    if (!image_host.starts_with("https://") || rest.empty() || rest.find_first_of("/ ;,'\"") != std::string_view::npos)
        return fail(CoreError::config(fmt::format("image host must be an https origin: {}", image_host)));
    bool has_index = false;
    // pack_assets keys each file as "/" plus its path relative to the page folder, so this looks
    // for the top-level index.html.
    for (const auto& a : assets)
        has_index = has_index || a.key == "/index.html";
    if (!has_index) return fail(CoreError::config("the page's files have no /index.html"));

    AppContext ctx;
    ctx.window.label = "main";
    ctx.window.url = "index.html";
    ctx.window.title = ctx.product_name;
    ctx.window.width = 1000;
    ctx.window.height = 640;
    ctx.window.center = true;
    ctx.window.resizable = false;
    ctx.window.decorations = false;
    ctx.window.shadow = true;
    ctx.window.visible = true;
    ctx.window.focus = true;
    ctx.window.background = "#0b0d10"; // the page's --bg (ui/brand.css)
#ifdef NDEBUG
    ctx.window.devtools = false;
#else
    ctx.window.devtools = true;
#endif
    ctx.csp = content_security_policy(image_host);
    // ordered_json keeps the updater members in the order they are written.
    ctx.plugins = nlohmann::ordered_json::object();
    ctx.plugins["updater"] = {
        {"pubkey", std::string(pubkey)},
        {"dangerousInsecureTransportProtocol", true},
        {"requireSignedVersion", true},
        {"windows", {{"installMode", "passive"}}},
    };
    // Least privilege: the window buttons and the drag region. No dialogs,
    // no URL opening and no updater call from the page; those run only
    // inside the launcher's commands.
    ctx.page_operations = {"minimize", "close", "drag"};
    ctx.assets = assets;
    return ctx;
}

Result<AppContext> app_context() {
    return build_app_context(built_updater_pubkey(), BM_KOOK_IMAGE_HOST, shell::embedded_assets());
}

std::optional<std::string> updater_pubkey(const AppContext& context) {
    const auto u = context.plugins.find("updater");
    if (u == context.plugins.end() || !u->is_object()) return std::nullopt;
    const auto k = u->find("pubkey");
    // An empty key counts as none, matching check_pubkey's acceptance of an empty key.
    if (k == u->end() || !k->is_string() || k->get_ref<const std::string&>().empty()) return std::nullopt;
    return k->get<std::string>();
}

std::optional<std::string> updater_pubkey() {
    auto ctx = app_context();
    // If the build inputs fail validation, the result is none rather than an error.
    return ctx ? updater_pubkey(*ctx) : std::nullopt;
}

} // namespace bm::app
