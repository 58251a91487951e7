/*
 * Inspects archives through outside programs. run_capture reads a command's standard output
 * through popen and keeps it only on a zero exit status; shell_quote turns each argument into one
 * shell word. python_zip_facts feeds an inline Python script its path and needle and parses the
 * JSON it prints; unzip_entry pipes one entry out through unzip. random_bytes gives seeded filler.
 */
#include "zip_check.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <random>

#include <sys/wait.h>

namespace bm::test {

std::optional<std::string> run_capture(const std::string& command_line) {
    FILE* pipe = ::popen(command_line.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    std::array<char, 65536> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    // Any abnormal end or non-zero status discards even output already read.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// Each quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'. Script text and
// needle go through here as well.
std::string shell_quote(const std::filesystem::path& p) {
    std::string out = "'";
    for (const char c : p.string()) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

namespace {

// testzip gives the first entry whose CRC fails, or None; the mode is the upper 16 bits of
// external_attr masked to 0o7777; an empty needle skips reading contents.
constexpr const char* kZipFactsScript = R"(
import json, sys, zipfile
import os
path, needle = sys.argv[1], os.fsencode(sys.argv[2])
with zipfile.ZipFile(path) as z:
    out = {'bad': z.testzip(), 'entries': [], 'containing': []}
    for i in z.infolist():
        out['entries'].append({'name': i.filename, 'date_time': list(i.date_time),
                               'compress_type': i.compress_type, 'file_size': i.file_size,
                               'mode': (i.external_attr >> 16) & 0o7777})
        if needle and needle in z.read(i):
            out['containing'].append(i.filename)
print(json.dumps(out))
)";

} // namespace

ZipFacts python_zip_facts(const std::filesystem::path& zip, const std::string& needle) {
    ZipFacts facts;
    // Python's error output is dropped, so only its JSON reaches the parser.
    const auto out = run_capture("python3 -c " + shell_quote(kZipFactsScript) + " " + shell_quote(zip) + " " +
                                 shell_quote(needle) + " 2>/dev/null");
    // No output or output that is not JSON leaves readable false and the lists empty.
    if (!out) return facts;
    const auto v = nlohmann::json::parse(*out, nullptr, false);
    if (v.is_discarded()) return facts;
    facts.readable = true;
    if (v["bad"].is_string()) facts.bad = v["bad"].get<std::string>();
    for (const auto& e : v["entries"])
        facts.entries.push_back({e["name"].get<std::string>(), e["date_time"].get<std::vector<int>>(),
                                 e["compress_type"].get<int>(), e["file_size"].get<std::uint64_t>(),
                                 e["mode"].get<unsigned>()});
    facts.containing = v["containing"].get<std::vector<std::string>>();
    return facts;
}

// mt19937 with a fixed seed repeats its sequence, and each byte is the low byte of one draw.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen() & 0xFF);
    return out;
}

// A missing entry or other unzip failure exits non-zero and gives none.
std::optional<std::string> unzip_entry(const std::filesystem::path& zip, const std::string& name) {
    return run_capture("unzip -p " + shell_quote(zip) + " " + shell_quote(name));
}

} // namespace bm::test
