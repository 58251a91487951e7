#pragma once
// Registry stores planted by tests: the machine hive the launcher reads
// through $BM_MACHINE_REGISTRY, or a user store with values of any type or
// bytes (a REG_DWORD where text is expected, broken UTF-16).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.hpp"

namespace bm::test {

struct FakeRegistryValue {
    std::string key;
    std::string name;
    platform::RegistryValue value;
};

// Writes a store holding `values` at `p` (creating parent folders).
std::filesystem::path write_registry_store(const std::filesystem::path& p,
                                           const std::vector<FakeRegistryValue>& values);

} // namespace bm::test
