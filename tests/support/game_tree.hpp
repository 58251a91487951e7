#pragma once
// Fixtures of the game-folder tests: fake installations, fault plans for
// file operations, and a fake game process.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/fs.hpp"
#include "support/fs_faults.hpp"

namespace bm::test {

// Writes the game executable (and nothing else) below `dir`.
void make_game(const std::filesystem::path& dir);
// A finished installation the launcher made: the game, a 3 MiB pak, a DLL
// and the launcher's marker.
void make_managed_install(const std::filesystem::path& dir);
// The finished copy of the installation at `from` (made by
// make_managed_install), as the copy engine marks it.
void make_finished_copy(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes a file of `size` bytes whose content depends on `seed`.
void write_bytes(const std::filesystem::path& p, std::size_t size, unsigned seed);
// Lower-case hex SHA-256 of a file's bytes.
std::string sha256_of(const std::filesystem::path& p);
// Path -> digest of every regular file below `dir`, '/'-joined relative paths.
std::string tree_digest(const std::filesystem::path& dir);

// Fails the k-th (1-based) operation `op` on a path containing `needle`
// with `err`, and every later one too when `sticky`. Installed on
// construction, removed on destruction.
class FaultPlan {
  public:
    FaultPlan(platform::FsOp op, std::string needle, int k, int err, bool sticky = false);
    int hits() const { return seen_.load(); }

  private:
    platform::FsOp op_;
    std::string needle_;
    int k_;
    int err_;
    bool sticky_;
    std::atomic<int> seen_{0};
    FsFaults faults_; // last: it ends before what its hook reads
};

// A real process whose executable is named `exe_name` (a copy of sleep),
// ended when destroyed.
class FakeProcess {
  public:
    FakeProcess(const std::filesystem::path& dir, const std::string& exe_name);
    ~FakeProcess();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// A second filesystem for moves that cannot rename: a fresh folder on the
// memory-backed /dev/shm, removed with everything in it when destroyed;
// `path` is empty when none could be made.
class ShmDir {
  public:
    ShmDir();
    ~ShmDir();
    ShmDir(const ShmDir&) = delete;
    ShmDir& operator=(const ShmDir&) = delete;
    std::filesystem::path path;
};

} // namespace bm::test
