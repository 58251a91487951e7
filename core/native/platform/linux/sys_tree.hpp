#pragma once
// How the Linux source reads the system's files: below a root folder ("/" in
// production, a fake sysroot in tests), with the tests' open faults, every
// failure as the Windows error code the collectors' reasons print.

#include "platform/source.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace bm::fp::sys {

std::uint32_t windows_error(int e);

// An open descriptor, closed with its owner.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool exists(const std::string& path);
// "dir/name" followed by `below` ("/file" or empty).
std::string child_path(const std::string& dir, const std::string& name, const char* below = "");
bool starts_with(const std::string& s, const char* prefix);
// The last part of a link's target; empty when it is no link.
std::string link_basename(const std::string& path);
// Empty when the path does not resolve.
std::string real_path(const std::string& path);

struct Listing {
    std::uint32_t error = 0;
    std::vector<std::string> names; // natural order, without "." and ".."
};
// At most 4096 names.
Listing list_dir(const std::string& path);

class SysTree {
  public:
    SysTree(std::string root, OpenFault fault);

    // The path below the root.
    std::string at(const std::string& path) const { return root_ + path; }
    // The root itself, "/" in production.
    std::string root() const { return root_.empty() ? "/" : root_; }
    // The errno value the tests fail this open with; 0 lets it open.
    int fault(const std::string& path) const { return fault_ ? fault_(path) : 0; }

    // Reads at most `max` bytes of a file.
    RawRead read_bytes(const std::string& path, std::size_t max) const;
    // A one-line sysfs value without its trailing white space.
    std::optional<std::string> read_text(const std::string& path, std::size_t max = 4096) const;
    std::string text_or_empty(const std::string& path) const { return read_text(path).value_or(std::string()); }
    std::optional<std::uint64_t> read_number(const std::string& path, int base = 10) const;
    // One value of a udev database record ("E:KEY=VALUE" lines).
    std::string udev_property(const std::string& record_path, const std::string& key) const;

  private:
    std::string root_; // empty for "/"
    OpenFault fault_;
};

} // namespace bm::fp::sys
