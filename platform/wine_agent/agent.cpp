// The launcher's helper inside a Wine prefix. A Windows program under Wine
// sees only the prefix's own named objects and hands its full exit code only
// to another Windows program, so the launcher runs this one there: it creates
// the named events, starts the game, and reports both over its stdout.
//
// Request on stdin, UTF-8 fields each ended by a NUL byte:
//   "brightmere-agent-1", program (Unix path), working folder (Unix path or
//   empty), argument count, arguments…, variable count, NAME=VALUE…,
//   event count, event names…
// then commands: "kill" ends the game with exit code 1.
// Reports on stdout, one line each:
//   "started <pid>" | "error <text>" | "set <event index>" | "exit <8 hex digits>"
// The events live as long as something can still open them by name: the
// game and the processes it started, which run in a job of ours. Once the
// last of them has ended the agent ends, and with it the prefix's Wine
// services when nothing else runs there. It also ends when its stdin closes
// (the launcher ended); the game keeps running, as it would after a launcher
// exit on Windows. It never runs a shell: the game starts from its own path.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/wine_agent/wide_text.hpp"

namespace {

using bm::windows::narrow;
using bm::windows::widen;

constexpr const char* kMagic = "brightmere-agent-1";

HANDLE g_out = INVALID_HANDLE_VALUE;
HANDLE g_game = nullptr;

void report(const std::string& line) {
    std::string text = line;
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    text.push_back('\n');
    DWORD written = 0;
    const char* p = text.data();
    DWORD left = static_cast<DWORD>(text.size());
    while (left > 0 && WriteFile(g_out, p, left, &written, nullptr) && written > 0) {
        p += written;
        left -= written;
    }
}

std::string system_text(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
    if (buf != nullptr) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    char hex[16];
    wsprintfA(hex, "error %lu", code);
    return text.empty() ? std::string(hex) : narrow(text);
}

[[noreturn]] void fail(const std::string& what) {
    report("error " + what);
    ExitProcess(1);
}

// Reads the NUL-ended fields of the request; false once the pipe is closed.
class FieldReader {
  public:
    explicit FieldReader(HANDLE in) : in_(in) {}
    bool next(std::string& field) {
        field.clear();
        while (true) {
            if (pos_ == len_) {
                DWORD got = 0;
                if (!ReadFile(in_, buf_, sizeof buf_, &got, nullptr) || got == 0) return false;
                pos_ = 0;
                len_ = got;
            }
            const char c = buf_[pos_++];
            if (c == '\0') return true;
            field.push_back(c);
        }
    }

  private:
    HANDLE in_;
    char buf_[4096];
    DWORD pos_ = 0;
    DWORD len_ = 0;
};

std::string need(FieldReader& r) {
    std::string f;
    if (!r.next(f)) ExitProcess(1); // the launcher went away before asking anything
    return f;
}

std::vector<std::string> need_list(FieldReader& r) {
    const std::string count = need(r);
    char* end = nullptr;
    const unsigned long n = std::strtoul(count.c_str(), &end, 10);
    if (count.empty() || *end != '\0' || n > 100000) fail("bad request");
    std::vector<std::string> out;
    for (unsigned long i = 0; i < n; ++i)
        out.push_back(need(r));
    return out;
}

// The short name Wine gives a folder entry, found by listing the folder.
std::wstring short_name(const std::wstring& folder, const std::wstring& name) {
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::wstring out;
    do {
        if (name == found.cFileName) out = found.cAlternateFileName;
    } while (out.empty() && FindNextFileW(h, &found));
    FindClose(h);
    return out;
}

// A Unix path as this prefix's Windows path, through its drive mapping. A
// name Windows forbids (one with a '"', say) becomes the short alias Wine
// lists for it, so the path also fits in a command line; without a drive or
// an alias, Wine's own \\?\unix\ form still reaches the file.
std::wstring dos_path(const std::string& unix_path) {
    using ToDos = LPWSTR(CDECL*)(LPCSTR);
    static const auto to_dos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    std::wstring unix_form = L"\\\\?\\unix" + widen(unix_path);
    std::replace(unix_form.begin() + 8, unix_form.end(), L'/', L'\\');
    LPWSTR mapped = to_dos != nullptr ? to_dos(unix_path.c_str()) : nullptr;
    if (mapped == nullptr) return unix_form;
    std::wstring dos(mapped);
    HeapFree(GetProcessHeap(), 0, mapped);
    if (dos.size() < 3 || dos[1] != L':' || dos[2] != L'\\') return dos;
    std::wstring out = dos.substr(0, 2);
    for (std::size_t at = 3; at <= dos.size();) {
        const std::size_t end = std::min(dos.find(L'\\', at), dos.size());
        std::wstring part = dos.substr(at, end - at);
        if (part.find_first_of(L"\"*<>?|:") != std::wstring::npos) {
            part = short_name(out, part);
            if (part.empty()) return unix_form;
        }
        out += L"\\" + part;
        at = end + 1;
    }
    return out;
}

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line.push_back(L' ');
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

// The program name is read up to the next quote, without escapes.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& a : args)
        append_quoted(line, widen(a));
    return line;
}

std::wstring upper(std::wstring s) {
    CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
}

std::wstring entry_name(const std::wstring& entry) {
    // "=C:=C:\x" style entries keep their leading '='.
    const auto eq = entry.find(L'=', 1);
    return entry.substr(0, eq);
}

