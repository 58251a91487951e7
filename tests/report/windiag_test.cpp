/*
 * Tests the Windows diagnostics step in three parts: the fixed script text, and
 * parse_windiag_output turning line-based output into a JSON summary plus a filtered event text.
 * The third is collect_windows_diagnostics, which runs a program under a deadline and adds the
 * Smart App Control state from the registry store. A fixture uses a shell script in place of
 * PowerShell and builds WindiagRun settings with a short poll interval. The machine registry
 * variable stays unset unless a test names a store.
 */
#include "report/windiag.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/registry.hpp"
#include "support/fake_registry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One event block as the parser reads it: an Event[category] header line, the message, then a
// blank line that ends the block.
std::string event(std::string_view category, std::string_view message) {
    return fmt::format("Event[{}] 2025-01-02T10:11:12.0000000+08:00 id=1000 Application Error\n{}\n\n", category,
                       message);
}

TEST(WindowsDiagnostics, ScriptIsTheFixedText) {
    const auto s = windiag_script();
    // The exact size and newline count pin the text; it holds no double quote and no final
    // newline, and it reaches the program as one argument.
    EXPECT_EQ(s.size(), 891u);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 5);
    EXPECT_EQ(s.find('"'), std::string_view::npos);
    EXPECT_FALSE(s.ends_with('\n'));
}

TEST(WindowsDiagnostics, ParsingEventsAndProducts) {
    // AV lines split at the first and last bar, so "Bar|Name" keeps its inner bar, while a
    // non-numeric or empty state drops the line. Lines before any event header stay out of the
    // text.
    std::string out = "noise before any event\r\nAV|Defender|397568\r\nAV|Bar|Name|393472\nAV|Bad|12x\nAV|NoState|\n";
    // There are 25 game crashes, but the count stops at 20 and only #0 to #19 reach the text. The
    // notepad crash lacks the game's name and stays out of the text.
    for (int i = 0; i < 25; ++i)
        out += event("application", fmt::format("Faulting application MarrowgateClient-Win64-Shipping.exe #{}", i));
    out += event("application", "Faulting application notepad.exe");
    out += event("popup", "The program can't start because VCRUNTIME140.dll is missing\r\nline two");
    // A header with no closing bracket does not start a block and stays in the popup block's text,
    // where the message's CRLF has become LF.
    out += "Event[no bracket line\n";
    out += event("code_integrity", "MarrowGate blocked");
    // A QERR line replaces that category's count with "error: " plus the first 120 characters of
    // its message.
    out += "QERR[code_integrity] " + std::string(200, 'e') + "\n";
    // These ten products bring the total to twelve, and only the first ten are kept, so index 9 is
    // Product 7.
    for (int i = 0; i < 10; ++i)
        out += fmt::format("AV|Product {}|4096\n", i);
    out += "Event[popup] " + std::string(3000, 'x') + " marrowgate\n";

    const auto [value, text] = parse_windiag_output(out);
    EXPECT_EQ(value["events"]["application"], 20);
    EXPECT_EQ(value["events"]["popup"], 2);
    EXPECT_EQ(value["events"]["code_integrity"], "error: " + std::string(120, 'e'));
    ASSERT_EQ(value["antivirus"].size(), 10u);
    EXPECT_EQ(value["antivirus"][0].dump(), R"({"enabled":true,"name":"Defender","state":397568})");
    EXPECT_EQ(value["antivirus"][1].dump(), R"({"enabled":false,"name":"Bar|Name","state":393472})");
    EXPECT_EQ(value["antivirus"][9]["name"], "Product 7");

    EXPECT_EQ(text.find("noise"), std::string::npos);
    EXPECT_EQ(text.find("notepad"), std::string::npos);
    EXPECT_EQ(text.find("#20"), std::string::npos);
    EXPECT_NE(text.find("#19"), std::string::npos);
    EXPECT_NE(text.find("is missing\nline two\n\nEvent[no bracket line\n\n"), std::string::npos);
    // A long block is cut to its first 1200 characters (and loses its keyword with the rest).
    EXPECT_EQ(text.find(std::string(1200, 'x')), std::string::npos);

    const auto [empty, none] = parse_windiag_output("AV|Only|0\n");
    // Each category is present with 0 when no event appears, and with no block the text is empty.
    EXPECT_EQ(empty["events"].dump(), R"({"application":0,"code_integrity":0,"popup":0})");
    EXPECT_TRUE(none.empty());
}

class WindowsDiagnosticsRun : public ::testing::Test {
  protected:
    // A stand-in for PowerShell: a shell script.
    fs::path program(std::string_view body) {
        // Writes a shell script and makes it executable; it runs in place of PowerShell and gets
        // the script as an argument.
        const auto p = tmp.write("fake-powershell", "#!/bin/sh\n" + std::string(body) + "\n");
        ::chmod(p.c_str(), 0755);
        return p;
    }
    WindiagRun run_of(const fs::path& p, std::chrono::milliseconds deadline = 15s) {
        WindiagRun run;
        run.program = p;
        run.deadline = deadline;
        // A 10 ms poll keeps deadline checks fine-grained for the short timeouts used below.
        run.poll = 10ms;
        return run;
    }

