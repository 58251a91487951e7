#pragma once
// A per-test folder under the system temp folder, removed with the test.

#include <filesystem>
#include <string>
#include <string_view>

namespace bm::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

    // Writes a file (creating parent folders) and returns its path.
    std::filesystem::path write(std::string_view rel, std::string_view bytes) const;

  private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& p);
// Writes a file anywhere (creating parent folders) and returns its path.
std::filesystem::path write_text(const std::filesystem::path& p, std::string_view bytes);

} // namespace bm::test
