#include "services/context.hpp"

#include <map>
#include <mutex>

#include "base/json.hpp"
#include "platform/fs.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

struct ContextState {
    std::mutex map_mutex;
    std::map<std::string, nlohmann::json> sections;
    // Serialises file writers: each writer snapshots the map after taking
    // it, so the file always ends up holding the newest map.
    std::mutex write_mutex;
};

ContextState& context_state() {
    static auto* s = new ContextState();
    return *s;
}

nlohmann::json snapshot_locked(const ContextState& s) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : s.sections)
        o[k] = v;
    return o;
}

} // namespace

void set_context(const std::string& section, nlohmann::json value) {
    auto& s = context_state();
    {
        std::lock_guard lock(s.map_mutex);
        s.sections[section] = std::move(value);
    }
    std::lock_guard write_lock(s.write_mutex);
    const auto dir = log_dir();
    if (dir.empty()) return;
    nlohmann::json copy;
    {
        std::lock_guard lock(s.map_mutex);
        copy = snapshot_locked(s);
    }
    const auto target = dir / "launcher-context.json";
    (void)platform::write_file_atomic(target, platform::tmp_sibling(target), json::dump_pretty(copy));
}

nlohmann::json context_snapshot() {
    auto& s = context_state();
    std::lock_guard lock(s.map_mutex);
    return snapshot_locked(s);
}

void reset_context_for_tests() {
    auto& s = context_state();
    std::lock_guard write_lock(s.write_mutex);
    std::lock_guard lock(s.map_mutex);
    s.sections.clear();
}

void restore_context(const std::filesystem::path& logs_dir) {
    auto text = platform::read_file(logs_dir / "launcher-context.json");
    if (!text) return;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return;
    auto& s = context_state();
    std::lock_guard lock(s.map_mutex);
    for (auto& [k, v] : value->items())
        s.sections.try_emplace(k, v);
}

} // namespace bm
