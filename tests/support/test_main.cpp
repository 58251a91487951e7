// The entry of every test binary: GoogleTest's usual main, plus a fresh
// process context and the first environment and working folder before each
// case, so a binary run whole behaves like each of its cases run alone (as
// ctest runs them). A case's background threads (uploads, abandoned probes)
// end before the next case starts and before the process exits: one still
// running would log into the next case, or crash in the network libraries'
// exit-time cleanup. That wait comes after GoogleTest has deleted the case's
// fixture: a fixture whose members those threads use waits for them itself
// (support/outlives_background.hpp).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "services/background.hpp"
#include "support/fresh_process.hpp"

extern char** environ;

namespace {

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e)
        out.emplace_back(*e);
    return out;
}

void restore_environment(const std::vector<std::string>& saved) {
    const auto now = environment();
    if (now == saved) return;
    for (const auto& entry : now)
        ::unsetenv(entry.substr(0, entry.find('=')).c_str());
    for (const auto& entry : saved) {
        const auto eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
}

constexpr std::chrono::seconds kBackgroundLimit{30};

class FreshProcessState : public ::testing::EmptyTestEventListener {
  public:
    FreshProcessState() : env_(environment()), cwd_(std::filesystem::current_path()) {}

    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!bm::wait_background_idle(kBackgroundLimit))
            std::fprintf(stderr, "%s.%s: background threads still running after %lld s\n", info.test_suite_name(),
                         info.name(), static_cast<long long>(kBackgroundLimit.count()));
    }

    void OnTestStart(const ::testing::TestInfo&) override {
        restore_environment(env_);
        std::error_code ec;
        if (std::filesystem::current_path(ec) != cwd_) std::filesystem::current_path(cwd_, ec);
        // What the launcher keeps for its whole run (its log, context
        // sections, request headers and memories) is one object: each case
        // gets a fresh one, as a new launcher would.
        bm::test::fresh_process_context();
    }

  private:
    std::vector<std::string> env_;
    std::filesystem::path cwd_;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState());
    return RUN_ALL_TESTS();
}
