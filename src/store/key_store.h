#pragma once

// API keys for the cloud providers, kept only in the system's secret store: one item per provider,
// addressed by the service "com.halvern.app" and the account "provider:" + the provider id.
// A key leaves this module only to the chat stream that sends it (`read_api_key`) and, towards the
// page, only as `mask_key` shows it; never to a file, a log or a message.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace halvern {

inline constexpr std::string_view kKeyService = "com.halvern.app";

// "provider:" followed by the id exactly as given.
std::string key_account(std::string_view provider);

// A read finds a key, finds none (the store says no such item exists), or fails with a message.
using KeyLookup = Result<std::optional<std::string>>;

// A secret store. Implementations answer with the complete user-facing messages:
//   "keychain unavailable: {}"  the store cannot be reached at all;
//   "could not read the key: {}", "could not save the key: {}", "could not delete the key: {}".
// Calls block the calling thread; the system store bounds each call to a few seconds.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // One lookup per provider, in order, within one visit to the store (so a store that does not
  // answer costs one time limit, not one per provider).
  virtual std::vector<KeyLookup> read_keys(std::span<const std::string> providers) = 0;
  // Creates the item or replaces its secret.
  virtual Status save_key(const std::string& provider, const std::string& key) = 0;
  // A missing item is success.
  virtual Status delete_key(const std::string& provider) = 0;

  KeyLookup read_key(const std::string& provider);
};

// The store the application uses: the Secret Service through libsecret (key_store_libsecret.cpp).
// Shared by every thread; it holds no state between calls.
KeyStore& system_key_store();

// The masked form shown to the user: for 9 bytes or more the first four characters, "…" and the
// last four; for 5 to 8 bytes one "•" per byte; otherwise "••••". A non-ASCII key is cut at
// character boundaries, never inside a character.
std::string mask_key(std::string_view key);

// Whether a key is saved for a provider, and its masked form.
struct KeyStatus {
  std::string provider;
  bool has_key = false;
  std::optional<std::string> masked;  // null when `has_key` is false

  bool operator==(const KeyStatus&) const = default;
};

ordered_json encode_key_status(const KeyStatus& status);

// One status per given provider, in their order. Never fails: a failed read shows as no key.
std::vector<KeyStatus> key_status(KeyStore& store, std::span<const std::string> providers);

// "provider is empty" when the provider is blank after trimming white space; the key is stored
// exactly as given (not trimmed) under the untrimmed provider id.
Status set_api_key(KeyStore& store, const std::string& provider, const std::string& key);

// A provider without a saved key is success.
Status delete_api_key(KeyStore& store, const std::string& provider);

// The key for a provider, its absence, or "keychain unavailable: {}" / "could not read the key: {}".
// Callable from any thread.
KeyLookup read_api_key(KeyStore& store, const std::string& provider);
KeyLookup read_api_key(const std::string& provider);  // on `system_key_store()`

}  // namespace halvern
