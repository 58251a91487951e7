/*
 * TempDir makes a unique folder with mkdtemp under the system temp folder and removes it whole,
 * errors ignored, when destroyed. write and write_text create parent folders and overwrite the
 * file in binary mode; read_text returns a whole file.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace bm::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bm-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the created folder.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view bytes) const {
    return write_text(path_ / rel, bytes);
}

std::filesystem::path write_text(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace bm::test
