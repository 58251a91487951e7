#pragma once
// Typed values under a key path, as the Windows registry keeps them, with
// Windows error codes.
//
// Windows notion            -> here
// HKEY_CURRENT_USER         -> a file store `registry.json` in
//                              $XDG_CONFIG_HOME/cn.brightmere.launcher (else
//                              $HOME/.config/...), outside the data folder so
//                              a copy kept here survives losing that folder
// HKEY_LOCAL_MACHINE        -> no machine registry: a read-only store of the
//                              same format at $BM_MACHINE_REGISTRY when set,
//                              else every value is missing
//
// Store format: a JSON object of keys, each an object of values, each
// {"type": <Windows type number>, "hex": "<data bytes>"}. Key and value names
// match ignoring ASCII case, as Windows matches them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace bm::platform {

enum class RegistryHive { CurrentUser, LocalMachine };

// Windows value types, numbered as Windows numbers them.
enum class RegistryType : std::uint32_t {
    sz = 1,
    expand_sz = 2,
    binary = 3,
    dword = 4,
    dword_big_endian = 5,
    multi_sz = 7,
    qword = 11
};

struct RegistryValue {
    RegistryType type = RegistryType::sz;
    std::string data; // raw bytes as Windows stores them: texts UTF-16LE with their NULs
};

// A failure carries the Windows error code (2 ERROR_FILE_NOT_FOUND for a
// missing key or value, 5 ERROR_ACCESS_DENIED, 13 ERROR_INVALID_DATA for an
// unreadable store, 1016 ERROR_REGISTRY_IO_FAILED when the store cannot be
// written) and the system's description text.
struct RegistryError {
    std::uint32_t code = 0;
    std::string text;
};

std::expected<RegistryValue, RegistryError> registry_read(RegistryHive hive, std::string_view key,
                                                          std::string_view name);

// CurrentUser only (the machine hive is read-only here). Creates the key when
// missing; concurrent writers (threads or processes) are serialised.
std::expected<void, RegistryError> registry_write(std::string_view key, std::string_view name,
                                                  const RegistryValue& value);

// UTF-8 text as a REG_SZ value: UTF-16LE with a terminating NUL (invalid
// UTF-8 becomes U+FFFD).
RegistryValue registry_text(std::string_view utf8);
// The text of REG_SZ/REG_EXPAND_SZ/REG_MULTI_SZ bytes as UTF-8: invalid
// sequences (lone surrogates, an odd last byte) become U+FFFD and trailing
// NULs are dropped.
std::string registry_text_utf8(std::string_view utf16le);

// The file behind CurrentUser, when it can be placed (tests look at it).
std::expected<std::filesystem::path, RegistryError> registry_user_store();

} // namespace bm::platform
