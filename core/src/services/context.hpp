#pragma once
// The launcher context: named diagnostic sections mirrored to
// launcher-context.json in the logs folder after every change.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace bm {

// Records a section (replacing an earlier value) and rewrites the file.
void set_context(const std::string& section, nlohmann::json value);
// A copy of every section as one object, members in name order.
nlohmann::json context_snapshot();
// Adds the sections of a previous run's file where memory has none.
void restore_context(const std::filesystem::path& logs_dir);
// Tests only: no sections, as at process start.
void reset_context_for_tests();

} // namespace bm
