/*
 * Chooses where a new installation goes, works out what it needs and performs it.
 * default_install_dir picks a root, and plan_install checks the target and compares the bytes
 * still to download with free space. install_game acts on that plan: it writes the copying marker,
 * syncs the files, flushes the filesystem, writes the managed marker and only then removes the
 * copying marker.
 */
#include "folders/install.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/json.hpp"
#include "files/verify.hpp"
#include "folders/discovery.hpp"
#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/tree.hpp"
#include "platform/volumes.hpp"

namespace bm {

namespace fs = std::filesystem;

fs::path default_install_dir(const std::vector<fs::path>& roots, const std::optional<fs::path>& home) {
    const auto is_home = [&](const fs::path& r) { return home && normalize_path(r) == normalize_path(*home); };
    // One root per filesystem: the home folder when it is one of them, else
    // the first listed. `/` and the home folder on one disk are the same
    // space, and only the home folder is the player's.
    std::vector<fs::path> kept;
    for (const auto& r : roots) {
        // Roots where the installation folder cannot be created are dropped before grouping, so
        // they never take their filesystem's place.
        if (!platform::can_create_folder(install_dir_for(r))) continue;
        auto same =
            std::find_if(kept.begin(), kept.end(), [&](const fs::path& k) { return platform::same_filesystem(k, r); });
        if (same == kept.end())
            kept.push_back(r);
        else if (is_home(r))
            *same = r;
    }
    const fs::path* best = nullptr;
    std::uint64_t best_free = 0;
    for (const auto& r : kept) {
        // Unknown free space counts as zero, so such a root ranks below any root with known space.
        const std::uint64_t free = free_space_for(r).value_or(0);
        // More free space wins. On a tie the newcomer wins unless the current best is the home
        // root: / and /mnt/d with equal space, neither home, give /mnt/d.
        const bool wins = !best || free > best_free || (free == best_free && !is_home(*best));
        if (wins) {
            best = &r;
            best_free = free;
        }
    }
    if (best) return install_dir_for(*best);
    // With no usable root the home folder is used, or "/" when home is missing or empty.
    return install_dir_for(home && !home->empty() ? *home : fs::path("/"));
}

namespace {

// Clamps at UINT64_MAX instead of wrapping: UINT64_MAX - 5 plus 10 gives UINT64_MAX.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

} // namespace

// A file counts as present only when a stat that follows no link finds a regular file of the
// manifest size. A missing 100-byte file with 40 bytes stored in parts adds 60.
std::uint64_t remaining_install_bytes(const Manifest& manifest, const GameFolder& target) {
    std::uint64_t remaining = 0;
    for (const auto& f : manifest.files) {
        bool present = false;
        std::uint64_t stored = 0;
        // Checked names appended to a normalised folder need no second normalising.
        if (auto joined = safe_join(target.path(), f.path)) {
            auto info = platform::stat_nofollow(*joined);
            present = info && info->kind == platform::EntryKind::File && info->size == f.size;
            // The parts a paused download stored count as there: the paused
            // progress then matches what a resume starts from.
            if (!present) stored = std::min(f.size, stored_part_bytes(f, *joined));
        }
        // stored is capped at f.size above, so this subtraction cannot wrap.
        if (!present) remaining = add_saturating(remaining, f.size - stored);
    }
    return remaining;
}

// Only a refused target fails the call. The other checks are ordered: a running game is reported
// before an unwritable place, and that before too little space, which is compared only when free
// bytes are known.
Result<InstallPlan> plan_install(const Manifest& manifest, const GameFolder& target,
                                 std::optional<std::uint64_t> free_override, bool skip_running_check,
                                 std::string_view game_exe) {
    auto state = check_install_target(target);
    if (!state) return fail(CoreError::from_clone(std::move(state.error())));
    InstallPlan plan;
    plan.target = target.path();
    plan.state = *state;
    plan.need_bytes = add_saturating(remaining_install_bytes(manifest, target), kSpaceMarginBytes);
    // An override replaces the measured free space.
    plan.free_bytes = free_override ? free_override : platform::free_bytes(target.path());
    if (!skip_running_check && is_game_running(game_exe)) plan.problem = CloneError::game_running();
    // The default target falls back to the home folder even when nothing
    // can be written there; the player hears it before anything starts.
    else if (!platform::can_create_folder(target.path()))
        plan.problem = CloneError::target_read_only(target.text());
    else if (plan.free_bytes && *plan.free_bytes < plan.need_bytes)
        plan.problem = CloneError::no_space(plan.need_bytes, *plan.free_bytes);
    // total_bytes counts every manifest file, present or not, unlike need_bytes.
    plan.total_bytes = manifest_total_bytes(manifest);
    return plan;
}

std::string install_marker_json(std::uint64_t started_at) {
    json::OValue v = json::OValue::object();
    v["kind"] = "download";
    v["started_at"] = started_at;
    return json::dump_pretty(v);
}

// A managed target gets no copying marker, so refreshing a complete installation never makes it
// look interrupted. Any other target is marked before the first download.
Result<InstallOutcome> install_game(const GameFolder& target, const Manifest& manifest, Downloader& d,
                                    const SyncOptions& options, std::optional<std::uint64_t> free_override,
                                    bool skip_running_check, const ProgressFn& progress, std::string_view game_exe) {
    auto plan = plan_install(manifest, target, free_override, skip_running_check, game_exe);
    if (!plan) return fail(std::move(plan.error()));
    if (plan->problem) return fail(CoreError::from_clone(std::move(*plan->problem)));
    if (auto r = platform::make_dirs(target.path()); !r) return fail(std::move(r.error()));
    if (plan->state != TargetState::Managed)
        if (auto w = write_file_atomic(target.join(COPYING_MARKER), install_marker_json(platform::unix_seconds())); !w)
            return fail(std::move(w.error()));

    VerifyCache cache = load_verify_cache(target.path());
    auto report = sync_game_files(d, target.path(), manifest, options, cache, progress);
    if (!report) return fail(std::move(report.error()));
    // Any failed or still-bad file ends the job here with a network error, and the copying marker
    // stays so a later install resumes.
    if (!report->failed.empty() || !report->still_bad.issues.empty())
        return fail(CoreError::network(fmt::format("{} files failed, {} still bad after download",
                                                   report->failed.size(), report->still_bad.issues.size())));

    ManagedInfo info;
    // An existing managed record is kept unchanged, so a reinstall keeps its earlier completion
    // time and counts.
    if (auto existing = read_managed_info(target.path())) {
        info = std::move(*existing);
    } else {
        info.completed_at = platform::unix_seconds();
        info.launcher_version = std::string(kManagedLauncherVersion);
        info.files = manifest.files.size();
        info.bytes = manifest_total_bytes(manifest);
    }
    // The marker says "complete": the files it vouches for reach the disk first.
    if (auto r = platform::sync_filesystem(target.path()); !r) return fail(std::move(r.error()));
    auto text = managed_info_to_json(info);
    if (!text) return fail(std::move(text.error()));
    if (auto w = write_file_atomic(target.join(MANAGED_MARKER), *text); !w) return fail(std::move(w.error()));
    (void)platform::remove_file(target.join(COPYING_MARKER));
    return InstallOutcome{std::move(info), std::move(*report)};
}

} // namespace bm
