/*
 * Helpers that run the real shell inside a test. AssetTable Brotli-packs page files and keeps
 * Asset rows that point into its own strings; test_config puts that span into a launcher-like
 * configuration. run_shell builds the app, runs its loop on the calling thread and the body on a
 * worker whose return ends the loop. StuckSetup gives a start-up hook that blocks on a silent
 * server until release, and eval and wait_page drive the page's script from the worker.
 */
#include "support/shell_harness.hpp"

#include <cstdlib>
#include <thread>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_context.hpp"

namespace bm::test {

AssetTable& AssetTable::add(std::string key, std::string_view bytes) {
    // Room for Brotli's worst case plus 64 bytes; n goes in as that capacity and comes back as the
    // packed size, which the resize keeps.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t n = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &n,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(n);
    keys_.push_back(std::move(key));
    packed_.push_back(std::move(out));
    raw_sizes_.push_back(bytes.size());
    // Each Asset holds a raw pointer into packed_[i], so every row is remade, and a span taken
    // before a later add must not be used.
    assets_.clear(); // rebuilt: the strings may have moved
    for (std::size_t i = 0; i < keys_.size(); ++i)
        assets_.push_back(
            {keys_[i], reinterpret_cast<const unsigned char*>(packed_[i].data()), packed_[i].size(), raw_sizes_[i]});
    return *this;
}

// Only these two variables change; the test entry puts back the first environment before each
// case. The runtime folder gets mode 0700, as XDG requires of it.
void use_private_dirs(const TempDir& dir) {
    const auto data = dir / "data";
    const auto rt = dir / "runtime";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(rt);
    ::chmod(rt.c_str(), 0700);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
}

// The config holds only a span, so the AssetTable must outlive every use of it.
shell::ShellConfig test_config(std::span<const shell::Asset> assets) {
    shell::ShellConfig c;
    c.identifier = "cn.brightmere.launcher";
    c.window.title = "Brightmere";
    c.csp = app::content_security_policy(BM_KOOK_IMAGE_HOST);
    c.assets = assets;
    c.page_operations = {"minimize", "close", "drag"};
    return c;
}

// A build error returns -1 without running the body. When the page closes the window, run returns
// first, and the join still waits for the body.
int run_shell(shell::Builder& builder, const shell::ShellConfig& config, std::function<void(shell::AppHandle&)> body) {
    auto app = builder.build(config);
    if (!app) {
        ADD_FAILURE() << "shell build failed: " << app.error().display();
        return -1;
    }
    auto handle = app->handle();
    std::thread worker([handle, body = std::move(body)]() mutable {
        body(handle);
        handle.exit(0);
    });
    const int code = app->run();
    worker.join();
    return code;
}

// The hook captures this, so the StuckSetup must outlive it; the destructor's release covers that.
// A data-folder error returns before started_, so release does not wait.
shell::SetupHook StuckSetup::hook() {
    return [this](shell::AppHandle& app) -> Status {
        // As the launcher's hook does: the page gets its data folder first.
        auto dir = app.data_dir();
        if (!dir) return fail(dir.error());
        app.open_page(*dir);
        started_ = true;
        server_.wait_for_answer(std::chrono::minutes(1));
        done_ = true;
        return {};
    };
}

void StuckSetup::release() {
    server_.close();
    if (started_) wait_until([&] { return done_.load(); }, std::chrono::minutes(1));
}

// Errors become a JSON string, so a comparison with true fails instead of throwing.
nlohmann::json eval(shell::AppHandle& app, const std::string& body, std::chrono::milliseconds deadline) {
    auto r = app.evaluate(body, deadline);
    if (!r) return "error: " + r.error().display();
    return *r;
}

// Only a JSON true ends the wait; each try may itself take up to eval's default deadline.
bool wait_page(shell::AppHandle& app, const std::string& body, std::chrono::milliseconds deadline) {
    return wait_until([&] { return eval(app, body) == true; }, deadline);
}

} // namespace bm::test
