/*
 * Builds fake installations from pseudo-random files, hashes files and whole trees with OpenSSL's
 * SHA-256, and wraps fault injection and processes for the game-folder tests. FaultPlan installs
 * an FsFaults hook that counts file operations of one kind on matching paths and fails the chosen
 * ones. FakeProcess runs a renamed copy of sleep and kills and reaps it on destruction. ShmDir
 * makes a folder under /dev/shm and removes it on destruction.
 */
#include "support/game_tree.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bm::test {

namespace fs = std::filesystem;

void make_game(const fs::path& dir) {
    // 64 bytes from seed 7, so every call writes the same executable bytes.
    write_bytes(dir / "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe", 64, 7);
}

void make_managed_install(const fs::path& dir) {
    make_game(dir);
    // 3 << 20 is 3 MiB.
    write_bytes(dir / "MarrowgateGame/Content/Paks/a.pak", 3 << 20, 1);
    write_bytes(dir / "Engine/b.dll", 5000, 2);
    // write_bytes has already created the folder, so the marker can be opened directly.
    std::ofstream(dir / ".quillane-managed") << "{\"completed_at\":7,\"launcher_version\":\"0.1.0\"}";
}

void make_finished_copy(const fs::path& from, const fs::path& to) {
    make_managed_install(to);
    // Overwrites the marker that make_managed_install wrote with one that also names the source
    // folder.
    std::ofstream(to / ".quillane-managed")
        << nlohmann::json{{"source", from.string()}, {"completed_at", 7}, {"launcher_version", "0.1.0"}}.dump();
}

void write_bytes(const fs::path& p, std::size_t size, unsigned seed) {
    fs::create_directories(p.parent_path());
    std::string data(size, '\0');
    // A xorshift generator, so the same seed always gives the same bytes. For seed 0 the +1 gives
    // state 1 rather than 0, from which the shifts would produce only zero bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte is the low byte of the state after one step.
        c = static_cast<char>(x);
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string sha256_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    // The last short read still adds its gcount bytes. An empty file adds nothing and yields the
    // digest of no bytes.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // SHA-256 gives 32 bytes, so len is 32 and the text has 64 digits.
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

std::string tree_digest(const fs::path& dir) {
    std::map<std::string, std::string> files;
    // is_regular_file follows links, so the is_symlink check is what keeps links out. The map
    // sorts paths so the output order is stable.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink())
            files[fs::relative(it->path(), dir).generic_string()] = sha256_of(it->path());
    std::string out;
    // One line per file: the relative path, a space, the hex digest.
    for (const auto& [k, v] : files)
        out += k + " " + v + "\n";
    return out;
}

namespace {
std::mutex g_plan_mutex;
}

FaultPlan::FaultPlan(platform::FsOp op, std::string needle, int k, int err, bool sticky)
    : op_(op), needle_(std::move(needle)), k_(k), err_(err), sticky_(sticky) {
    // Only operations of kind op_ on paths containing needle_ are counted, and seen_ is atomic
    // because the hook may run on any thread. With k=2, the 2nd match fails and the 3rd passes.
    // With sticky set, the 2nd and every later match fail.
    faults_.set([this](platform::FsOp op, const fs::path& p) -> int {
        if (op != op_ || p.native().find(needle_) == std::string::npos) return 0;
        const int n = ++seen_;
        return (n == k_ || (sticky_ && n > k_)) ? err_ : 0;
    });
}

FakeProcess::FakeProcess(const fs::path& dir, const std::string& exe_name) {
    fs::create_directories(dir);
    const fs::path exe = dir / exe_name;
    // A copy of sleep gives the process an executable path with the chosen name.
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    // Replaces the mode with read, write and execute for the owner only.
    fs::permissions(exe, fs::perms::owner_all);
    std::string a0 = exe.string(), a1 = "60";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    // argv[0] is the full path of the copy, and 60 keeps it running for a minute.
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn failed");
}

FakeProcess::~FakeProcess() {
    // SIGKILL and then waitpid, so the child is reaped and no zombie is left behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

ShmDir::ShmDir() {
    std::string tmpl = "/dev/shm/bm-move-XXXXXX";
    // mkdtemp fills in the XXXXXX in place. On failure, path stays empty.
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
}

ShmDir::~ShmDir() {
    std::error_code ec;
    // Removes the folder only when one was made. The error code keeps a failed removal from
    // throwing.
    if (!path.empty()) fs::remove_all(path, ec);
}

} // namespace bm::test
