// A launcher window over the embedded page, driven from the command line:
//   shell_probe eval BODY     prints the JSON result of BODY (an async
//                             function body) once the page is up, then
//                             closes the window the way the page does
//   shell_probe restart FILE  appends its pid to FILE; the first run then
//                             restarts itself, the second closes
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "app_context.hpp"
#include "entry.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"
#include "shell/shell.hpp"

using namespace bm;

namespace {

// A window started beside other cases on a loaded machine has been seen to
// need more than 20 s for its first page; the test gives each start a minute.
bool page_up(shell::AppHandle& app) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        auto r =
            app.evaluate("return document.readyState === 'complete' && !!window.brightmere;", std::chrono::seconds(5));
        if (r && *r == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1], arg = argv[2];
    platform::set_app_identity(platform::kAppIdentifier);
    auto ctx = app::app_context();
    if (!ctx) return 3;
    shell::Builder builder;
    builder.single_instance([](shell::AppHandle&, const std::vector<std::string>&, const std::string&) {},
                            app::kInstanceWait);
    if (builder.handed_over()) return 4;
    auto app = builder.build(ctx->shell_config());
    if (!app) return 5;
    auto handle = app->handle();
    std::thread([handle, mode, arg]() mutable {
        if (!page_up(handle)) return handle.exit(6);
        if (mode == "eval") {
            auto r = handle.evaluate(arg, std::chrono::seconds(10));
            std::printf("%s\n", r ? r->dump().c_str() : ("error: " + r.error().display()).c_str());
            std::fflush(stdout);
            (void)handle.evaluate("brightmere.window.close(); return 1;", std::chrono::seconds(5));
            return;
        }
        std::ifstream in(arg);
        const bool first = !in.good() || in.peek() == std::ifstream::traits_type::eof();
        in.close();
        std::ofstream(arg, std::ios::app) << ::getpid() << "\n";
        if (first)
            handle.restart();
        else
            (void)handle.evaluate("brightmere.window.close(); return 1;", std::chrono::seconds(5));
    }).detach();
    return app->run();
}
