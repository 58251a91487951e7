#pragma once
// Runs the real shell inside a test: the event loop on the test's main
// thread, the test body on a worker that drives the page.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "support/http_server.hpp" // wait_until
#include "support/temp_dir.hpp"

namespace bm::test {

// Page files compressed like the build step does, for pages made up by a test.
class AssetTable {
  public:
    AssetTable& add(std::string key, std::string_view bytes);
    std::span<const shell::Asset> span() const { return assets_; }

  private:
    std::vector<std::string> keys_, packed_;
    std::vector<std::size_t> raw_sizes_;
    std::vector<shell::Asset> assets_;
};

// Points the data folder and the instance folder at private temp folders.
void use_private_dirs(const TempDir& dir);

// A shell configuration like the launcher's, over the given assets.
shell::ShellConfig test_config(std::span<const shell::Asset> assets);

// Builds `builder` with `config` (failing the test on a build error), runs the
// loop here and `body` on a worker; the loop ends when the body returns (or
// when the page closes the window). Returns App::run's exit code.
int run_shell(shell::Builder& builder, const shell::ShellConfig& config, std::function<void(shell::AppHandle&)> body);

// A start-up hook stuck on a server that never answers, as one is on an
// unreachable server list, until `release` (at the latest after a minute);
// like the launcher's, it hands the page its data folder first.
class StuckSetup {
  public:
    ~StuckSetup() { release(); }
    shell::SetupHook hook();
    bool running() const { return started_ && !done_; }
    // Lets the hook return and waits until it has.
    void release();

  private:
    SilentServer server_;
    std::atomic<bool> started_{false}, done_{false};
};

// Runs `fn` on the main loop and returns its answer, or none when the loop
// did not answer within `deadline`: a stuck loop fails the test within the
// case's time limit instead of holding it until the run's time-out. `fn`
// must own what it uses.
template <class T>
std::optional<T> ask_main(shell::AppHandle& app, std::function<T()> fn,
                          std::chrono::milliseconds deadline = kLoadedDeadline) {
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    app.run_on_main([answer, fn = std::move(fn)] { answer->set_value(fn()); });
    if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Evaluates `body` in the page until it yields true or the deadline passes.
bool wait_page(shell::AppHandle& app, const std::string& body, std::chrono::milliseconds deadline = kLoadedDeadline);

// Evaluates `body` once (an async function body) and returns its JSON result;
// a failure, or no answer within `deadline`, becomes the string "error: ...".
nlohmann::json eval(shell::AppHandle& app, const std::string& body,
                    std::chrono::milliseconds deadline = kLoadedDeadline);

} // namespace bm::test
