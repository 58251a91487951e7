/*
 * Finds which of the game's runtime libraries are missing and runs the prerequisite installer the
 * game ships with. A library counts as present when it is in the Windows system folder, or also in
 * the game's Win64 folder when its entry allows that. install_runtimes first checks the installer:
 * it must exist, the manifest must give its SHA-256, and that hash must match. It then copies the
 * checked bytes into a private folder, runs that copy, deletes the folder, and lists the missing
 * libraries again. A run that returns an exit code sets a process-wide flag, which ends the test
 * switch that reports every library as missing.
 */
#include "launch/runtime.hpp"

#include "files/verify.hpp"

#include <chrono>

#include <openssl/evp.h>

#include "base/unicode.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/tree.hpp"
#include "platform/windows_dirs.hpp"
#include "services/process.hpp"

namespace bm {

namespace {

bool is_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

std::filesystem::path game_win64_dir(const std::filesystem::path& game_dir) {
    return game_dir / "MarrowgateGame" / "Binaries" / "Win64";
}

// Compares two hex strings of equal length, folding only A–Z to lower case. For example "AB12" and
// "ab12" are equal, while "ab1" and "ab12" differ because their lengths do.
bool same_hex(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The checked bytes as a new file, under the installer's name, in a fresh
// folder of the temp folder that only this user may enter.
Result<std::filesystem::path> stage_installer(const std::filesystem::path& name, std::string_view bytes) {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return fail(CoreError::io(ec.message()));
    auto folder = platform::make_private_dir(tmp, "bm-runtime-");
    if (!folder) return fail(std::move(folder.error()));
    const auto file = *folder / name;
    // The file is written with mode 0700 so the copy can be run. If the write fails, the half-made
    // folder is removed so nothing is left behind in temp.
    if (auto ok = platform::write_new_file(file, bytes, 0700); !ok) {
        (void)platform::remove_tree(*folder);
        return fail(std::move(ok.error()));
    }
    return file;
}

} // namespace

std::string RuntimeInstallResult::to_json() const { return json::to_text(*this); }
json::OValue RuntimeInstallResult::to_value() const { return json::to_value(*this); }

bool runtime_install_ran() { return process_context()->runtime_install_ran.load(); }

// Tries the name exactly as given, then its all-lowercase form, so that "MSVCP140.dll" is also
// found as "msvcp140.dll" on a case-sensitive file system.
bool dll_present(const std::filesystem::path& folder, std::string_view name) {
    if (is_file(folder / name)) return true;
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return is_file(folder / lower);
}

std::vector<std::string> find_missing_runtimes(const std::filesystem::path& game_dir) {
    std::vector<std::string> missing;
    // Test switch: every listed library is reported missing until an installer run has returned an
    // exit code in this process.
    if (platform::env_flag("QUILLANE_TEST_RUNTIME_MISSING") && !runtime_install_ran()) {
        for (const auto& d : RUNTIME_DLLS)
            missing.emplace_back(d.name);
        return missing;
    }
    const auto system_dir = platform::windows_system_dir();
    const auto win64 = game_win64_dir(game_dir);
    // Results keep the order of RUNTIME_DLLS. An entry with accepted_in_win64 false is satisfied
    // only by the system folder.
    for (const auto& d : RUNTIME_DLLS) {
        if (dll_present(system_dir, d.name)) continue;
        if (d.accepted_in_win64 && dll_present(win64, d.name)) continue;
        missing.emplace_back(d.name);
    }
    return missing;
}

Result<std::vector<std::string>> check_missing_runtimes(const std::filesystem::path& game_dir) {
    if (auto ready = platform::prepare_windows_dirs(process_context()->wine_boots); !ready)
        return fail(std::move(ready.error()));
    return find_missing_runtimes(game_dir);
}

std::filesystem::path runtime_installer_path(const std::filesystem::path& game_dir) {
    return game_dir / std::filesystem::path(kRuntimeInstallerRel);
}

ElevatedOutcome run_elevated(const std::filesystem::path& file, std::string_view params,
                             const std::filesystem::path& working_dir) {
    platform::SpawnSpec spec;
    spec.program = file;
    std::string_view rest = params;
    // Splits at single spaces, skips repeated blanks and does no quoting, so "/passive
    // /norestart" becomes the two arguments "/passive" and "/norestart".
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        spec.args.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    spec.cwd = working_dir.empty() ? file.parent_path() : working_dir;
    const auto process = process_context();
    spec.wine_boots = &process->wine_boots;
    auto code = platform::run_and_wait(spec);
    // A failure to start becomes the error text. This function never sets declined.
    if (!code) return {.error = code.error().text};
    return {.code = *code};
}

std::string runtime_result_for_code(std::uint32_t code) {
    // Any code not listed here, including unknown installer codes, maps to "failed".
    switch (code) {
    case 0: return "ok";
    case 1223:
    case 1602: return "cancelled";
    case 1618: return "another_install_running";
    case 1638: return "newer_installed";
    case 1641:
    case 3010: return "ok_reboot";
    default: return "failed";
    }
}

std::optional<std::string> runtime_installer_sha256(const Manifest& manifest) {
    for (const auto& f : manifest.files) {
        // The first manifest entry whose path matches ignoring ASCII case wins. The separators
        // must still be forward slashes exactly.
        if (equals_ignore_ascii_case(f.path, kRuntimeInstallerRel)) return f.sha256;
    }
    return std::nullopt;
}

RuntimeInstallResult install_runtimes(const std::filesystem::path& game_dir, const RuntimeInstallOptions& opts) {
    const auto installer = runtime_installer_path(game_dir);
    const auto started = std::chrono::steady_clock::now();
    RuntimeInstallResult r;
    // The installer runs with the player's rights from a folder anything can
    // write to: only bytes the game manifest vouches for run, and the bytes
    // hashed are the ones started, from a new file in a folder only we may
    // enter, so a file swapped after the check never runs.
    std::optional<std::filesystem::path> staged;
    // Each check runs only if the ones before it passed, and the first one that fails sets result.
    // Only when all pass does staged get set.
    if (!is_file(installer)) {
        r.result = "not_found";
    } else if (!opts.expected_sha256) {
        r.result = "start_failed: " + opts.manifest_error.value_or("installer is not listed in the game manifest");
    } else if (auto bytes = platform::read_file(installer); !bytes) {
        r.result = "start_failed: " + bytes.error().text;
    } else if (!same_hex(sha256_hex(*bytes), *opts.expected_sha256)) {
        r.result = "start_failed: installer does not match the game manifest";
    } else if (auto copy = stage_installer(installer.filename(), *bytes); !copy) {
        r.result = "start_failed: " + copy.error().text;
    } else {
        staged = std::move(*copy);
    }
    if (staged) {
        // A custom runner gets only the staged path and the parameters. The default runner starts
        // in the original installer's folder, not in the private folder.
        const auto outcome = opts.runner ? opts.runner(*staged, kRuntimeInstallerParams)
                                         : run_elevated(*staged, kRuntimeInstallerParams, installer.parent_path());
        (void)platform::remove_tree(staged->parent_path());
        if (outcome.code) {
            r.code = static_cast<std::int64_t>(*outcome.code);
            r.result = runtime_result_for_code(*outcome.code);
            // The flag is set only for a run that ended with an exit code. A declined run or one
            // that failed to start does not set it.
            process_context()->runtime_install_ran.store(true);
        } else if (outcome.declined) {
            r.result = "cancelled";
        } else {
            r.result = "start_failed: " + outcome.error;
        }
    }
    r.secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    // Missing libraries are rechecked after every outcome, including refusals, so the result
    // always shows the current state.
    r.missing = find_missing_runtimes(game_dir);
    return r;
}

} // namespace bm
