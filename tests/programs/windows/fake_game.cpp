// The fake game as a Windows program, for launches under Wine. Same record
// and script as tests/programs/fake_game.cpp: each run appends one JSON line
// (argv, environment, working folder, Windows process id) to
// FAKE_GAME_RECORD and acts out entry n of FAKE_GAME_SCRIPT:
//   ready | failed | both      signal the patch events, then linger
//   exit:N                     end with exit code N at once
//   hang                       signal nothing, linger
//   spawn                      start itself again with the script
//                              FAKE_GAME_CHILD_SCRIPT, then end with code 0
//   ready-on-go                once the file FAKE_GAME_GO exists, signal
//                              the ready event, then linger
// Lingering ends when killed or after FAKE_GAME_LINGER_MS (default 60000).
// On a failed patch it writes cl_client.log naming the failed event next to
// itself, as the Linux fake game's default does.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/wine_agent/wide_text.hpp"

namespace {

using bm::windows::narrow;

std::wstring env_or(const wchar_t* name, const std::wstring& fallback) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n == 0 || n >= 32768 ? fallback : std::wstring(buf, n);
}

std::string json_text(const std::wstring& text) {
    std::string out = "\"";
    for (unsigned char c : narrow(text)) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char esc[8];
            wsprintfA(esc, "\\u%04x", c);
            out += esc;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// The record path comes from the Linux side; a Unix absolute path lies on
// the prefix's root drive.
std::wstring host_path(std::wstring p) {
    if (!p.empty() && p[0] == L'/') p = L"Z:" + p;
    for (auto& c : p)
        if (c == L'/') c = L'\\';
    return p;
}

std::string read_all(const std::wstring& path) {
    std::string out;
    const HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        out.append(buf, got);
    CloseHandle(h);
    return out;
}

void append(const std::wstring& path, const std::string& text) {
    const HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
}

void signal_event(const wchar_t* var) {
    const std::wstring name = env_or(var, L"");
    if (name.empty()) return;
    if (const HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) SetEvent(h);
}

void write_client_log() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir.resize(dir.find_last_of(L'\\') + 1);
    std::string text;
    for (int i = 1; i <= 20; ++i)
        text += "fixes: step " + std::to_string(i) + "\r\n";
    text += "fixes: event " + narrow(env_or(L"CL_CLIENT_FIXES_FAILED_EVENT", L"-")) + "\r\n";
    text += "fixes: could not start\n";
    append(dir + L"cl_client.log", text);
}

// Starts this program again with `script`; its other settings are ours.
void start_child(const std::wstring& script) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetEnvironmentVariableW(L"FAKE_GAME_SCRIPT", script.c_str());
    std::wstring line = L"\"" + std::wstring(self, n) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) ExitProcess(90);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

void wait_for_file(const std::wstring& path) {
    const DWORD deadline = GetTickCount() + 60000;
    while (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount() < deadline)
        Sleep(20);
}

[[noreturn]] void stay_running() {
    Sleep(static_cast<DWORD>(std::wcstoul(env_or(L"FAKE_GAME_LINGER_MS", L"60000").c_str(), nullptr, 10)));
    ExitProcess(0);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t cwd[MAX_PATH];
    const DWORD cwd_len = GetCurrentDirectoryW(MAX_PATH, cwd);
    const std::wstring record = host_path(env_or(L"FAKE_GAME_RECORD", std::wstring(cwd, cwd_len) + L"\\runs.jsonl"));
    std::size_t run = 0;
    for (char c : read_all(record))
        run += c == '\n';

    std::string rec = "{\"winpid\":" + std::to_string(GetCurrentProcessId()) +
                      ",\"cwd\":" + json_text(std::wstring(cwd, cwd_len)) + ",\"argv\":[";
    for (int i = 0; i < argc; ++i)
        rec += (i ? "," : "") + json_text(argv[i]);
    rec += "],\"env\":{";
    bool first = true;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring entry(p);
            const auto eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            rec += (first ? "" : ",") + json_text(entry.substr(0, eq)) + ":" + json_text(entry.substr(eq + 1));
            first = false;
        }
        FreeEnvironmentStringsW(block);
    }
    append(record, rec + "}}\n");

    std::vector<std::wstring> steps;
    const std::wstring script = env_or(L"FAKE_GAME_SCRIPT", L"ready");
    for (std::size_t start = 0;;) {
        const auto comma = script.find(L',', start);
        steps.push_back(script.substr(start, comma - start));
        if (comma == std::wstring::npos) break;
        start = comma + 1;
    }
    const std::wstring step = steps[run < steps.size() ? run : steps.size() - 1];

    if (step.rfind(L"exit:", 0) == 0) ExitProcess(static_cast<UINT>(std::wcstoul(step.c_str() + 5, nullptr, 0)));
    if (step == L"spawn") {
        start_child(env_or(L"FAKE_GAME_CHILD_SCRIPT", L"hang"));
        ExitProcess(0);
    }
    if (step == L"ready-on-go") {
        wait_for_file(host_path(env_or(L"FAKE_GAME_GO", L"")));
        signal_event(L"CL_CLIENT_FIXES_READY_EVENT");
        stay_running();
    }
    if (step == L"failed" || step == L"both") {
        write_client_log();
        // Failed first: a watcher that looks between the two signals must
        // see a failure, never a ready patch the failure has not joined yet.
        signal_event(L"CL_CLIENT_FIXES_FAILED_EVENT");
        if (step == L"both") signal_event(L"CL_CLIENT_FIXES_READY_EVENT");
    } else if (step == L"ready") {
        signal_event(L"CL_CLIENT_FIXES_READY_EVENT");
    }
    stay_running();
}
