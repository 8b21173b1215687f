#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store/key_store.h"

namespace halvern {

// A key store in memory, for tests of this and other areas. Thread-safe. Failures can be
// switched on to exercise the message paths.
class MemoryKeyStore final : public KeyStore {
 public:
  MemoryKeyStore();
  ~MemoryKeyStore() override;

  std::vector<KeyLookup> read_keys(std::span<const std::string> providers) override;
  Status save_key(const std::string& provider, const std::string& key) override;
  Status delete_key(const std::string& provider) override;

  // Every call fails with "keychain unavailable: {reason}" while set.
  void set_unavailable(std::optional<std::string> reason);
  // Reads (or saves, or deletes) fail with their "could not ..." message and `reason`.
  void set_read_failure(std::optional<std::string> reason);
  void set_save_failure(std::optional<std::string> reason);
  void set_delete_failure(std::optional<std::string> reason);

  // The stored secret, for assertions; the account is "provider:" + id.
  std::optional<std::string> secret_for(const std::string& provider) const;
  size_t item_count() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace halvern
