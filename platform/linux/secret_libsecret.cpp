#include "platform/secret.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/threads.hpp"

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

// One store call, bounded. It runs on a thread of its own, as libsecret's
// asynchronous call iterated in a main context of that thread's own, with a
// cancellable that fires once the bound has passed: libsecret then dismisses
// any prompt it opened and the call returns. The cancellable fires on the
// call's own thread and context, never the caller's: libsecret answers a
// cancellation with a D-Bus call whose reply goes to the context of the
// thread that cancelled, and on the caller's (the window's main loop) a
// failed dismissal (the player already closed the prompt) would finish the
// call there, on a second thread beside the call's own. A call that still
// does not return (libsecret has been seen to lose a cancelled prompt's
// answer and wait for ever) is left behind on its thread, which owns
// everything it touches, and the caller goes on with a time-out.
template <class T> struct BoundedCall {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<T, std::string>> result;
    GMainContext* context = g_main_context_new();
    GCancellable* cancel = g_cancellable_new();
    ~BoundedCall() {
        g_object_unref(cancel);
        g_main_context_unref(context);
    }
};

constexpr std::chrono::milliseconds kAbandonAfterCancel{2000};

// Starts libsecret's asynchronous call with the cancellable, the callback
// and its data it is given.
using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
// Reads the finished call's outcome.
template <class T> using FinishCall = std::function<std::expected<T, std::string>(GAsyncResult*)>;

template <class T>
std::expected<T, std::string> bounded(std::chrono::milliseconds bound, StartCall start, FinishCall<T> finish) {
    auto shared = std::make_shared<BoundedCall<T>>();
    const auto timed_out = [bound] {
        return std::unexpected(fmt::format("secret service did not answer within {} ms", bound.count()));
    };
    // A counted thread, like every thread nobody joins: the process's end
    // waits for a call still under way.
    auto started =
        start_counted_thread("secret store call", [shared, start = std::move(start), finish = std::move(finish)] {
            g_main_context_push_thread_default(shared->context);
            GAsyncResult* answer = nullptr;
            start(
                shared->cancel,
                [](GObject*, GAsyncResult* res, gpointer out) {
                    *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(res));
                },
                &answer);
            while (answer == nullptr)
                g_main_context_iteration(shared->context, TRUE);
            auto r = finish(answer);
            g_object_unref(answer);
            // Whatever else is ready for this context (a dismissed prompt's
            // reply) ends here too.
            while (g_main_context_iteration(shared->context, FALSE)) {}
            g_main_context_pop_thread_default(shared->context);
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(r);
            shared->done.notify_all();
        });
    if (!started) return std::unexpected("cannot start the secret store call: " + started.error().system_message());
    std::unique_lock lock(shared->mutex);
    const auto finished = [&] { return shared->result.has_value(); };
    bool expired = false;
    if (!shared->done.wait_for(lock, bound, finished)) {
        expired = true;
        g_main_context_invoke_full(
            shared->context, G_PRIORITY_DEFAULT,
            [](gpointer cancel) -> gboolean {
                g_cancellable_cancel(static_cast<GCancellable*>(cancel));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(shared->cancel), g_object_unref);
        if (!shared->done.wait_for(lock, kAbandonAfterCancel, finished)) return timed_out();
    }
    auto r = std::move(*shared->result);
    lock.unlock();
    if (!r && expired) return timed_out();
    return r;
}

} // namespace

std::expected<SecretEntry, std::string> SecretEntry::open(std::string service, std::string account,
                                                          std::chrono::milliseconds bound) {
    auto opened = bounded<bool>(
        bound,
        [](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
            secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancel, ready, data);
        },
        [](GAsyncResult* answer) -> std::expected<bool, std::string> {
            GError* err = nullptr;
            SecretService* svc = secret_service_get_finish(answer, &err);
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
        [service = service_, account = account_](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
            secret_password_lookup(schema(), cancel, ready, data, "service", service.c_str(), "account",
                                   account.c_str(), nullptr);
        },
        [](GAsyncResult* answer) -> std::expected<std::optional<std::string>, std::string> {
            GError* err = nullptr;
            SecretValue* value = secret_password_lookup_binary_finish(answer, &err);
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
    auto stored = bounded<bool>(
        bound_,
        [service = service_, account = account_, text = std::string(secret)](GCancellable* cancel,
                                                                             GAsyncReadyCallback ready, gpointer data) {
            const std::string label = account + "." + service;
            SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
            secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancel, ready, data,
                                         "service", service.c_str(), "account", account.c_str(), nullptr);
            secret_value_unref(value); // the call keeps its own reference
        },
        [](GAsyncResult* answer) -> std::expected<bool, std::string> {
            GError* err = nullptr;
            if (!secret_password_store_finish(answer, &err)) return std::unexpected(take_error(err, "store failed"));
            return true;
        });
    if (!stored) return std::unexpected(stored.error());
    return {};
}

SecretStatus SecretEntry::remove() const {
    auto removed = bounded<bool>(
        bound_,
        [service = service_, account = account_](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
            secret_password_clear(schema(), cancel, ready, data, "service", service.c_str(), "account", account.c_str(),
                                  nullptr);
        },
        [](GAsyncResult* answer) -> std::expected<bool, std::string> {
            GError* err = nullptr;
            // FALSE without an error means nothing matched: already gone.
            secret_password_clear_finish(answer, &err);
            if (err != nullptr) return std::unexpected(take_error(err, "clear failed"));
            return true;
        });
    if (!removed) return std::unexpected(removed.error());
    return {};
}

} // namespace bm::platform
