#include "platform/registry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace bm::platform {
namespace {

struct StoredValue {
    std::uint32_t type = 0;
    std::string hex;
};

} // namespace
} // namespace bm::platform

template <> struct bm::json::Record<bm::platform::StoredValue> {
    static constexpr std::string_view name = "RegistryValue";
    static constexpr auto fields = std::tuple{required("type", &bm::platform::StoredValue::type),
                                              required("hex", &bm::platform::StoredValue::hex)};
};

namespace bm::platform {
namespace {

using StoredKey = std::map<std::string, StoredValue>;
using Store = std::map<std::string, StoredKey>;

constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kRegistryIoFailed = 1016;
// The store holds a few small values; a file far larger is no store of ours.
constexpr std::uint64_t kMaxStoreBytes = 4 << 20;
constexpr int kMaxKeptAside = 1000;
constexpr const char* kFileNotFoundText = "The system cannot find the file specified.";
constexpr const char* kInvalidDataText = "The data is invalid.";
constexpr const char* kRegistryIoText = "An I/O operation initiated by the registry failed unrecoverably.";

std::unexpected<RegistryError> not_found() { return std::unexpected(RegistryError{kFileNotFound, kFileNotFoundText}); }

std::unexpected<RegistryError> io_failed(const CoreError& e) {
    return std::unexpected(RegistryError{kRegistryIoFailed, fmt::format("{} ({})", kRegistryIoText, e.display())});
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

template <class Map> auto find_ignoring_case(Map& m, std::string_view name) {
    for (auto it = m.begin(); it != m.end(); ++it)
        if (equals_ignore_ascii_case(it->first, name)) return it;
    return m.end();
}

std::optional<std::filesystem::path> machine_store() {
    auto p = env("BM_MACHINE_REGISTRY");
    if (!p || p->empty()) return std::nullopt;
    return std::filesystem::path(*p);
}

// The store at `path`: nothing when there is no file, an error when it
// cannot be read or is not a store. Whatever sits at the name is only ever
// read as a bounded regular file: a pipe there would hold the login (and a
// writer holding the lock), a link to a device would be read without end.
std::expected<std::optional<Store>, RegistryError> load_store(const std::filesystem::path& path) {
    auto text = read_state_file(path, kMaxStoreBytes);
    if (!text)
        return std::unexpected(
            RegistryError{kInvalidData, fmt::format("{} ({})", kInvalidDataText, text.error().display())});
    if (!*text) return std::optional<Store>{};
    auto store = json::from_text<Store>(**text);
    if (!store) return std::unexpected(RegistryError{kInvalidData, kInvalidDataText});
    return std::optional<Store>(std::move(*store));
}

// A store that cannot be read is kept aside under the first free name of
// registry.json.bad, registry.json.bad.2, ...: each one may hold values
// somebody wants back. Writers hold the store lock, so the name found free
// stays free until the move.
std::expected<void, RegistryError> keep_aside(const std::filesystem::path& path) {
    const std::filesystem::path first = tmp_sibling(path, "json.bad");
    for (int n = 1; n <= kMaxKeptAside; ++n) {
        const std::filesystem::path aside =
            n == 1 ? first : std::filesystem::path(first.string() + "." + std::to_string(n));
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
        if (auto moved = rename_over(path, aside); !moved) return io_failed(moved.error());
        return {};
    }
    return std::unexpected(
        RegistryError{kRegistryIoFailed,
                      fmt::format("{} ({} unreadable stores are already kept aside)", kRegistryIoText, kMaxKeptAside)});
}

// Holds an exclusive lock on the store's lock file while alive: one writer
// at a time across threads (each opens its own descriptor) and processes,
// since every writer shares the temporary file and rewrites the whole store.
class StoreLock {
  public:
    static std::expected<StoreLock, RegistryError> take(const std::filesystem::path& lock_path) {
        if (int e = fs_fault(FsOp::Open, lock_path)) return io_failed(CoreError::io_errno(e));
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return io_failed(CoreError::io_errno(errno));
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return io_failed(CoreError::io_errno(e));
        }
        return StoreLock(fd);
    }
    StoreLock(StoreLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    StoreLock& operator=(StoreLock&&) = delete;
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_); // closing the last descriptor drops the lock
    }

