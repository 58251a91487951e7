#pragma once
// The launcher context: named diagnostic sections mirrored to
// launcher-context.json in the logs folder after every change. The sections
// belong to the process context (services/process.hpp); the free functions
// below reach the installed one.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace bm {

class Log;

class ContextSections {
  public:
    // The file goes to `log`'s folder once the log has one.
    explicit ContextSections(const Log& log) : log_(log) {}
    ContextSections(const ContextSections&) = delete;
    ContextSections& operator=(const ContextSections&) = delete;

    // Records a section (replacing an earlier value) and rewrites the file:
    // the map under its lock, then the logs folder copied under the log's
    // file lock, then the file written with neither held.
    void set(const std::string& section, nlohmann::json value);
    // A copy of every section as one object, members in name order.
    nlohmann::json snapshot() const;
    // Adds the sections of a previous run's file where memory has none.
    void restore(const std::filesystem::path& logs_dir);

  private:
    nlohmann::json snapshot_locked() const;

    const Log& log_;
    mutable std::mutex map_mutex_;
    std::map<std::string, nlohmann::json> sections_;
    // Serialises file writers: each writer snapshots the map after taking
    // it, so the file always ends up holding the newest map.
    std::mutex write_mutex_;
};

// Records a section in the installed process context.
void set_context(const std::string& section, nlohmann::json value);
nlohmann::json context_snapshot();

} // namespace bm
