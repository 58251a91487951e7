/*
 * Defines the replies and event payloads the command layer writes as JSON for the page. Each plain
 * struct here is paired with a bm::json::Record specialization that gives it a record name and a
 * tuple of key and member-pointer entries; json::to_value walks that tuple to write the object.
 * Every std::optional member of the command-layer structs is listed through optional(...), every
 * other member through required(...). The quoted keys are what the page reads: renaming a C++
 * member leaves the key unchanged, while editing a key changes the reply the page gets.
 */
#pragma once
// The records the command layer hands to the page, as replies or event
// payloads. Each is written with its members in the declared order below,
// every member present and an absent value as null; three texts are empty
// instead of null (AppInfo::game_dir, UpdateInfo::notes, and the texts of
// ServiceState). GameDirInfo lives with the game-folder state
// (app_state.hpp), UserView with signing in (signin.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "folders/copy.hpp"
#include "server/api_records.hpp"
#include "signin.hpp"

namespace bm::commands {

// A refusal as the page reads it in a `problem` member: code, ": ", message.
std::optional<std::string> problem_text(const std::optional<CloneError>& problem);

// Byte counts are plain 64-bit integers; problem is filled through problem_text, so it is null
// when there was no refusal.
struct InstallInfo {
    std::string target;
    bool available = false;
    std::optional<std::string> release;
    std::uint64_t total_bytes = 0;
    std::uint64_t remaining_bytes = 0;
    std::uint64_t need_bytes = 0;
    // Optional, so the page gets null instead of a zero when this value was not filled.
    std::optional<std::uint64_t> free_bytes;
    bool resuming = false;
    std::optional<std::string> problem;
};

struct UninstallInfo {
    std::string dir;
    std::uint64_t bytes = 0;
};

// Same size and problem members as InstallInfo, with a source folder in place of an availability
// flag and release.
struct CopyPlan {
    std::string source;
    std::string target;
    std::uint64_t total_bytes = 0;
    std::uint64_t need_bytes = 0;
    std::optional<std::uint64_t> free_bytes;
    bool resuming = false;
    std::optional<std::string> problem;
};

// need_bytes and free_bytes sit beside the same_drive flag; free_bytes may be null.
struct MovePlan {
    std::string from;
    std::string to;
    bool same_drive = false;
    std::uint64_t need_bytes = 0;
    std::optional<std::uint64_t> free_bytes;
    std::optional<std::string> problem;
};

struct CheckResult {
    std::uint64_t need_files = 0;
    std::uint64_t need_bytes = 0;
    std::uint64_t total_files = 0;
    std::optional<std::string> release;
};

struct RuntimeCheck {
    std::vector<std::string> missing;
    bool installer = false;
};

struct GameSettingsCheck {
    bool readonly = false;
    // Optional, so a missing value stays distinguishable from 0, which expected may well hold.
    std::optional<std::uint32_t> version;
    std::uint32_t expected = 0;
};

struct RestoredSession {
    std::optional<app::UserView> user;
};

struct NetStatus {
    bool ok = false;
    std::uint64_t players_online = 0;
    std::optional<std::uint64_t> rtt_ms;
    std::optional<ServiceState> service;
};

struct RelayCheck {
    std::string ip;
    std::optional<std::uint64_t> tcp_443;
    std::optional<std::uint64_t> tcp_80;
    std::optional<std::uint64_t> tcp_8080;
};

struct UpdateInfo {
    std::string version;
    std::string current;
    std::string notes;
    bool optional = false;
};

struct AppInfo {
    std::string version;
    std::string game_dir;
};

} // namespace bm::commands

