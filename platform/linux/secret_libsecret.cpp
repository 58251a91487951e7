#include "platform/secret.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// One store call, bounded. It runs on a thread of its own with a
// cancellable that fires once the bound has passed: libsecret's blocking
// calls then return, dismissing any prompt they opened. A call that still
// does not return (libsecret has been seen to lose a cancelled prompt's
// answer and wait for ever) is left behind on its thread, which owns
// everything it touches, and the caller goes on with a time-out.
template <class T> struct BoundedCall {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<T, std::string>> result;
    GCancellable* cancel = g_cancellable_new();
    ~BoundedCall() { g_object_unref(cancel); }
};

constexpr std::chrono::milliseconds kAbandonAfterCancel{2000};

template <class T>
std::expected<T, std::string> bounded(std::chrono::milliseconds bound,
                                      std::function<std::expected<T, std::string>(GCancellable*)> call) {
    auto shared = std::make_shared<BoundedCall<T>>();
    const auto timed_out = [bound] {
        return std::unexpected(fmt::format("secret service did not answer within {} ms", bound.count()));
    };
    std::thread worker;
    try {
        worker = std::thread([shared, call = std::move(call)] {
            auto r = call(shared->cancel);
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(r);
            shared->done.notify_all();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot start the secret store call: ") + e.what());
    }
    std::unique_lock lock(shared->mutex);
    const auto finished = [&] { return shared->result.has_value(); };
    bool expired = false;
    if (!shared->done.wait_for(lock, bound, finished)) {
        expired = true;
        g_cancellable_cancel(shared->cancel);
        if (!shared->done.wait_for(lock, kAbandonAfterCancel, finished)) {
            lock.unlock();
            worker.detach();
            return timed_out();
        }
    }
    auto r = std::move(*shared->result);
    lock.unlock();
    worker.join();
    if (!r && expired) return timed_out();
    return r;
}

} // namespace

std::expected<SecretEntry, std::string> SecretEntry::open(std::string service, std::string account,
                                                          std::chrono::milliseconds bound) {
    auto opened = bounded<bool>(bound, [](GCancellable* cancel) -> std::expected<bool, std::string> {
        GError* err = nullptr;
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &err);
        if (svc == nullptr) return std::unexpected(take_error(err, "secret service unavailable"));
        g_object_unref(svc); // libsecret keeps the shared connection for later calls
        return true;
    });
    if (!opened) return std::unexpected(opened.error());
    return SecretEntry(std::move(service), std::move(account), bound);
}

std::expected<std::optional<std::string>, std::string> SecretEntry::read() const {
    return bounded<std::optional<std::string>>(
        bound_,
        [service = service_,
         account = account_](GCancellable* cancel) -> std::expected<std::optional<std::string>, std::string> {
            GError* err = nullptr;
            SecretValue* value = secret_password_lookup_binary_sync(schema(), cancel, &err, "service", service.c_str(),
                                                                    "account", account.c_str(), nullptr);
            if (err != nullptr) return std::unexpected(take_error(err, "lookup failed"));
            if (value == nullptr) return std::optional<std::string>{};
            gsize len = 0;
            const gchar* bytes = secret_value_get(value, &len);
            std::optional<std::string> out;
            if (bytes != nullptr && g_utf8_validate_len(bytes, len, nullptr)) out.emplace(bytes, len);
            secret_value_unref(value);
            return out;
        });
}

SecretStatus SecretEntry::write(std::string_view secret) const {
    auto stored = bounded<bool>(bound_,
                                [service = service_, account = account_,
                                 text = std::string(secret)](GCancellable* cancel) -> std::expected<bool, std::string> {
                                    const std::string label = account + "." + service;
                                    SecretValue* value =
                                        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
                                    GError* err = nullptr;
                                    const gboolean ok = secret_password_store_binary_sync(
                                        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancel, &err,
                                        "service", service.c_str(), "account", account.c_str(), nullptr);
                                    secret_value_unref(value);
                                    if (!ok) return std::unexpected(take_error(err, "store failed"));
                                    return true;
                                });
    if (!stored) return std::unexpected(stored.error());
    return {};
}

SecretStatus SecretEntry::remove() const {
    auto removed = bounded<bool>(
        bound_, [service = service_, account = account_](GCancellable* cancel) -> std::expected<bool, std::string> {
            GError* err = nullptr;
            // FALSE without an error means nothing matched: already gone.
            secret_password_clear_sync(schema(), cancel, &err, "service", service.c_str(), "account", account.c_str(),
                                       nullptr);
            if (err != nullptr) return std::unexpected(take_error(err, "clear failed"));
            return true;
        });
    if (!removed) return std::unexpected(removed.error());
    return {};
}

} // namespace bm::platform
