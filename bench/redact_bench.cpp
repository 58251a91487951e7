// Redaction of a large game log: redact_text over a 64 MiB log of mixed
// lines with a secret every few KiB (file read, redacted, written), next to
// one `sed -E` run applying the same rules (C locale, its fastest). The
// windowed run must give the same bytes as the whole-file run. Usage:
// bench_redact WORK_DIR [MiB] [runs]; the last line is "ratio <sed / ours>".

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.hpp"
#include "platform/fs.hpp"
#include "report/redact.hpp"

namespace {

constexpr std::string_view kKeys = "authtoken|sessionid|session_id|x-access-token|mgsessionid|authorization|"
                                   "set-cookie|cookie|password|passwd|token|cl_ticket|encryption_key|ws_key|"
                                   "secret|api_key|apikey|api-key|ticket";

// The rules in GNU sed's ERE: no non-capturing or lazy groups (the escaped
// JSON rule is greedy there), and the key-value rule as three commands, one
// per kind of value. A value wrapped onto the next line is left out: sed
// sees one line at a time.
std::string sed_script() {
    const std::string key = "[A-Za-z0-9_.-]*(" + std::string(kKeys) + ")";
    const std::string kv = "(" + key + "\"?\\s*[:=]\\s*)";
    std::string s;
    s += "s/(\"" + key + "\"\\s*:\\s*\")(([^\"\\\\]|\\\\.)*)(\")/\\1<redacted>\\5/gI\n";
    s += "s/(\\\\\"" + key + "\\\\\"\\s*:\\s*\\\\\")(([^\\\\]|\\\\[^\"])*)(\\\\\")/\\1<redacted>\\5/gI\n";
    s += "s/\\b([A-Za-z0-9_-]*(authorization|set-cookie|cookie)\\s*[:=]\\s*)(.+)$/\\1<redacted>/I\n";
    s += "s/" + kv + "\"[^\"]*\"/\\1\"<redacted>\"/gI\n";
    s += "s/" + kv + "'[^']*'/\\1'<redacted>'/gI\n";
    s += "s/" + kv + "[^]&,;\"')}[:space:]]+/\\1<redacted>/gI\n";
    s += "s/\\b(Bearer\\s+)[A-Za-z0-9._~+\\/=-]+/\\1<redacted>/gI\n";
    s += "s/([?&][A-Za-z0-9_.-]*(sig|signature)=)[^][:space:]&#\"'<>]+/\\1<redacted>/gI\n";
    s += "s/\\beyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]*)+/<redacted>/g\n";
    s += "s/\\b[0-9a-fA-F]{64,}\\b/<redacted>/g\n";
    s += "s/\\b([A-Za-z]:(\\\\{1,2}|\\/)(Users|home)(\\\\{1,2}|\\/))([^\\\\/\"'<>|:*?\\r\\n]+)/\\1<user>/gI\n";
    s += "s/((^|[^A-Za-z0-9._~$>-])\\/home\\/|drive_c(\\\\{1,2}|\\/)users(\\\\{1,2}|\\/))([^]\\/"
         "\\\\\"'<>|:*?,;()[{}=`[:space:]]+)/\\1<user>/"
         "g\n";
    s += "s/(<UserName>)[^<]+/\\1<user>/gI\n";
    s += "s/[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}/<email>/g\n";
    return s;
}

// Game-log-like lines; about one in 30 carries something to redact.
std::string make_log(std::size_t bytes) {
    static const std::vector<std::string> plain = {
        "[2025.01.02-10.11.12:345][  0]LogInit: Build: ++Marrowgate+Release-Shipping-CL-4521",
        "[2025.01.02-10.11.12:346][  0]LogStreaming: Display: Took 0.012s to load package /Game/UI/Lobby",
        "[2025.01.02-10.11.12:347][  1]LogNet: UNetConnection::Tick: 连接状态正常 ping=42ms",
        "[2025.01.02-10.11.12:348][  1]LogRHI: Display: Texture pool size 2048 MB, streaming 512 MB",
        "[2025.01.02-10.11.12:349][  2]LogAudio: Warning: Sound cue missing attenuation, using default",
        "[2025.01.02-10.11.12:350][  3]LogBlueprintUserMessages: [Lobby_C_0] 大厅页加载完成 (1280x720)",
    };
    static const std::vector<std::string> secret = {
        R"(LogHttp: request body {"account":"p1","password":"hunter2","access_token":"eyJhbGciOi.J9.sig"})",
        "LogHttp: GET https://api.example.cn/v1/me?token=abc123&lang=zh",
        "LogHttp: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc",
        "LogPatch: loaded C:\\Users\\Zhang San\\AppData\\Local\\MarrowgateGame\\x.pak",
        "LogPatch: sha 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ok",
        "LogOnline: contact li.lei@example.cn for /home/alice/.wine support",
    };
    std::mt19937 rng(7);
    std::string out;
    out.reserve(bytes + 256);
    while (out.size() < bytes) {
        const auto r = rng();
        out += (r % 30 == 0) ? secret[(r / 30) % secret.size()] : plain[r % plain.size()];
        out += (r & 0x100) ? "\r\n" : "\n";
    }
    return out;
}

// The log redacted in windows of whole lines of about 8 MiB (what the
// report reads of one log), buffers reused, as sed streams its lines.
void redact_file_in_windows(const std::filesystem::path& in, const std::filesystem::path& out) {
    constexpr std::size_t kWindow = 8u << 20;
    std::FILE* src = std::fopen(in.c_str(), "rb");
    std::FILE* dst = std::fopen(out.c_str(), "wb");
    std::string buf;
    std::size_t carry = 0;
    for (;;) {
        buf.resize(carry + kWindow);
        const std::size_t got = std::fread(buf.data() + carry, 1, kWindow, src);
        const std::size_t have = carry + got;
        const bool last = got == 0;
        std::size_t cut = have;
        if (!last) {
            const auto nl = std::string_view(buf.data(), have).rfind('\n');
            cut = nl == std::string_view::npos ? have : nl + 1;
        }
        const auto text = bm::redact_text(std::string_view(buf.data(), cut));
        std::fwrite(text.data(), 1, text.size(), dst);
        if (last) break;
        carry = have - cut;
        std::memmove(buf.data(), buf.data() + cut, carry);
    }
    std::fclose(src);
    std::fclose(dst);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::filesystem::path dir = argv[1];
    const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
    const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    const auto in = dir / "game.log";
    const auto script = dir / "rules.sed";
    {
        std::ofstream(in, std::ios::binary) << make_log(mib << 20);
        std::ofstream(script, std::ios::binary) << sed_script();
    }
    const double mb = static_cast<double>(std::filesystem::file_size(in)) / 1e6;
    (void)bm::redaction_rules(); // compiled once per process, as in a report

    std::vector<double> ours, whole, sed;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(bench::measure([&] { redact_file_in_windows(in, dir / "ours.out"); }).wall);
        whole.push_back(bench::measure([&] {
                            auto bytes = bm::platform::read_file(in);
                            const auto text = bm::redact_text(*bytes);
                            std::ofstream(dir / "whole.out", std::ios::binary) << text;
                        }).wall);
        sed.push_back(bench::measure(
                          [&] {
                              const pid_t pid = fork();
                              if (pid == 0) {
                                  const std::string out = (dir / "sed.out").string();
                                  if (!freopen(out.c_str(), "w", stdout)) _exit(126);
                                  setenv("LC_ALL", "C", 1);
                                  execlp("sed", "sed", "-E", "-f", script.c_str(), in.c_str(), nullptr);
                                  _exit(127);
                              }
                              int st = 0;
                              waitpid(pid, &st, 0);
                          },
                          RUSAGE_CHILDREN)
                          .wall);
    }
    if (bm::platform::read_file(dir / "ours.out").value_or("a") !=
        bm::platform::read_file(dir / "whole.out").value_or("b")) {
        fmt::print("windowed and whole-file outputs differ\n");
        return 1;
    }
    const double o = median(ours), s = median(sed);
    fmt::print("{:<38} {:>10} {:>10}\n", "run (median of " + std::to_string(runs) + ")", "seconds", "MB/s");
    fmt::print("{:<38} {:>10.3f} {:>10.1f}\n", "redact_text, 8 MiB windows of lines", o, mb / o);
    fmt::print("{:<38} {:>10.3f} {:>10.1f}\n", "redact_text, whole file in memory", median(whole), mb / median(whole));
    fmt::print("{:<38} {:>10.3f} {:>10.1f}\n", "sed -E, same rules, one run", s, mb / s);
    fmt::print("ratio {:.2f}\n", s / o);
    return 0;
}
