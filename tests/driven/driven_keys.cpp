// The updater key of the test executable: the key the road's stand-in made
// for its run, handed over in BM_TEST_UPDATER_PUBKEY, in place of the build's
// own (this definition is linked before the library's generated one, which is
// then never used). Only brightmere_driven contains it.
#include <cstdlib>

#include "build_keys.hpp"

namespace bm::app {

std::string_view built_updater_pubkey() {
    const char* key = std::getenv("BM_TEST_UPDATER_PUBKEY");
    return key != nullptr ? std::string_view(key) : std::string_view();
}

} // namespace bm::app
