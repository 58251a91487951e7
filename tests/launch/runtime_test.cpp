/*
 * Exercises the check for six runtime libraries and their installer. `find_missing_runtimes` looks
 * in the system folder (from `SystemRoot`, or the Wine prefix when neither `SystemRoot` nor
 * `windir` is set) and in the game's Win64 folder, ignoring letter case. `install_runtimes`
 * compares the installer's upper-case SHA-256 with an expected value before anything runs, hands
 * the file to a runner with "/passive /norestart", maps the runner's outcome to a result word and
 * checks the libraries again afterwards. Runners are lambdas that tests inject, so each outcome
 * can be set without a real elevated start. The `QUILLANE_TEST_RUNTIME_MISSING` switch makes every
 * library count as missing until an installer has run to an exit.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "launch/runtime.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

// The order matters: results are compared as vectors, so the missing list comes back in this
// order.
const std::vector<std::string> kAllSix = {"X3DAudio1_7.dll", "D3DCompiler_43.dll", "XAPOFX1_5.dll",
                                          "MSVCP140.dll",    "VCRUNTIME140.dll",   "VCRUNTIME140_1.dll"};

// Hex digest in upper case, the form `expected_sha256` is given in; a 32-byte SHA-256 digest
// becomes 64 characters.
std::string sha256_upper(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i)
        out += fmt::format("{:02X}", md[i]);
    return out;
}

// A Windows folder and a game folder in a temp folder.
struct RuntimeFixture : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path game = dir / "game";
    std::filesystem::path system32 = dir / "Windows/System32";
    // Copies of the libraries in this folder can count as present, though the table below shows
    // one library that does not.
    std::filesystem::path win64 = game / "MarrowgateGame/Binaries/Win64";

    void SetUp() override {
        ::setenv("SystemRoot", (dir / "Windows").c_str(), 1);
        ::unsetenv("QUILLANE_TEST_RUNTIME_MISSING");
        std::filesystem::create_directories(system32);
        std::filesystem::create_directories(win64);
    }
    // Writes the script at the installer's place in the game folder and makes it executable, so a
    // runner that execs the file gets a shell script it can start.
    std::filesystem::path installer(std::string_view script) {
        const auto p = dir.write("game/" + std::string(kRuntimeInstallerRel), script);
        ::chmod(p.c_str(), 0755);
        return p;
    }
};

TEST_F(RuntimeFixture, MissingListFollowsTheTable) {
    struct Row {
        const char* name;
        std::vector<std::string> in_system;
        std::vector<std::string> in_win64;
        std::vector<std::string> missing;
    };
    // Each row gives file names in each folder and the expected missing list. XAPOFX1_5.dll counts
    // only in the system folder, and lower-case names count in both folders.
    const Row rows[] = {
        {"all in the system folder", kAllSix, {}, {}},
        {"nothing anywhere", {}, {}, kAllSix},
        {"XAPOFX only beside the game does not count",
         {"X3DAudio1_7.dll", "D3DCompiler_43.dll", "MSVCP140.dll", "VCRUNTIME140.dll", "VCRUNTIME140_1.dll"},
         {"XAPOFX1_5.dll"},
         {"XAPOFX1_5.dll"}},
        {"lower-case copies beside the game count",
         {"XAPOFX1_5.dll"},
         {"x3daudio1_7.dll", "d3dcompiler_43.dll", "msvcp140.dll", "vcruntime140.dll", "vcruntime140_1.dll"},
         {}},
        {"lower-case copy in the system folder counts",
         {"msvcp140.dll"},
         {},
         {"X3DAudio1_7.dll", "D3DCompiler_43.dll", "XAPOFX1_5.dll", "VCRUNTIME140.dll", "VCRUNTIME140_1.dll"}},
    };
    for (const auto& row : rows) {
        // Both folders are emptied for each row so that files from an earlier row cannot hide a
        // library this row expects to be missing.
        std::filesystem::remove_all(system32);
        std::filesystem::remove_all(win64);
        for (const auto& n : row.in_system)
            dir.write("Windows/System32/" + n, "dll");
        for (const auto& n : row.in_win64)
            dir.write("game/MarrowgateGame/Binaries/Win64/" + n, "dll");
        EXPECT_EQ(find_missing_runtimes(game), row.missing) << row.name;
    }
}

TEST_F(RuntimeFixture, AFolderNamedLikeTheDllIsNotTheDll) {
    // Folders named like the DLL, in both letter cases, must not be taken for the library.
    std::filesystem::create_directories(system32 / "MSVCP140.dll");
    std::filesystem::create_directories(system32 / "msvcp140.dll");
    EXPECT_FALSE(dll_present(system32, "MSVCP140.dll"));
}

// With both `SystemRoot` and `windir` unset, the system folder is looked up as
// drive_c/windows/system32 inside `WINEPREFIX`.
TEST_F(RuntimeFixture, WinePrefixIsTheWindowsFolderWhenNoneIsSet) {
    ::unsetenv("SystemRoot");
    ::unsetenv("windir");
    ::setenv("WINEPREFIX", (dir / "prefix").c_str(), 1);
    for (const auto& n : kAllSix)
        dir.write("prefix/drive_c/windows/system32/" + n, "dll");
    EXPECT_EQ(find_missing_runtimes(game), std::vector<std::string>{});
}

// All six files are present, yet the switch reports all of them as missing. A declined start and a
// runner error do not clear it; only a default run that reaches an exit does, after which the
// check looks at the folders again.
TEST_F(RuntimeFixture, TestSwitchReportsAllUntilAnInstallerRanToAnEnd) {
    for (const auto& n : kAllSix)
        dir.write("Windows/System32/" + n, "dll");
    ::setenv("QUILLANE_TEST_RUNTIME_MISSING", "1", 1);
    EXPECT_EQ(find_missing_runtimes(game), kAllSix);

    const std::string script = "#!/bin/sh\nexit 0\n";
    installer(script);
    const ElevatedRunner declined = [](const auto&, auto) { return ElevatedOutcome{.declined = true}; };
    const ElevatedRunner broken = [](const auto&, auto) { return ElevatedOutcome{.error = "boom"}; };
    const std::string listed = sha256_upper(script);
    EXPECT_EQ(install_runtimes(game, {.expected_sha256 = listed, .runner = declined}).missing, kAllSix);
    EXPECT_EQ(install_runtimes(game, {.expected_sha256 = listed, .runner = broken}).missing, kAllSix);
    EXPECT_FALSE(runtime_install_ran());

    // No runner is given, so the default runner starts the script for real, and it exits 0.
    auto r = install_runtimes(game, {.expected_sha256 = listed});
    EXPECT_EQ(r.result, "ok");
    EXPECT_TRUE(runtime_install_ran());
    EXPECT_EQ(r.missing, std::vector<std::string>{});
}

TEST_F(RuntimeFixture, OutcomeTable) {
    const std::string script = "#!/bin/sh\nexit 0\n";
    installer(script);
    struct Row {
        ElevatedOutcome outcome;
        std::optional<std::int64_t> code;
        std::string result;
    };
    // Exit codes 1223 and 1602 mean cancelled, 1618 another install running, 1638 newer installed,
    // and 1641 and 3010 ok with a reboot; any other code is "failed". A decline reports
    // "cancelled" with no code. A start error is appended after "start_failed: ".
    const Row rows[] = {
        {{.code = 0}, 0, "ok"},
        {{.code = 1223}, 1223, "cancelled"},
        {{.code = 1602}, 1602, "cancelled"},
        {{.code = 1618}, 1618, "another_install_running"},
        {{.code = 1638}, 1638, "newer_installed"},
        {{.code = 1641}, 1641, "ok_reboot"},
        {{.code = 3010}, 3010, "ok_reboot"},
        {{.code = 1}, 1, "failed"},
        {{.code = 0xC0000005}, 0xC0000005, "failed"},
        {{.declined = true}, std::nullopt, "cancelled"},
        {{.error = "Exec format error"}, std::nullopt, "start_failed: Exec format error"},
    };
    for (const auto& row : rows) {
        std::filesystem::path ran_file;
        std::string ran_params;
        auto r = install_runtimes(game, {.expected_sha256 = sha256_upper(script),
                                         .runner = [&](const std::filesystem::path& f, std::string_view params) {
                                             ran_file = f;
                                             ran_params = params;
                                             return row.outcome;
                                         }});
        EXPECT_EQ(r.code, row.code) << row.result;
        EXPECT_EQ(r.result, row.result);
        // Only the file name is compared, because the runner is given a checked copy in another
        // folder rather than the game folder's file.
        EXPECT_EQ(ran_file.filename(), runtime_installer_path(game).filename());
        EXPECT_EQ(ran_params, "/passive /norestart");
    }
}

// The script creates all six libraries and then exits 7, so the result is "failed" while `missing`
// is empty: the libraries are checked again after the run whatever the exit code.
TEST_F(RuntimeFixture, RealInstallerRunsInItsFolderAndIsCheckedAgainstTheManifest) {
    // The stand-in installer puts the libraries in place, as the real one does.
    std::string script = "#!/bin/sh\necho \"$PWD $*\" > ran.txt\n";
    for (const auto& n : kAllSix)
        script += "touch \"" + system32.string() + "/" + n + "\"\n";
    script += "exit 7\n";
    const auto exe = installer(script);

    Manifest listed_other;
    // The hash listed here, 64 'a's, differs from the script's, so the installer is refused before
    // any start and all six libraries stay missing.
    listed_other.files.push_back(
        {.path = "engine/extras/redist/en-us/ue4prereqsetup_x64.exe", .size = 1, .sha256 = std::string(64, 'a')});
    auto refused = install_runtimes(game, {.expected_sha256 = runtime_installer_sha256(listed_other)});
    EXPECT_EQ(refused.result, "start_failed: installer does not match the game manifest");
    EXPECT_EQ(refused.code, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(exe.parent_path() / "ran.txt")) << "an unchecked installer never runs";
    EXPECT_EQ(refused.missing, kAllSix);

    // An empty manifest yields no expected hash.
    EXPECT_EQ(runtime_installer_sha256(Manifest{}), std::nullopt);
    Manifest listed_same;
    listed_same.files.push_back({.path = std::string(kRuntimeInstallerRel), .size = 1, .sha256 = sha256_upper(script)});
    auto r = install_runtimes(game, {.expected_sha256 = runtime_installer_sha256(listed_same)});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.result, "failed");
    EXPECT_EQ(r.missing, std::vector<std::string>{});
    // The script wrote its working folder and arguments: it ran in the installer's own folder with
    // the fixed parameters.
    EXPECT_EQ(test::read_text(exe.parent_path() / "ran.txt"), exe.parent_path().string() + " /passive /norestart\n");
}

// Without an expected hash the installer is "not listed" and never runs. With a hash, the runner
// swaps the game folder's file for other bytes before starting it. The genuine bytes still run
// because the file started is a checked copy, kept in a private 0700 folder that is removed
// afterwards.
TEST_F(RuntimeFixture, OnlyTheCheckedBytesOfAListedInstallerRun) {
    const std::string genuine = "#!/bin/sh\necho genuine >> \"$PWD/ran.txt\"\nexit 0\n";
    const std::string planted = "#!/bin/sh\necho planted >> \"$PWD/ran.txt\"\nexit 0\n";
    const auto exe = installer(genuine);
    const auto ran = exe.parent_path() / "ran.txt";

    // The manifest does not list the installer: nothing runs.
    auto unlisted = install_runtimes(game);
    EXPECT_EQ(unlisted.result, "start_failed: installer is not listed in the game manifest");
    EXPECT_EQ(unlisted.code, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(ran));

    // The game folder's file is swapped after the check, right before the
    // start: what starts is the copy that was checked, in a folder only we
    // may enter, and it is gone afterwards.
    std::filesystem::path started;
    auto r = install_runtimes(
        game, {.expected_sha256 = sha256_upper(genuine), .runner = [&](const std::filesystem::path& f, auto params) {
                   started = f;
                   struct stat st {};
                   EXPECT_EQ(::stat(f.parent_path().c_str(), &st), 0);
                   EXPECT_EQ(st.st_mode & 0777, 0700u);
                   installer(planted);
                   // The copy is started with the game's installer folder as working folder, which
                   // is why ran.txt appears there.
                   return run_elevated(f, params, exe.parent_path());
               }});
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(test::read_text(ran), "genuine\n");
    EXPECT_NE(started.parent_path(), exe.parent_path());
    EXPECT_FALSE(std::filesystem::exists(started.parent_path()));
}

// With no installer file the result is "not_found" with a null code. The JSON form puts `code`,
// `result`, `secs` and `missing` in that order, with `secs` at 0.
TEST_F(RuntimeFixture, NoInstallerMeansNotFound) {
    auto r = install_runtimes(game);
    EXPECT_EQ(r.result, "not_found");
    EXPECT_EQ(r.code, std::nullopt);
    EXPECT_EQ(r.missing, kAllSix);
    EXPECT_EQ(r.to_json(), R"({"code":null,"result":"not_found","secs":0,"missing":["X3DAudio1_7.dll",)"
                           R"("D3DCompiler_43.dll","XAPOFX1_5.dll","MSVCP140.dll","VCRUNTIME140.dll",)"
                           R"("VCRUNTIME140_1.dll"]})");
}

} // namespace
} // namespace bm
