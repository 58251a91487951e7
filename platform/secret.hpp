#pragma once
// One entry of the desktop's secret store.
//
// Windows notion          -> here
// Credential Manager      -> the Secret Service (libsecret) when one answers
//                            on the session bus; callers fall back to memory
//                            otherwise. Never a plaintext file.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace bm::platform {

// A failure of the secret store, as its own description.
using SecretStatus = std::expected<void, std::string>;

// How long one call may wait for the store. A desktop without a default
// keyring answers a write with a "choose a password" window and waits for a
// person; a login must never wait on that.
inline constexpr std::chrono::milliseconds kSecretCallBound{5000};

class SecretEntry {
  public:
    // Connects to the secret store; fails when none answers within `bound`,
    // which every later call of the entry keeps as well. A call that runs out
    // of time is cancelled (a prompt it opened is dismissed) and fails.
    static std::expected<SecretEntry, std::string> open(std::string service, std::string account,
                                                        std::chrono::milliseconds bound = kSecretCallBound);

    // The stored secret; none when there is no entry or it is not valid UTF-8.
    std::expected<std::optional<std::string>, std::string> read() const;
    // Creates or replaces the entry.
    SecretStatus write(std::string_view secret) const;
    // Removes the entry; a missing entry is success.
    SecretStatus remove() const;

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

  private:
    SecretEntry(std::string service, std::string account, std::chrono::milliseconds bound)
        : service_(std::move(service)), account_(std::move(account)), bound_(bound) {}
    std::string service_;
    std::string account_;
    std::chrono::milliseconds bound_;
};

} // namespace bm::platform