    test::TempDir tmp;
    // Unset by default, so smart_app_control stays null unless a test names a store.
    test::ScopedEnv no_registry{"BM_MACHINE_REGISTRY", nullptr};
};

TEST_F(WindowsDiagnosticsRun, CannedOutputWithInvalidUtf8AndTheScriptAsOneArgument) {
    // $4 is the script argument, and writing it beside the program lets the test compare it byte
    // for byte. The \377 bytes are invalid UTF-8 and come back as U+FFFD, and token=abc is
    // redacted in the text.
    const auto p = program(R"(printf '%s\n' "$4" > "$0.script"
printf 'AV|Def\377ender|397568\n'
printf 'Event[application] t id=1000 x\nMarrowgate crashed, token=abc \377\n\n')");
    const auto [text, value] = collect_windows_diagnostics(run_of(p));
    EXPECT_EQ(value["supported"], true);
    EXPECT_TRUE(value["smart_app_control"].is_null());
    EXPECT_EQ(value["antivirus"][0]["name"], "Def\uFFFDender");
    EXPECT_EQ(value["events"]["application"], 1);
    EXPECT_FALSE(value.contains("error"));
    EXPECT_EQ(text, "Event[application] t id=1000 x\nMarrowgate crashed, token=<redacted> \uFFFD\n\n");
    EXPECT_EQ(test::read_text(tmp / "fake-powershell.script"), std::string(windiag_script()) + "\n");
}

TEST_F(WindowsDiagnosticsRun, SleeperIsKilledAtTheDeadline) {
    // The shell records its PID and exec replaces it with sleep, so that PID is the process that
    // must be killed.
    const auto p = program("echo $$ > \"$0.pid\"; exec sleep 60");
    const auto started = std::chrono::steady_clock::now();
    const auto [text, value] = collect_windows_diagnostics(run_of(p, 5s));
    // The 5 s deadline must end the run well under 20 s, and a timeout leaves only the error and
    // an empty text.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(value.dump(), R"({"error":"timeout","smart_app_control":null,"supported":true})");
    EXPECT_TRUE(text.empty());
    ASSERT_TRUE(fs::exists(tmp / "fake-powershell.pid"));
    const int pid = std::stoi(test::read_text(tmp / "fake-powershell.pid"));
    // kill with signal 0 fails once the process no longer exists.
    EXPECT_NE(::kill(pid, 0), 0); // gone and reaped
}

TEST_F(WindowsDiagnosticsRun, EndlessOutputIsCappedAndStopped) {
    // yes never stops writing, so only the 300 ms deadline ends it.
    const auto p = program("exec yes Marrowgate");
    auto run = run_of(p, 300ms);
    const auto [text, value] = collect_windows_diagnostics(run);
    EXPECT_EQ(value["error"], "timeout");

    // A large finite output: the reader keeps the cap and drains the rest,
    // so the child ends instead of stalling on a full pipe.
    const auto big = program("head -c 5000000 /dev/zero");
    platform::SpawnSpec spec;
    spec.program = big;
    auto child = platform::spawn_with_output_pipe(spec);
    ASSERT_TRUE(child);
    // The child writes 5,000,000 bytes against a cap of 1 << 20 = 1,048,576, so exactly the cap is
    // returned and the child still exits with 0.
    EXPECT_EQ(windiag_stdout_reader(std::move(child->output), 1 << 20).size(), 1u << 20);
    EXPECT_EQ(child->process.wait().value(), 0u);
}

TEST_F(WindowsDiagnosticsRun, MissingProgramAndSmartAppControlState) {
    const auto store = test::write_registry_store(tmp / "machine.json",
                                                  {{"SYSTEM\\CurrentControlSet\\Control\\CI\\Policy",
                                                    "VerifiedAndReputablePolicyState",
                                                    {platform::RegistryType::dword, std::string("\x02\0\0\0", 4)}}});
    test::ScopedEnv machine("BM_MACHINE_REGISTRY", store.c_str());
    // A default WindiagRun names no program, so spawning fails with "program not found" before
    // there is any output.
    const auto [text, value] = collect_windows_diagnostics(WindiagRun{});
    EXPECT_EQ(value.dump(), R"({"error":"spawn: program not found","smart_app_control":2,"supported":true})");
    EXPECT_TRUE(text.empty());
    // A relative path is never looked up.
    const auto [t2, relative] = collect_windows_diagnostics(run_of("pwsh"));
    EXPECT_EQ(relative["error"], "spawn: program not found");
}

} // namespace
} // namespace bm
