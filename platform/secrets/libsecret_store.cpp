// The Secret Service credential store through libsecret's synchronous password calls. Entries
// carry two attributes, "service" and "account", so `secret-tool lookup service S account A`
// finds them, and lookups match on those alone whichever program stored the item.
#include <libsecret/secret.h>

#include <string>

#include "platform/secrets/store.h"

namespace vorel::platform::secrets {

namespace {

const SecretSchema* schema() {
  // DONT_MATCH_NAME: an item stored by another tool under the same service and account is the
  // same entry, as it is in a keychain.
  static const SecretSchema kSchema = {
      "app.vorel.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

// Takes ownership of a GError and turns it into a Failure in libsecret's (or D-Bus's) words.
Failure failure_from(GError* error) {
  Failure failure{false, error && error->message ? error->message : "Secret Service failed"};
  if (error) g_error_free(error);
  return failure;
}

class LibsecretStore final : public Store {
 public:
  Outcome<void> set(std::string_view service, std::string_view account,
                    std::string_view secret) override {
    const std::string s(service), a(account), value(secret);
    const std::string label = "Vorel: " + a;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
        "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!ok) return std::unexpected(failure_from(error));
    return {};
  }

  Outcome<std::string> get(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                  "account", a.c_str(), nullptr);
    if (error) {
      if (password) secret_password_free(password);
      return std::unexpected(failure_from(error));
    }
    if (!password) return std::unexpected(Failure{true, std::string(kNoEntry)});
    std::string out(password);
    // Wipes libsecret's copy before freeing it.
    secret_password_free(password);
    return out;
  }

  Outcome<bool> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service",
                                                        s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(failure_from(error));
    return removed != FALSE;
  }
};

}  // namespace

std::unique_ptr<Store> libsecret_store() { return std::make_unique<LibsecretStore>(); }

}  // namespace vorel::platform::secrets
