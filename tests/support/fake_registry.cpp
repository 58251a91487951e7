/*
 * Turns fake registry values into a JSON store keyed by key, then by value name. Each entry holds
 * the numeric type and the raw bytes as lower-case hex, and write_text writes the result.
 */
#include "support/fake_registry.hpp"

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace bm::test {

std::filesystem::path write_registry_store(const std::filesystem::path& p,
                                           const std::vector<FakeRegistryValue>& values) {
    static constexpr char digits[] = "0123456789abcdef";
    nlohmann::json store = nlohmann::json::object();
    for (const auto& v : values) {
        std::string hex;
        // Each byte becomes two digits, high nibble first, so 0xA5 gives "a5".
        for (const unsigned char c : v.value.data) {
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        // A repeated key and name pair overwrites the earlier entry.
        store[v.key][v.name] = {{"type", static_cast<std::uint32_t>(v.value.type)}, {"hex", hex}};
    }
    return write_text(p, store.dump());
}

} // namespace bm::test