// Our own environment with the requested variables replacing those of the
// same name (compared without case, as Windows does), sorted by name.
std::wstring environment_block(const std::vector<std::string>& overlay) {
    std::vector<std::wstring> entries;
    std::vector<std::wstring> replaced;
    for (const auto& e : overlay) {
        entries.push_back(widen(e));
        replaced.push_back(upper(entry_name(entries.back())));
    }
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
            std::wstring entry(p);
            if (std::find(replaced.begin(), replaced.end(), upper(entry_name(entry))) == replaced.end())
                entries.push_back(std::move(entry));
        }
        FreeEnvironmentStringsW(block);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return upper(entry_name(a)) < upper(entry_name(b));
    });
    std::wstring out;
    for (const auto& e : entries) {
        out += e;
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out;
}

// A job that holds the game and what it starts, announcing on `port` each
// process that ends. None when Wine cannot make one: then the game alone is
// waited for.
struct GameJob {
    HANDLE job = nullptr;
    HANDLE port = nullptr;
    GameJob() {
        job = CreateJobObjectW(nullptr, nullptr);
        port = job != nullptr ? CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1) : nullptr;
        JOBOBJECT_ASSOCIATE_COMPLETION_PORT link{};
        link.CompletionKey = job;
        link.CompletionPort = port;
        if (port == nullptr ||
            !SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &link, sizeof link))
            drop();
    }
    void drop() {
        if (port != nullptr) CloseHandle(port);
        if (job != nullptr) CloseHandle(job);
        job = port = nullptr;
    }
    explicit operator bool() const { return job != nullptr; }

    // Returns once no process of the job is left. Each end is announced on
    // the port; the count is asked again after each announcement, and at
    // least every second in case one is not.
    void wait_until_empty() const {
        while (true) {
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
            if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) ||
                info.ActiveProcesses == 0)
                return;
            DWORD message = 0;
            ULONG_PTR key = 0;
            LPOVERLAPPED detail = nullptr;
            GetQueuedCompletionStatus(port, &message, &key, &detail, 1000);
        }
    }
};

DWORD WINAPI end_with_job(void* param) {
    static_cast<const GameJob*>(param)->wait_until_empty();
    ExitProcess(0);
}

// Commands after the request; the end of the pipe ends the agent.
DWORD WINAPI command_loop(void* param) {
    auto* reader = static_cast<FieldReader*>(param);
    std::string command;
    while (reader->next(command)) {
        if (command == "kill" && g_game != nullptr) TerminateProcess(g_game, 1);
    }
    ExitProcess(0);
}

} // namespace

int wmain() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    g_out = GetStdHandle(STD_OUTPUT_HANDLE);
    // The game must not hold our pipes: the launcher sees our end by their end.
    SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(g_out, HANDLE_FLAG_INHERIT, 0);

    static FieldReader reader(in);
    if (need(reader) != kMagic) fail("bad request");
    const std::string program = need(reader);
    const std::string cwd = need(reader);
    const auto args = need_list(reader);
    const auto env = need_list(reader);
    const auto event_names = need_list(reader);

    std::vector<HANDLE> events;
    for (const auto& name : event_names) {
        // Manual reset, not signalled; the handle stays open for the
        // agent's whole life, so the name stays valid for a late signal.
        const HANDLE h = CreateEventW(nullptr, TRUE, FALSE, widen(name).c_str());
        if (h == nullptr) fail("cannot create event " + name + ": " + system_text(GetLastError()));
        events.push_back(h);
    }

    // The game's standard handles lead nowhere, so it never holds our pipes
    // open (Wine still gives it our Unix error output, as a native game
    // inherits the launcher's).
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = nul;
    si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    const std::wstring exe = dos_path(program);
    std::wstring line = command_line(exe, args);
    std::wstring block = environment_block(env);
    const std::wstring dir = cwd.empty() ? std::wstring() : dos_path(cwd);
    // Into the job before its first instruction, so nothing it starts
    // escapes the count.
    GameJob job;
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0);
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi))
        fail(system_text(GetLastError()));
    if (job) {
        if (!AssignProcessToJobObject(job.job, pi.hProcess)) job.drop();
        ResumeThread(pi.hThread);
    }
    CloseHandle(pi.hThread);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    g_game = pi.hProcess;
    report("started " + std::to_string(pi.dwProcessId));

    if (!CreateThread(nullptr, 0, command_loop, &reader, 0, nullptr)) ExitProcess(1);

    // Events first: the wait answers the lowest signalled handle, so a
    // signal given before the game's end is reported before the exit.
    std::vector<int> pending;
    pending.reserve(events.size());
    for (int i = 0; i < static_cast<int>(events.size()); ++i)
        pending.push_back(i);
    bool game_running = true;
    while (true) {
        std::vector<HANDLE> waits;
        waits.reserve(pending.size() + 1);
        for (int i : pending)
            waits.push_back(events[static_cast<std::size_t>(i)]);
        if (game_running) waits.push_back(g_game);
        if (waits.empty()) break;
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
        if (r >= WAIT_OBJECT_0 + waits.size()) break;
        const std::size_t at = r - WAIT_OBJECT_0;
        if (at < pending.size()) {
            report("set " + std::to_string(pending[at]));
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        }
        DWORD code = 0;
        GetExitCodeProcess(g_game, &code);
        char hex[16];
        wsprintfA(hex, "%08lX", code);
        report(std::string("exit ") + hex);
        game_running = false;
        // A process the game started may still open the events by name and
        // signal them, as on Windows; once none is left, nobody can.
        if (!job || !CreateThread(nullptr, 0, end_with_job, &job, 0, nullptr)) break;
    }
    if (job) job.wait_until_empty();
    ExitProcess(0);
}
