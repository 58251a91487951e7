#pragma once
// The project's minisign public key this build was configured with
// (BM_UPDATER_PUBKEY), empty when none. It lives in one generated file, so a
// build that changes the key recompiles only that file.

#include <string_view>

namespace bm::app {

std::string_view built_updater_pubkey();

} // namespace bm::app
