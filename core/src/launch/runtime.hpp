#pragma once
// The game's runtime prerequisites: which DirectX and C++ runtime libraries
// are missing, and running the prerequisite installer shipped with the game.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "server/manifest.hpp"

namespace bm {

struct RuntimeDll {
    std::string_view name;
    bool accepted_in_win64; // a copy beside the game's executable counts too
};

inline constexpr std::array<RuntimeDll, 6> RUNTIME_DLLS{{
    {"X3DAudio1_7.dll", true},
    {"D3DCompiler_43.dll", true},
    {"XAPOFX1_5.dll", false},
    {"MSVCP140.dll", true},
    {"VCRUNTIME140.dll", true},
    {"VCRUNTIME140_1.dll", true},
}};

inline constexpr std::string_view kRuntimeInstallerRel = "Engine/Extras/Redist/en-us/UE4PrereqSetup_x64.exe";
inline constexpr std::string_view kRuntimeInstallerParams = "/passive /norestart";

struct RuntimeInstallResult {
    std::optional<std::int64_t> code; // the installer's exit code, when it ran to an end
    std::string result;
    std::uint64_t secs = 0;
    std::vector<std::string> missing;

    std::string to_json() const;
    json::OValue to_value() const;
};

// The outcome of one run of a program that needs administrator rights.
struct ElevatedOutcome {
    std::optional<std::uint32_t> code; // ran to an end
    bool declined = false;             // the player refused the prompt
    std::string error;                 // could not be started
};
using ElevatedRunner = std::function<ElevatedOutcome(const std::filesystem::path& file, std::string_view params)>;

bool dll_present(const std::filesystem::path& folder, std::string_view name);
std::vector<std::string> find_missing_runtimes(const std::filesystem::path& game_dir);
// The same once the Windows folder they are looked in is ready: the game's
// Wine prefix is made on first need, and a failure to make it is the error.
Result<std::vector<std::string>> check_missing_runtimes(const std::filesystem::path& game_dir);
std::filesystem::path runtime_installer_path(const std::filesystem::path& game_dir);

// Runs `file` with `params` (split at blanks) in `working_dir` (empty: the
// file's own folder) and waits for its end. There is no elevation prompt on
// this system, so it is never declined.
ElevatedOutcome run_elevated(const std::filesystem::path& file, std::string_view params,
                             const std::filesystem::path& working_dir = {});

// The `result` text for an installer exit code.
std::string runtime_result_for_code(std::uint32_t code);

struct RuntimeInstallOptions {
    // The installer's SHA-256 as the game manifest lists it. None (the
    // manifest does not list it) and a file that does not match are never run.
    std::optional<std::string> expected_sha256;
    // Why the manifest could not be read at all ("network: ..."): the
    // refusal then names that cause rather than an unlisted installer.
    std::optional<std::string> manifest_error;
    // Gets the private copy that was checked; empty: run_elevated in the
    // installer's own folder.
    ElevatedRunner runner;
};

// The installer's SHA-256 when the manifest lists it.
std::optional<std::string> runtime_installer_sha256(const Manifest& manifest);

RuntimeInstallResult install_runtimes(const std::filesystem::path& game_dir, const RuntimeInstallOptions& opts = {});

// True once an installer run has returned an exit code in this run (the
// process context).
bool runtime_install_ran();

} // namespace bm

template <> struct bm::json::Record<bm::RuntimeInstallResult> {
    static constexpr std::string_view name = "RuntimeInstallResult";
    static constexpr auto fields =
        std::tuple{optional("code", &RuntimeInstallResult::code), required("result", &RuntimeInstallResult::result),
                   required("secs", &RuntimeInstallResult::secs), required("missing", &RuntimeInstallResult::missing)};
};
