// The demo's game client: a Windows program the stand-in serves as the
// game's executable, run by the launcher under Wine like the real client.
// It holds no game: it writes its logs where the real client does
// (%LOCALAPPDATA%\MarrowgateGame\Saved\Logs), opens the patch handshake's
// events the launcher named in its environment, keeps running for a few
// seconds and ends with a chosen exit code before any patch reports, so the
// launcher explains an early exit and a problem report carries these logs.
//
//   -demo-seconds=N   how long it runs (default 4)
//   -demo-exit=N      its exit code (default 3)
//   -demo-ready       signal the patch-ready event first (a start that works)
// Other arguments (the ticket, the server) are the launcher's and only
// counted in the log; the ticket is never written.
#include <windows.h>

#include <cwchar>
#include <cwctype>
#include <string>

#include "platform/wine_agent/wide_text.hpp"

namespace {

using bm::windows::narrow;

std::wstring env_or_empty(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n == 0 || n >= 32768 ? std::wstring() : std::wstring(buf, n);
}

// Creates each missing folder of `path`.
void make_folders(const std::wstring& path) {
    for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
}

class Log {
  public:
    explicit Log(const std::wstring& path) {
        handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              0, nullptr);
    }
    ~Log() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void line(const std::string& text) {
        if (handle_ == INVALID_HANDLE_VALUE) return;
        SYSTEMTIME t;
        GetSystemTime(&t);
        char stamp[40];
        wsprintfA(stamp, "[%04u.%02u.%02u-%02u.%02u.%02u:%03u] ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond, t.wMilliseconds);
        const std::string out = stamp + text + "\r\n";
        DWORD written = 0;
        WriteFile(handle_, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
        FlushFileBuffers(handle_);
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

bool starts_with(const std::wstring& s, const wchar_t* prefix) { return s.rfind(prefix, 0) == 0; }

unsigned parse_unsigned(const std::wstring& text, unsigned fallback) {
    if (text.empty()) return fallback;
    unsigned value = 0;
    for (wchar_t c : text) {
        if (!std::iswdigit(c) || value > 100000000u) return fallback;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    return value;
}

// Opens the event the launcher named in `variable`; signals it when asked.
std::string touch_event(const wchar_t* variable, bool signal) {
    const std::wstring name = env_or_empty(variable);
    if (name.empty()) return narrow(variable) + " is not set: started without the launcher";
    const HANDLE ev = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
    if (ev == nullptr) return "cannot open " + narrow(name) + " (error " + std::to_string(GetLastError()) + ")";
    const bool set = signal && SetEvent(ev);
    CloseHandle(ev);
    return (set ? "signalled " : "opened ") + narrow(name);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned seconds = 4;
    unsigned exit_code = 3;
    bool ready = false;
    int launcher_args = 0;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (starts_with(a, L"-demo-seconds=")) {
            seconds = parse_unsigned(a.substr(14), seconds);
        } else if (starts_with(a, L"-demo-exit=")) {
            exit_code = parse_unsigned(a.substr(11), exit_code);
        } else if (a == L"-demo-ready") {
            ready = true;
        } else {
            ++launcher_args;
        }
    }

    const std::wstring local = env_or_empty(L"LOCALAPPDATA");
    if (local.empty()) return 2;
    const std::wstring logs = local + L"\\MarrowgateGame\\Saved\\Logs";
    make_folders(logs);
    Log game(logs + L"\\QuillaneClient.log");
    Log patch(logs + L"\\cl_client.log");

    game.line("Calderine demo client started (process " + std::to_string(GetCurrentProcessId()) + ", " +
              std::to_string(launcher_args) + " launcher arguments)");
    game.line("this client holds no game: it ends after " + std::to_string(seconds) + " s with exit code " +
              std::to_string(exit_code));
    patch.line("fixes: demo patch component");
    patch.line("fixes: " + touch_event(L"CL_CLIENT_FIXES_FAILED_EVENT", false));
    patch.line("fixes: " + touch_event(L"CL_CLIENT_FIXES_READY_EVENT", ready));
    patch.line(ready ? "fixes: reported ready" : "fixes: not reporting: the demo ends before the patch would load");

    for (unsigned s = 0; s < seconds; ++s) {
        game.line("running (" + std::to_string(s + 1) + " s)");
        Sleep(1000);
    }
    game.line("exiting with code " + std::to_string(exit_code));
    return static_cast<int>(exit_code);
}
