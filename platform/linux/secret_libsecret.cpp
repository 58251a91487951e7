#include "platform/secret.hpp"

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

} // namespace

std::expected<SecretEntry, std::string> SecretEntry::open(std::string service, std::string account) {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (svc == nullptr) return std::unexpected(take_error(err, "secret service unavailable"));
    g_object_unref(svc); // libsecret keeps the shared connection for later calls
    return SecretEntry(std::move(service), std::move(account));
}

std::expected<std::optional<std::string>, std::string> SecretEntry::read() const {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", service_.c_str(),
                                                            "account", account_.c_str(), nullptr);
    if (err != nullptr) return std::unexpected(take_error(err, "lookup failed"));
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
    GError* err = nullptr;
    const gboolean ok =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err,
                                          "service", service_.c_str(), "account", account_.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) return std::unexpected(take_error(err, "store failed"));
    return {};
}

SecretStatus SecretEntry::remove() const {
    GError* err = nullptr;
    // FALSE without an error means nothing matched: already gone.
    secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(), "account", account_.c_str(),
                               nullptr);
    if (err != nullptr) return std::unexpected(take_error(err, "clear failed"));
    return {};
}

} // namespace bm::platform
