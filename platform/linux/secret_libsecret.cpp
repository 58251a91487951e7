#include "platform/secret.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace bm::platform {

namespace {

// Items carry the service and account as attributes, the way other
// credential libraries on this platform name them, so a user can find the
// entry in a keyring manager.
const SecretSchema* schema() {
    static const SecretSchema s = {"cn.brightmere.launcher.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

std::string take_error(GError* err, const char* fallback) {
    std::string text = err && err->message ? err->message : fallback;
    if (err) g_error_free(err);
    return text;
}

// One store call with a cancellable that a watchdog fires once the bound has
// passed: libsecret's blocking calls then return (dismissing any prompt they
// opened) instead of waiting for a person or a service that never answers.
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds bound) : bound_(bound), cancel_(g_cancellable_new()) {
        watchdog_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!done_.wait_for(lock, bound_, [this] { return finished_; })) {
                expired_ = true;
                g_cancellable_cancel(cancel_);
            }
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        watchdog_.join();
        g_object_unref(cancel_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancel_; }

    // The call's error text; a call cut short says so in its own words.
    std::string error(GError* err, const char* fallback) {
        bool expired = false;
        {
            std::lock_guard lock(mutex_);
            expired = expired_;
        }
        if (expired && (err == nullptr || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
            if (err) g_error_free(err);
            return fmt::format("secret service did not answer within {} ms", bound_.count());
        }
        return take_error(err, fallback);
    }

  private:
    std::chrono::milliseconds bound_;
    GCancellable* cancel_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool expired_ = false;
    std::thread watchdog_;
};

} // namespace

std::expected<SecretEntry, std::string> SecretEntry::open(std::string service, std::string account,
                                                          std::chrono::milliseconds bound) {
    Deadline deadline(bound);
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &err);
    if (svc == nullptr) return std::unexpected(deadline.error(err, "secret service unavailable"));
    g_object_unref(svc); // libsecret keeps the shared connection for later calls
    return SecretEntry(std::move(service), std::move(account), bound);
}

std::expected<std::optional<std::string>, std::string> SecretEntry::read() const {
    Deadline deadline(bound_);
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), deadline.cancellable(), &err, "service",
                                                            service_.c_str(), "account", account_.c_str(), nullptr);
    if (err != nullptr || (value == nullptr && g_cancellable_is_cancelled(deadline.cancellable())))
        return std::unexpected(deadline.error(err, "lookup failed"));
    if (value == nullptr) return std::optional<std::string>{};
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::optional<std::string> out;
    if (bytes != nullptr && g_utf8_validate_len(bytes, len, nullptr)) out.emplace(bytes, len);
    secret_value_unref(value);
    return out;
}

SecretStatus SecretEntry::write(std::string_view secret) const {
    const std::string label = account_ + "." + service_;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    Deadline deadline(bound_);
    GError* err = nullptr;
    const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                          deadline.cancellable(), &err, "service", service_.c_str(),
                                                          "account", account_.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) return std::unexpected(deadline.error(err, "store failed"));
    return {};
}

SecretStatus SecretEntry::remove() const {
    Deadline deadline(bound_);
    GError* err = nullptr;
    // FALSE without an error means nothing matched: already gone.
    secret_password_clear_sync(schema(), deadline.cancellable(), &err, "service", service_.c_str(), "account",
                               account_.c_str(), nullptr);
    if (err != nullptr || g_cancellable_is_cancelled(deadline.cancellable()))
        return std::unexpected(deadline.error(err, "clear failed"));
    return {};
}

} // namespace bm::platform
