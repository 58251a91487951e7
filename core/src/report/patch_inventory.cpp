#include "report/patch_inventory.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "files/verify.hpp"
#include "launch/gamelogs.hpp"
#include "platform/file.hpp"
#include "platform/tree.hpp"
#include "report/redact.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;

// A character takes at most four bytes: this many always hold the list's
// used part, however large the file.
constexpr std::size_t kPakListReadBytes = kPakListChars * 4;

// The used part of the pak list: its first 16,384 characters, or none when
// it can't be read or is not UTF-8. It is never reached through a link: its
// text goes into the report.
std::optional<std::string> read_pak_list(const fs::path& p) {
    auto file = platform::File::open(p, platform::File::Mode::ReadNoFollow);
    if (!file) return std::nullopt;
    std::string bytes(kPakListReadBytes, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = file->read(bytes.data() + got, bytes.size() - got);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        got += *n;
    }
    const bool file_goes_on = got == bytes.size();
    bytes.resize(got);
    // What was read must be UTF-8; only a character cut by the read limit
    // may be incomplete at its end.
    bool valid = is_valid_utf8(bytes);
    for (std::size_t k = 1; !valid && file_goes_on && k <= 3 && k <= got; ++k)
        valid = is_valid_utf8(std::string_view(bytes).substr(0, got - k));
    if (!valid) return std::nullopt;
    return utf8_prefix(bytes, kPakListChars);
}

// A name with a NUL names no file: the system would read only the text
// before it, another file, whose facts would stand under this name.
bool accepted_pak_name(std::string_view name) {
    return !name.empty() && !name.starts_with('#') && !name.starts_with("//") &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

json::OValue optional_json(const auto& v) { return v ? json::OValue(*v) : json::OValue(nullptr); }

json::OValue facts_json(const std::vector<FileFact>& facts) {
    auto out = json::OValue::array();
    for (const auto& f : facts)
        out.push_back(file_fact_json(f));
    return out;
}

} // namespace

FileFact file_fact(const fs::path& p, std::string name) {
    FileFact f;
    f.name = std::move(name);
    auto attrs = platform::file_attrs(p);
    if (!attrs || !attrs->regular) return f;
    f.present = true;
    f.size = attrs->size;
    f.modified = format_utc_timestamp(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(attrs->mtime_ns))));
    return f;
}

PatchInventory patch_inventory(const fs::path& game_dir) {
    PatchInventory inv;
    const fs::path win64 = game_dir / "MarrowgateGame" / "Binaries" / "Win64";
    const fs::path paks = game_dir / "MarrowgateGame" / "Content" / "Paks";

    if (const auto list = read_pak_list(win64 / "quillane_paks.txt")) {
        const auto lines = split_lines(*list);
        for (const auto line : lines) {
            const auto name = std::string(trim_white_space(line));
            if (!accepted_pak_name(name)) continue;
            inv.paks.push_back(file_fact(paks / name, name));
            inv.paks.push_back(file_fact(paks / (name + ".sig"), name + ".sig"));
        }
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) text += '\n';
            text += redact(lines[i]);
        }
        inv.quillane_paks_txt = std::move(text);
    }

    if (auto entries = platform::list_dir(win64)) {
        std::vector<std::pair<std::string, std::string>> dlls, files; // (shown name, name on disk)
        for (const auto& e : *entries) {
            auto shown = replace_invalid_utf8(e.name);
            if (to_lower_ascii(shown).ends_with(".dll")) dlls.emplace_back(shown, e.name);
            if (e.stat_errno == 0 && e.info.kind == platform::EntryKind::File) files.emplace_back(shown, e.name);
        }
        const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort(dlls.begin(), dlls.end(), by_name);
        std::stable_sort(files.begin(), files.end(), by_name);
        dlls.resize(std::min(dlls.size(), kMaxDllFacts));
        files.resize(std::min(files.size(), kMaxWin64Facts));
        for (auto& [shown, raw] : dlls)
            inv.dlls.push_back(file_fact(win64 / raw, shown));
        for (auto& [shown, raw] : files)
            inv.win64.push_back(file_fact(win64 / raw, shown));
    }

    if (auto digest = sha256_file(win64 / "MarrowgateClient-Win64-Shipping.exe")) inv.exe_sha256 = std::move(*digest);
    return inv;
}

json::OValue file_fact_json(const FileFact& f) {
    json::OValue o = json::OValue::object();
    o["name"] = f.name;
    o["present"] = f.present;
    o["size"] = optional_json(f.size);
    o["modified"] = optional_json(f.modified);
    return o;
}

json::OValue patch_inventory_json(const PatchInventory& inv) {
    json::OValue o = json::OValue::object();
    o["paks"] = facts_json(inv.paks);
    o["dlls"] = facts_json(inv.dlls);
    o["quillane_paks_txt"] = optional_json(inv.quillane_paks_txt);
    o["win64"] = facts_json(inv.win64);
    o["exe_sha256"] = optional_json(inv.exe_sha256);
    return o;
}

} // namespace bm
