#pragma once
// What the shell is built from: the window, the page's origin and policy,
// and the page's files. Plain data; the application fills it from its
// build-time context.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bm::shell {

// One page file, stored Brotli-compressed and decompressed when served.
struct Asset {
    std::string_view key; // path under the application's origin, e.g. "/index.html"
    const unsigned char* data = nullptr;
    std::size_t size = 0;     // compressed bytes
    std::size_t raw_size = 0; // bytes once decompressed
};

// The page files compiled into this executable (the page as ui/site.cmake
// stages it).
std::span<const Asset> embedded_assets();

// The window's icon at 16 to 256 pixels (PNG files from shell/icons/).
std::span<const Asset> window_icons();

// The asset's bytes, or none when they do not decompress to their size.
std::optional<std::string> asset_bytes(const Asset& asset);

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html"; // relative to the application's origin
    std::string title;
    int width = 1000;
    int height = 640;
    bool center = true;
    bool resizable = false;
    bool decorations = false;
    // A drop shadow around the undecorated window, where the desktop can
    // draw one.
    bool shadow = true;
    bool visible = true;
    bool focus = true;
    bool devtools = false;
    // Painted behind the page from the window's first frame until the page
    // paints its own: the page's background colour, "#rrggbb".
    std::string background = "#0b0d10";
};

struct ShellConfig {
    std::string identifier; // program name / WM class, names the instance guard
    WindowConfig window;
    // Sent verbatim as the Content-Security-Policy header of every asset.
    std::string csp;
    std::span<const Asset> assets;
    // The shell's own operations the page may call ("minimize", "close",
    // "drag"); commands and event listening are always available.
    std::vector<std::string> page_operations;
};

// The page's own origin: a custom scheme served from memory.
inline constexpr std::string_view kScheme = "brightmere";
inline constexpr std::string_view kOrigin = "brightmere://localhost";

// The MIME type served for a key, chosen by its extension.
std::string_view content_type_for(std::string_view key);

} // namespace bm::shell
