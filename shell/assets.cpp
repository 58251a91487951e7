/*
 * Serves the page's embedded, Brotli-compressed files to WebKit under the application's scheme,
 * and sets the window's icons from embedded PNGs. serve_asset looks up the request path in Core's
 * asset table and decompresses the entry with asset_bytes. It answers with those bytes, a MIME
 * type from content_type_for and the configured Content-Security-Policy header. Foreign URIs and
 * unknown paths get an empty 404, and a failed decompression gets a 500.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include "services/log.hpp"
#include "shell/core.hpp"

namespace bm::shell {

namespace {

// Error replies carry an empty body of length 0; both references are dropped once WebKit has the
// response.
void finish_status(WebKitURISchemeRequest* req, guint status, const char* reason) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(resp, status, reason);
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(empty);
}

} // namespace

void serve_asset(WebKitURISchemeRequest* req, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (!uri || !is_own_uri(uri)) return finish_status(req, 404, "Not Found");
    std::string key = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
    // A request for the bare origin or "/" is served "/index.html".
    if (key.empty() || key == "/") key = "/index.html";
    const auto it = core->assets.find(key);
    if (it == core->assets.end()) return finish_status(req, 404, "Not Found");
    auto raw = asset_bytes(*it->second);
    if (!raw) {
        log_line(fmt::format("shell: cannot decompress asset {}", key));
        return finish_status(req, 500, "Internal Server Error");
    }
    const std::size_t out_size = raw->size();
    // The decompressed bytes move to a heap string that GBytes frees through its free func, so the
    // stream may outlive this function. The size is read first because `raw` is moved from.
    auto* held = new std::string(std::move(*raw));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), out_size, [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(out_size));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    const std::string type(content_type_for(key));
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", core->config.csp.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    // Only this function's references are released; the response still holds the stream.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void set_window_icon(GtkWindow* window) {
    GList* list = nullptr;
    // Icons that fail to decompress or decode are skipped; the rest are still set.
    for (const auto& icon : window_icons()) {
        auto png = asset_bytes(icon);
        if (!png) continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) continue;
        bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
        // close is called even after a failed write, and the icon is used only if both steps
        // succeeded.
        ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
        if (GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
            list = g_list_append(list, g_object_ref(pb));
        g_object_unref(loader);
    }
    if (list) gtk_window_set_icon_list(window, list);
    // Frees the list and the references it holds after GTK has been given the icons.
    g_list_free_full(list, g_object_unref);
}

std::optional<std::string> asset_bytes(const Asset& asset) {
    // The buffer is sized to the recorded raw size. Decoding must fill it exactly: an asset
    // recorded as 100 bytes that decodes to 90 gives none.
    std::string raw(asset.raw_size, '\0');
    std::size_t out_size = raw.size();
    if (BrotliDecoderDecompress(asset.size, asset.data, &out_size, reinterpret_cast<std::uint8_t*>(raw.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != asset.raw_size)
        return std::nullopt;
    return raw;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},     {".json", "application/json"}, {".png", "image/png"},
        {".webp", "image/webp"},  {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},    {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
        {".otf", "font/otf"},     {".ttf", "font/ttf"},          {".woff", "font/woff"},
        {".woff2", "font/woff2"}, {".txt", "text/plain"},
    };
    const auto dot = key.rfind('.');
    const auto slash = key.rfind('/');
    // Only a dot after the last slash starts an extension, so "/a.b/file" is served as
    // application/octet-stream.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string ext(key.substr(dot));
        // The extension is lowercased first, so "/LOGO.PNG" is served as image/png.
        for (auto& ch : ext)
            ch = static_cast<char>(g_ascii_tolower(ch));
        for (const auto& [e, t] : types)
            if (e == ext) return t;
    }
    return "application/octet-stream";
}

} // namespace bm::shell
