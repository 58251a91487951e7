#pragma once
// The session-token store: the desktop's secret store when one answers at
// start-up, else memory for the run. The token is never written to a file
// or to the log. Every call to the secret store is bounded in time, so no
// login waits on a keyring.
//
// Also the one-time migration that removes a token kept by earlier versions
// and marks itself done with `kook-only-v1` in the data folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret.hpp"

namespace bm {

// A failure of the store, as the store's own description.
using TextStatus = std::expected<void, std::string>;

inline constexpr const char* kTokenService = "Brightmere";
inline constexpr const char* kTokenAccount = "session-token";
inline constexpr const char* kMigrationMarker = "kook-only-v1";

// Shared by reference among every thread of the launcher; both
// implementations may be called from several threads at once.
class TokenStore {
  public:
    virtual ~TokenStore() = default;
    // The stored token; none on any failure.
    virtual std::optional<std::string> get() = 0;
    // Stores the token, replacing any earlier one.
    virtual TextStatus set(std::string_view token) = 0;
    // Removes the token; nothing stored counts as success.
    virtual TextStatus clear() = 0;
    // Whether a token it keeps is still there at the next start.
    virtual bool lasts_beyond_the_run() const { return true; }
};

// The secret store, with this run's token in memory beside it: a login whose
// token the keyring refuses (locked, prompting, gone) still signs the player
// in for the run; only the next start does not remember it.
class CredentialTokenStore final : public TokenStore {
  public:
    explicit CredentialTokenStore(platform::SecretEntry entry) : entry_(std::move(entry)) {}
    std::optional<std::string> get() override;
    // Keeps the token for the run, then saves it; an error means only the
    // saving failed.
    TextStatus set(std::string_view token) override;
    TextStatus clear() override;

  private:
    platform::SecretEntry entry_;
    std::mutex mutex_;
    std::optional<std::string> run_token_;
};

// The token for this run only, standing in for a secret store that could not
// be opened. None of its operations fails.
class MemoryTokenStore final : public TokenStore {
  public:
    std::optional<std::string> get() override;
    TextStatus set(std::string_view token) override;
    TextStatus clear() override;
    bool lasts_beyond_the_run() const override { return false; }

  private:
    std::mutex mutex_;
    std::optional<std::string> token_;
};

// The credential entry (service "Brightmere", account "session-token").
std::expected<platform::SecretEntry, std::string> open_session_token_entry();

// The store of the run: the credential entry, or a new memory store when the
// entry cannot be opened (a login then tells the player it is not kept).
std::shared_ptr<TokenStore> open_token_store();

struct MarkerFile {
    std::filesystem::path path;

    // True when anything at the path (a folder too) has readable metadata.
    bool exists() const;
    // Creates missing parent folders, then writes "1\n".
    TextStatus write() const;
};

// Runs one migration step; a failure, or an exception escaping the step,
// becomes a warning "step: text" / "step: panicked".
void run_guarded(std::string_view step, const std::function<TextStatus()>& action, std::vector<std::string>& warnings);

// Clears a token kept by earlier versions once, then writes the marker.
// Returns the warnings; an empty list means the stored token may be used.
std::vector<std::string> kook_only_migration(TokenStore& store, const MarkerFile& marker);

} // namespace bm
