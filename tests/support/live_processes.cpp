/*
 * Scans /proc for the process directories whose environ block holds the given NAME=value entry
 * exactly, and returns each one's pid with its cmdline as one space-joined string.
 */
#include "support/live_processes.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bm::test {

namespace {

// Reads in binary so the NUL separators survive; a file that cannot be read, such as another
// user's environ or that of a process already gone, gives an empty string and so matches nothing.
std::string whole_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::vector<std::pair<int, std::string>> processes_with_env(const std::string& entry) {
    std::vector<std::pair<int, std::string>> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        // Only all-digit names are process ids; entries such as "self" or "sys" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Each entry ends with a NUL; a leading one makes the first entry whole too.
        if (('\0' + whole_file(e.path() / "environ")).find('\0' + entry + '\0') == std::string::npos) continue;
        std::string command = whole_file(e.path() / "cmdline");
        // Each argument ends in a NUL, so the joined line keeps a trailing space: "sleep\0009\0"
        // becomes "sleep 9 ".
        std::replace(command.begin(), command.end(), '\0', ' ');
        found.emplace_back(std::stoi(name), command);
    }
    return found;
}

} // namespace bm::test
