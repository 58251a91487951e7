#pragma once
// Reading an archive the launcher wrote with other programs' eyes: Info-ZIP's
// zipinfo and unzip, and Python's zipfile (which tests every entry's CRC).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bm::test {

// Standard output of a shell command line; none when it could not run or
// ended with a non-zero status.
std::optional<std::string> run_capture(const std::string& command_line);

// A path as one shell word.
std::string shell_quote(const std::filesystem::path& p);

struct ZipEntryFacts {
    std::string name;
    std::vector<int> date_time; // year, month, day, hour, minute, second
    int compress_type = -1;     // 8: deflate
    std::uint64_t file_size = 0;
    unsigned mode = 0; // unix permission bits from the external attributes
};

struct ZipFacts {
    bool readable = false;          // Python could open it as an archive
    std::optional<std::string> bad; // the first entry whose CRC failed
    std::vector<ZipEntryFacts> entries;
    std::vector<std::string> containing; // entries whose bytes hold `needle`
};

// Python's view of the archive; `needle` (bytes) is looked for in every
// entry's content.
ZipFacts python_zip_facts(const std::filesystem::path& zip, const std::string& needle = "");

// `n` bytes that do not pack, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

// One entry's bytes through `unzip -p`.
std::optional<std::string> unzip_entry(const std::filesystem::path& zip, const std::string& name);

} // namespace bm::test
