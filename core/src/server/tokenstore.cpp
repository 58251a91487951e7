/*
 * Keeps the session token behind one interface: either a secret-store entry with a copy for this
 * run beside it, or memory alone. open_token_store chooses between them by whether the entry
 * opens. The migration clears the token and checks it is gone before it writes its marker, so a
 * clear that did not finish is tried again on the next start.
 */
#include "server/tokenstore.hpp"

#include "platform/file.hpp"
#include "platform/fs.hpp"

namespace bm {

std::optional<std::string> CredentialTokenStore::get() {
    {
        std::lock_guard lock(mutex_);
        // The run's copy is returned before the secret store is read, so a token the keyring
        // refused to save is still found for this run.
        if (run_token_) return run_token_;
    }
    // Read after the lock is released, so the entry read never holds the mutex.
    auto v = entry_.read();
    if (!v) return std::nullopt;
    return std::move(*v);
}

TextStatus CredentialTokenStore::set(std::string_view token) {
    {
        std::string copy(token);
        std::lock_guard lock(mutex_);
        run_token_ = std::move(copy);
    }
    // The run's copy is already replaced when this save fails, so get still returns the new token
    // for the rest of the run.
    return entry_.write(token);
}

TextStatus CredentialTokenStore::clear() {
    {
        std::lock_guard lock(mutex_);
        run_token_.reset();
    }
    return entry_.remove();
}

std::optional<std::string> MemoryTokenStore::get() {
    std::lock_guard lock(mutex_);
    return token_;
}

TextStatus MemoryTokenStore::set(std::string_view token) {
    std::string copy(token);
    std::lock_guard lock(mutex_);
    token_ = std::move(copy);
    return {};
}

TextStatus MemoryTokenStore::clear() {
    std::optional<std::string> old;
    {
        std::lock_guard lock(mutex_);
        // The token leaves the member under the lock and is destroyed with old only after the lock
        // is released.
        old.swap(token_);
    }
    return {};
}

std::expected<platform::SecretEntry, std::string> open_session_token_entry() {
    return platform::SecretEntry::open(kTokenService, kTokenAccount);
}

std::shared_ptr<TokenStore> open_token_store() {
    auto entry = open_session_token_entry();
    if (entry) return std::make_shared<CredentialTokenStore>(std::move(*entry));
    return std::make_shared<MemoryTokenStore>();
}

bool MarkerFile::exists() const { return platform::file_attrs(path).has_value(); }

TextStatus MarkerFile::write() const {
    if (path.has_parent_path()) {
        // The system's message alone: the path names the player's account.
        if (auto made = platform::make_dirs(path.parent_path()); !made)
            return std::unexpected(made.error().system_message());
    }
    auto tmp = path;
    tmp += ".tmp";
    // Written through a temporary sibling: a marker at d/kook-only-v1 is first written as
    // d/kook-only-v1.tmp.
    if (auto w = platform::write_file_atomic(path, tmp, "1\n"); !w) return std::unexpected(w.error().text);
    return {};
}

void run_guarded(std::string_view step, const std::function<TextStatus()>& action, std::vector<std::string>& warnings) {
    try {
        if (auto r = action(); !r) warnings.push_back(std::string(step) + ": " + r.error());
    } catch (...) {
        warnings.push_back(std::string(step) + ": panicked");
    }
}

std::vector<std::string> kook_only_migration(TokenStore& store, const MarkerFile& marker) {
    std::vector<std::string> warnings;
    // An existing marker means the migration already finished; the empty list lets the stored
    // token be used.
    if (marker.exists()) return warnings;
    run_guarded(
        "clear token", [&] { return store.clear(); }, warnings);
    if (store.get()) {
        warnings.emplace_back("token still present after clear");
        return warnings;
    }
    // A failed clear leaves the marker unwritten, so the next start runs the migration again.
    if (!warnings.empty()) return warnings;
    if (auto w = marker.write(); !w) warnings.push_back("write marker: " + w.error());
    return warnings;
}

} // namespace bm