  private:
    explicit StoreLock(int fd) : fd_(fd) {}
    int fd_;
};

void append_utf16le(char32_t cp, std::string& out) {
    auto unit = [&out](std::uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    if (cp < 0x10000) {
        unit(cp);
    } else {
        cp -= 0x10000;
        unit(0xD800 + (cp >> 10));
        unit(0xDC00 + (cp & 0x3FF));
    }
}

} // namespace

std::expected<std::filesystem::path, RegistryError> registry_user_store() {
    std::filesystem::path base;
    if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') {
        base = *x;
    } else if (auto home = env("HOME"); home && !home->empty()) {
        base = std::filesystem::path(*home) / ".config";
    } else {
        return std::unexpected(RegistryError{
            kRegistryIoFailed, fmt::format("{} (neither XDG_CONFIG_HOME nor HOME is set)", kRegistryIoText)});
    }
    return base / kAppIdentifier / "registry.json";
}

std::expected<RegistryValue, RegistryError> registry_read(RegistryHive hive, std::string_view key,
                                                          std::string_view name) {
    std::filesystem::path path;
    if (hive == RegistryHive::LocalMachine) {
        auto machine = machine_store();
        if (!machine) return not_found();
        path = *machine;
    } else {
        auto user = registry_user_store();
        if (!user) return std::unexpected(user.error());
        path = *user;
    }
    auto store = load_store(path);
    if (!store) return std::unexpected(store.error());
    if (!*store) return not_found();
    const auto k = find_ignoring_case(**store, key);
    if (k == (*store)->end()) return not_found();
    const auto v = find_ignoring_case(k->second, name);
    if (v == k->second.end()) return not_found();
    auto data = from_hex(v->second.hex);
    if (!data) return std::unexpected(RegistryError{kInvalidData, kInvalidDataText});
    return RegistryValue{static_cast<RegistryType>(v->second.type), std::move(*data)};
}

std::expected<void, RegistryError> registry_write(std::string_view key, std::string_view name,
                                                  const RegistryValue& value) {
    auto path = registry_user_store();
    if (!path) return std::unexpected(path.error());
    const std::filesystem::path dir = path->parent_path();
    ensure_private_dir(dir);
    auto lock = StoreLock::take(dir / "registry.lock");
    if (!lock) return std::unexpected(lock.error());

    auto loaded = load_store(*path);
    Store store;
    if (loaded && *loaded) {
        store = std::move(**loaded);
    } else if (!loaded) {
        // A store we cannot read is kept aside, never overwritten: its other
        // values stay for whoever looks, and writing goes on in a fresh one.
        if (auto kept = keep_aside(*path); !kept) return std::unexpected(kept.error());
    }
    auto k = find_ignoring_case(store, key);
    if (k == store.end()) k = store.emplace(std::string(key), StoredKey{}).first;
    auto v = find_ignoring_case(k->second, name);
    if (v == k->second.end()) v = k->second.emplace(std::string(name), StoredValue{}).first;
    v->second = StoredValue{static_cast<std::uint32_t>(value.type), to_hex(value.data)};

    if (auto ok = write_file_atomic(*path, tmp_sibling(*path), json::to_pretty(store)); !ok)
        return io_failed(ok.error());
    return {};
}

RegistryValue registry_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() * 2 + 2);
    for (std::size_t i = 0; i < utf8.size();) {
        if (auto cp = decode_utf8(utf8, i)) {
            append_utf16le(*cp, out);
        } else {
            append_utf16le(0xFFFD, out);
            ++i;
        }
    }
    append_utf16le(0, out);
    return RegistryValue{RegistryType::sz, std::move(out)};
}

std::string registry_text_utf8(std::string_view utf16le) {
    // The terminating NUL units go; an odd last byte is a broken unit.
    std::size_t even = utf16le.size() - utf16le.size() % 2;
    while (even >= 2 && utf16le[even - 2] == '\0' && utf16le[even - 1] == '\0')
        even -= 2;
    std::string out = utf16le_to_utf8(utf16le.substr(0, even));
    if (utf16le.size() % 2 != 0) append_utf8(0xFFFD, out);
    return out;
}

} // namespace bm::platform
