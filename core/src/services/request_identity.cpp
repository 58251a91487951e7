/*
 * Builds the identity sent with each API request for this run. It holds an instance id hashed from
 * the process id and the start time, a version that can be set only once, and game headers that
 * are copied under a lock of their own.
 */
#include "services/request_identity.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/clock.hpp"
#include "platform/process_id.hpp"

namespace bm {

std::string make_instance_id(std::uint64_t pid, std::uint64_t unix_nanos) {
    const std::string text = fmt::format("{}-{}", pid, unix_nanos);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    // Only the first four digest bytes are kept: pid 42 with nanos 7 hashes the text "42-7" into
    // eight hex digits.
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", md[0], md[1], md[2], md[3]);
}

RequestIdentity::RequestIdentity()
    : instance_(make_instance_id(platform::current_process_id(), platform::unix_nanos())) {}

void RequestIdentity::set_launcher_version(std::string version) {
    std::lock_guard lock(version_mutex_);
    // Later calls are ignored, so the first recorded version stays for the run.
    if (!version_) version_ = std::move(version);
}

ClientIdentity RequestIdentity::client() const {
    ClientIdentity id;
    {
        std::lock_guard lock(version_mutex_);
        id.version = version_.value_or("unknown");
    }
    id.instance = instance_;
    return id;
}

std::string RequestIdentity::user_agent() const {
    const auto id = client();
    return fmt::format("BrightMere-Launcher/{} (instance {})", id.version, id.instance);
}

void RequestIdentity::set_game_release(std::optional<std::string_view> release) {
    std::optional<std::string> value;
    if (release) {
        std::string kept;
        for (char c : *release) {
            // The limit counts only kept characters, so dropped ones do not use it up; "v1.2
            // beta!" becomes "v1.2beta".
            if (kept.size() == 40) break;
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '_' || c == '-';
            if (ok) kept += c;
        }
        // When nothing is kept, value stays empty, and that removes the header.
        if (!kept.empty()) value = std::move(kept);
    }
    std::lock_guard lock(game_mutex_);
    game_.release = std::move(value);
}

void RequestIdentity::set_game_sync(std::string_view state) {
    // Copied before the lock so the allocation happens outside it; the state is stored exactly as
    // given.
    std::string value(state);
    std::lock_guard lock(game_mutex_);
    game_.sync = std::move(value);
}

GameHeaders RequestIdentity::game() const {
    std::lock_guard lock(game_mutex_);
    return game_;
}

} // namespace bm
