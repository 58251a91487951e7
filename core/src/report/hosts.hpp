#pragma once
// The lines of the system's hosts file that concern the project's servers:
// an override there is a frequent cause of connection trouble, so a problem
// report carries them (redacted).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

inline constexpr std::size_t kMaxHostsLines = 100;

// The project's server domain, the game's and its engine project's domains,
// and the storage site that serves the game's website.
inline constexpr std::string_view kReportHostsDomains[] = {".brightmere.cn", ".calderine.cn", ".marrowgate.cn",
                                                           "calderine.oss-website.cn"};

// The system's hosts file (platform::hosts_file).
std::filesystem::path hosts_file_path();

// The report's domain list: the fixed domains, then the server's host when known.
std::vector<std::string> report_hosts_domains(const std::optional<std::string>& server_host);

// The lines (trimmed, redacted, in file order, at most kMaxHostsLines) whose
// ASCII-lower-cased text contains one of `domains` (leading dots and ASCII
// case of the domains do not matter; an empty domain matches nothing).
std::vector<std::string> hosts_lines(std::string_view text, const std::vector<std::string>& domains);

// hosts_lines of the file at `path`; no lines when it cannot be read or is
// not valid UTF-8.
std::vector<std::string> read_hosts_lines(const std::filesystem::path& path, const std::vector<std::string>& domains);

} // namespace bm
