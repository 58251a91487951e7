/*
 * Keeps named JSON sections in a map and, after each set, rewrites them as one pretty-printed file
 * in the log folder. restore fills in sections from a previous run's file where this run has none.
 */
#include "services/context.hpp"

#include "base/json.hpp"
#include "platform/fs.hpp"
#include "services/log.hpp"
#include "services/process.hpp"

namespace bm {

nlohmann::json ContextSections::snapshot_locked() const {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : sections_)
        o[k] = v;
    return o;
}

void ContextSections::set(const std::string& section, nlohmann::json value) {
    {
        std::lock_guard lock(map_mutex_);
        sections_[section] = std::move(value);
    }
    std::lock_guard write_lock(write_mutex_);
    const auto dir = log_.dir();
    // Before the log is open a section stays in memory only; the first set after the log opens
    // writes it together with the rest.
    if (dir.empty()) return;
    nlohmann::json copy;
    {
        std::lock_guard lock(map_mutex_);
        copy = snapshot_locked();
    }
    const auto target = dir / "launcher-context.json";
    (void)platform::write_file_atomic(target, platform::tmp_sibling(target), json::dump_pretty(copy));
}

nlohmann::json ContextSections::snapshot() const {
    std::lock_guard lock(map_mutex_);
    return snapshot_locked();
}

void ContextSections::restore(const std::filesystem::path& logs_dir) {
    auto text = platform::read_file(logs_dir / "launcher-context.json");
    if (!text) return;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return;
    std::lock_guard lock(map_mutex_);
    for (auto& [k, v] : value->items())
        sections_.try_emplace(k, v);
}

void set_context(const std::string& section, nlohmann::json value) {
    process_context()->sections.set(section, std::move(value));
}

nlohmann::json context_snapshot() { return process_context()->sections.snapshot(); }

} // namespace bm