namespace bm::json {

// The tuple's order is the order in which the keys are written, and it follows the struct's
// declaration.
template <> struct Record<commands::InstallInfo> {
    using R = commands::InstallInfo;
    static constexpr std::string_view name = "InstallInfo";
    static constexpr auto fields = std::tuple{
        required("target", &R::target),
        required("available", &R::available),
        optional("release", &R::release),
        required("total_bytes", &R::total_bytes),
        required("remaining_bytes", &R::remaining_bytes),
        required("need_bytes", &R::need_bytes),
        optional("free_bytes", &R::free_bytes),
        required("resuming", &R::resuming),
        optional("problem", &R::problem),
    };
};

template <> struct Record<commands::UninstallInfo> {
    using R = commands::UninstallInfo;
    static constexpr std::string_view name = "UninstallInfo";
    // Both members are required, so a reply always carries a folder and a byte count.
    static constexpr auto fields = std::tuple{required("dir", &R::dir), required("bytes", &R::bytes)};
};

template <> struct Record<commands::CopyPlan> {
    using R = commands::CopyPlan;
    static constexpr std::string_view name = "CopyPlan";
    // Laid out two entries per line, yet still in declaration order.
    static constexpr auto fields = std::tuple{
        required("source", &R::source),           required("target", &R::target),
        required("total_bytes", &R::total_bytes), required("need_bytes", &R::need_bytes),
        optional("free_bytes", &R::free_bytes),   required("resuming", &R::resuming),
        optional("problem", &R::problem),
    };
};

template <> struct Record<commands::MovePlan> {
    using R = commands::MovePlan;
    static constexpr std::string_view name = "MovePlan";
    static constexpr auto fields = std::tuple{
        required("from", &R::from),
        required("to", &R::to),
        required("same_drive", &R::same_drive),
        required("need_bytes", &R::need_bytes),
        optional("free_bytes", &R::free_bytes),
        optional("problem", &R::problem),
    };
};

template <> struct Record<commands::CheckResult> {
    using R = commands::CheckResult;
    static constexpr std::string_view name = "CheckResult";
    static constexpr auto fields = std::tuple{
        required("need_files", &R::need_files),
        required("need_bytes", &R::need_bytes),
        required("total_files", &R::total_files),
        optional("release", &R::release),
    };
};

template <> struct Record<commands::RuntimeCheck> {
    using R = commands::RuntimeCheck;
    static constexpr std::string_view name = "RuntimeCheck";
    // missing goes through required, so the key is written even when the list is empty.
    static constexpr auto fields = std::tuple{required("missing", &R::missing), required("installer", &R::installer)};
};

template <> struct Record<commands::GameSettingsCheck> {
    using R = commands::GameSettingsCheck;
    static constexpr std::string_view name = "GameSettingsCheck";
    static constexpr auto fields = std::tuple{
        required("readonly", &R::readonly),
        optional("version", &R::version),
        required("expected", &R::expected),
    };
};

template <> struct Record<commands::RestoredSession> {
    using R = commands::RestoredSession;
    static constexpr std::string_view name = "RestoredSession";
    // The record's only key; it is null when no user was restored.
    static constexpr auto fields = std::tuple{optional("user", &R::user)};
};

template <> struct Record<commands::NetStatus> {
    using R = commands::NetStatus;
    static constexpr std::string_view name = "NetStatus";
    // service is written with ServiceState's own record, whose texts come out empty rather than
    // null.
    static constexpr auto fields = std::tuple{
        required("ok", &R::ok),
        required("players_online", &R::players_online),
        optional("rtt_ms", &R::rtt_ms),
        optional("service", &R::service),
    };
};

template <> struct Record<commands::RelayCheck> {
    using R = commands::RelayCheck;
    static constexpr std::string_view name = "RelayCheck";
    // Each port probe is optional, and every one that is empty is written as null.
    static constexpr auto fields = std::tuple{
        required("ip", &R::ip),
        optional("tcp_443", &R::tcp_443),
        optional("tcp_80", &R::tcp_80),
        optional("tcp_8080", &R::tcp_8080),
    };
};

template <> struct Record<commands::UpdateInfo> {
    using R = commands::UpdateInfo;
    static constexpr std::string_view name = "UpdateInfo";
    // The member called optional goes through required(...), not the optional(...) helper, so it
    // is always written as true or false.
    static constexpr auto fields = std::tuple{
        required("version", &R::version),
        required("current", &R::current),
        required("notes", &R::notes),
        required("optional", &R::optional),
    };
};

template <> struct Record<commands::AppInfo> {
    using R = commands::AppInfo;
    static constexpr std::string_view name = "AppInfo";
    static constexpr auto fields = std::tuple{required("version", &R::version), required("game_dir", &R::game_dir)};
};

// The payload of "copy-progress", member for member as the copy engine
// reports it.
template <> struct Record<CopyProgress> {
    using R = CopyProgress;
    // CopyProgress is the copy engine's type, outside bm::commands, so R names it unqualified.
    static constexpr std::string_view name = "CopyProgress";
    static constexpr auto fields = std::tuple{
        required("copied", &R::copied),
        required("total", &R::total),
        required("files_done", &R::files_done),
        required("files_total", &R::files_total),
        optional("file", &R::file),
        required("bytes_per_sec", &R::bytes_per_sec),
        optional("eta_secs", &R::eta_secs),
    };
};

} // namespace bm::json
