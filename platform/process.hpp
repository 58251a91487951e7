#pragma once
// Child processes started with an argument vector, an environment overlay and
// a working folder; never through a shell.
//
// Windows notion                      -> here
// CreateProcessW with env and folder  -> posix_spawn with an explicit environment
// GetExitCodeProcess                  -> waitpid; a fatal signal becomes the
//                                        NTSTATUS the game's crash would give
// TerminateProcess                    -> SIGKILL to the child's process group
// a Windows executable (PE, "MZ")     -> started by our launch agent under
//                                        `wine` in the program's prefix: a real
//                                        CreateProcessW, GetExitCodeProcess
//                                        and TerminateProcess there

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace bm::platform {

namespace detail {
class WineAgent;
}
class WineBoots;

struct SpawnSpec {
    std::filesystem::path program;
    std::vector<std::string> args;                  // without the program itself
    std::map<std::string, std::string> env_overlay; // set on top of our own environment
    std::filesystem::path cwd;                      // empty: inherit ours
    // In a session of its own, so it outlives us and our terminal (an
    // installer that replaces the running launcher).
    bool new_session = false;
    // The run's boots, which make a Windows program's missing prefix one at
    // a time and remember a failure; none: a boot of this start alone.
    WineBoots* wine_boots = nullptr;
};

// A started child. Move-only; dropping a handle never ends the child (a
// child still running is reaped in the background once it ends).
class Process {
  public:
    Process() = default;
    explicit Process(int pid) : pid_(pid) {}
    // A Windows program run by the launch agent; `pid` is its Windows id.
    Process(std::shared_ptr<detail::WineAgent> agent, int pid);
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // The process id; for a Windows program under Wine, the one Windows
    // gives it (what the game itself and its logs know).
    int pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }

    // The exit code once the child has ended, none while it runs; an error
    // when the state cannot be asked.
    Result<std::optional<std::uint32_t>> try_wait();
    // Blocks until the child ends and returns its exit code.
    Result<std::uint32_t> wait();
    // The exit code seen by an earlier try_wait or wait.
    std::optional<std::uint32_t> exit_code() const { return code_; }
    // Ends the child (and anything it started in its group) at once.
    Status kill();
    // Gives up the handle without ending the child.
    void release();

  private:
    int pid_ = -1;
    std::optional<std::uint32_t> code_;
    std::shared_ptr<detail::WineAgent> agent_;
};

// Starts the program. A start failure carries the system's error text. A
// Windows program needs `wine` on PATH and the launch agent next to our own
// executable; it runs in the game's Wine prefix (windows_dirs.hpp: the
// overlay's WINEPREFIX, else the game's), made first when needed; events this process created (named_event.hpp) whose
// names are values of the environment overlay exist in its prefix as well.
Result<Process> spawn_process(const SpawnSpec& spec);

// The read end of a child's standard output. Move-only; closes on
// destruction, so whoever owns it last (a reader thread) closes it.
class OutputPipe {
  public:
    OutputPipe() = default;
    explicit OutputPipe(int fd) : fd_(fd) {}
    OutputPipe(OutputPipe&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OutputPipe& operator=(OutputPipe&& o) noexcept;
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;
    ~OutputPipe();

    bool is_open() const { return fd_ >= 0; }
    // Up to `cap` bytes, waiting for them; 0 once every writer has closed it.
    Result<std::size_t> read(char* dest, std::size_t cap);

  private:
    int fd_ = -1;
};

struct PipedProcess {
    Process process;
    OutputPipe output;
};

// Starts a native program (an absolute path, never looked up) with its
// standard output to a pipe and its input and error output to the null
// device. A Windows console window has no counterpart: nothing is shown.
Result<PipedProcess> spawn_with_output_pipe(const SpawnSpec& spec);

// PowerShell at one of the places it installs to (an absolute path; PATH is
// not searched, so nothing put there earlier is run).
std::optional<std::filesystem::path> find_powershell();

// Runs the program to its end and returns its exit code.
Result<std::uint32_t> run_and_wait(const SpawnSpec& spec);

// A file that begins with the DOS header "MZ".
bool is_pe_file(const std::filesystem::path& p);
// An executable file `name` in a folder of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name);
// `wine` on PATH, when installed.
std::optional<std::filesystem::path> find_wine();
// Where the launch agent for Windows programs is: next to our executable.
std::filesystem::path wine_agent_path();

// waitpid status -> the exit code a Windows process would report.
std::uint32_t exit_code_from_wait_status(int status);

} // namespace bm::platform
