// The key store on the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC) through
// libsecret. Items carry the attributes "service" and "account", so other tools find them too
// (`secret-tool lookup service com.halvern.app account provider:openai`).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/text.h"
#include "store/key_store.h"

namespace halvern {

namespace {

// Every visit to the store (connecting included) must end within this time: the commands run on
// the window's thread, and a session without a Secret Service, or one that never answers, must not
// freeze it.
constexpr auto kTimeLimit = std::chrono::seconds(5);

const SecretSchema* key_schema() {
  // Items are matched by their two attributes alone, not by the schema name, so an item written by
  // another tool under the same service and account is the same item.
  static const SecretSchema schema = {
      "com.halvern.app.ApiKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Cancels every libsecret call made with `cancellable()` once the time limit has passed.
// libsecret's blocking calls spin a private main loop on the calling thread, so the timer cannot be
// a main-loop source there: it is a watchdog thread, stopped and joined by the destructor.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : m_cancellable(g_cancellable_new()), m_watchdog([this, limit](std::stop_token stop) { watch(stop, limit); }) {}

  GCancellable* cancellable() const { return m_cancellable.get(); }

  // The store's description of a failure; a call cut off by the time limit says so instead of
  // "Operation was cancelled".
  std::string describe(const GError* error) const {
    if (m_expired.load()) {
      return fmt::format("the Secret Service did not answer within {} seconds",
                         std::chrono::duration_cast<std::chrono::seconds>(kTimeLimit).count());
    }
    if (error && error->message) return decode_utf8_lossy(error->message);
    return "unknown error";
  }

 private:
  void watch(std::stop_token stop, std::chrono::milliseconds limit) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, limit, [] { return false; });
    if (stop.stop_requested()) return;
    m_expired.store(true);
    g_cancellable_cancel(m_cancellable.get());
  }

  std::unique_ptr<GCancellable, GObjectUnref> m_cancellable;
  std::atomic<bool> m_expired{false};
  std::jthread m_watchdog;  // declared last: joined before the cancellable is released
};

// The item handle: a fresh connection to the Secret Service with an open session, so a store that
// is not running is reported before any item is touched.
Result<ServicePtr> open_service(const Deadline& deadline) {
  GError* raw_error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                    deadline.cancellable(), &raw_error);
  ErrorPtr error(raw_error);
  if (!service) return fail(fmt::format("keychain unavailable: {}", deadline.describe(error.get())));
  return ServicePtr(service);
}

AttributesPtr item_attributes(const std::string& provider) {
  std::string service(kKeyService);
  std::string account = key_account(provider);
  return AttributesPtr(
      secret_attributes_build(key_schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

KeyLookup lookup(SecretService* service, const Deadline& deadline, const std::string& provider) {
  AttributesPtr attributes = item_attributes(provider);
  GError* raw_error = nullptr;
  ValuePtr value(
      secret_service_lookup_sync(service, key_schema(), attributes.get(), deadline.cancellable(), &raw_error));
  ErrorPtr error(raw_error);
  // libsecret tells a missing item (no value, no error) from a failure (an error).
  if (error) return fail(fmt::format("could not read the key: {}", deadline.describe(error.get())));
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string_view secret(bytes ? bytes : "", bytes ? length : 0);
  if (!is_valid_utf8(secret)) return fail("could not read the key: the saved key is not valid UTF-8 text");
  return std::optional<std::string>(std::string(secret));
}

class LibsecretKeyStore final : public KeyStore {
 public:
  std::vector<KeyLookup> read_keys(std::span<const std::string> providers) override {
    Deadline deadline(kTimeLimit);
    std::vector<KeyLookup> out;
    auto service = open_service(deadline);
    for (const auto& provider : providers) {
      if (!service) {
        out.push_back(fail(service.error()));
      } else {
        out.push_back(lookup(service->get(), deadline, provider));
      }
    }
    return out;
  }

  Status save_key(const std::string& provider, const std::string& key) override {
    Deadline deadline(kTimeLimit);
    ASSIGN_OR_RETURN(ServicePtr service, open_service(deadline));
    AttributesPtr attributes = item_attributes(provider);
    std::string label = fmt::format("Halvern API key for {}", provider);
    ValuePtr value(secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"));
    GError* raw_error = nullptr;
    gboolean stored = secret_service_store_sync(service.get(), key_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.get(), deadline.cancellable(), &raw_error);
    ErrorPtr error(raw_error);
    if (!stored) return fail(fmt::format("could not save the key: {}", deadline.describe(error.get())));
    return {};
  }

  Status delete_key(const std::string& provider) override {
    Deadline deadline(kTimeLimit);
    ASSIGN_OR_RETURN(ServicePtr service, open_service(deadline));
    AttributesPtr attributes = item_attributes(provider);
    GError* raw_error = nullptr;
    // False without an error means nothing matched: deleting a missing key succeeds.
    secret_service_clear_sync(service.get(), key_schema(), attributes.get(), deadline.cancellable(), &raw_error);
    ErrorPtr error(raw_error);
    if (error) return fail(fmt::format("could not delete the key: {}", deadline.describe(error.get())));
    return {};
  }
};

}  // namespace

KeyStore& system_key_store() {
  static LibsecretKeyStore store;
  return store;
}

}  // namespace halvern
