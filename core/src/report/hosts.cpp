/*
 * Picks out the hosts-file lines that mention the report's domains. read_hosts_lines reads the
 * file and rejects it unless it is valid UTF-8. hosts_lines then splits it into trimmed lines and
 * keeps, redacted and in file order, those whose lower-cased text contains a normalised domain.
 */
#include "report/hosts.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/windows_dirs.hpp"
#include "report/redact.hpp"

namespace bm {

namespace {

// Leading dots are stripped and ASCII is lower-cased, so "..Ab.Cn" becomes "ab.cn"; an empty or
// all-dot domain is left out, so it matches nothing.
std::vector<std::string> normalised_domains(const std::vector<std::string>& domains) {
    std::vector<std::string> out;
    for (const auto& d : domains) {
        const auto first = d.find_first_not_of('.');
        if (first == std::string::npos) continue;
        out.push_back(to_lower_ascii(std::string_view(d).substr(first)));
    }
    return out;
}

} // namespace

std::filesystem::path hosts_file_path() { return platform::hosts_file(); }

std::vector<std::string> report_hosts_domains(const std::optional<std::string>& server_host) {
    std::vector<std::string> out(std::begin(kReportHostsDomains), std::end(kReportHostsDomains));
    if (server_host) out.push_back(*server_host);
    return out;
}

std::vector<std::string> hosts_lines(std::string_view text, const std::vector<std::string>& domains) {
    std::vector<std::string> out;
    const auto wanted = normalised_domains(domains);
    if (wanted.empty()) return out;
    // The cap is checked before each line, so scanning stops at kMaxHostsLines kept lines even if
    // the file goes on.
    while (!text.empty() && out.size() < kMaxHostsLines) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = trim_white_space(line);
        if (line.empty()) continue;
        const std::string lower = to_lower_ascii(line);
        // A plain substring test, so commented-out lines and longer names containing a domain
        // match too; the break keeps a line once when several domains match it.
        for (const auto& d : wanted) {
            if (lower.find(d) == std::string::npos) continue;
            out.push_back(redact(line));
            break;
        }
    }
    return out;
}

std::vector<std::string> read_hosts_lines(const std::filesystem::path& path, const std::vector<std::string>& domains) {
    auto text = platform::read_file(path);
    // An unreadable or non-UTF-8 file yields no lines rather than an error.
    if (!text || !is_valid_utf8(*text)) return {};
    return hosts_lines(*text, domains);
}

} // namespace bm
