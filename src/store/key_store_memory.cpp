/*
 * Implements an in-memory `KeyStore` that files secrets under `key_account(provider)`, as the real
 * store does, and can be made to fail on demand. All its state sits behind one pointer and one
 * mutex, and every method takes that lock. When several failures are switched on, "unavailable"
 * wins over the read, save or delete failure.
 */
#include "store/key_store_memory.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace halvern {

struct MemoryKeyStore::State {
  mutable std::mutex mutex;
  std::map<std::string, std::string> items;  // account -> secret
  std::optional<std::string> unavailable, read_failure, save_failure, delete_failure;
};

MemoryKeyStore::MemoryKeyStore() : m_state(std::make_unique<State>()) {}
MemoryKeyStore::~MemoryKeyStore() = default;

// The checks run for each provider in turn, so while a failure is switched on every entry of the
// result fails with the same message.
std::vector<KeyLookup> MemoryKeyStore::read_keys(std::span<const std::string> providers) {
  std::lock_guard lock(m_state->mutex);
  std::vector<KeyLookup> out;
  for (const auto& provider : providers) {
    if (m_state->unavailable) {
      out.push_back(fail(fmt::format("keychain unavailable: {}", *m_state->unavailable)));
    } else if (m_state->read_failure) {
      out.push_back(fail(fmt::format("could not read the key: {}", *m_state->read_failure)));
    } else if (auto it = m_state->items.find(key_account(provider)); it != m_state->items.end()) {
      out.push_back(std::optional<std::string>(it->second));
    } else {
      out.push_back(std::optional<std::string>());
    }
  }
  return out;
}

Status MemoryKeyStore::save_key(const std::string& provider, const std::string& key) {
  std::lock_guard lock(m_state->mutex);
  if (m_state->unavailable) return fail(fmt::format("keychain unavailable: {}", *m_state->unavailable));
  if (m_state->save_failure) return fail(fmt::format("could not save the key: {}", *m_state->save_failure));
  // Assigning to the map creates the item or replaces its secret, matching the interface's
  // "creates the item or replaces its secret".
  m_state->items[key_account(provider)] = key;
  return {};
}

Status MemoryKeyStore::delete_key(const std::string& provider) {
  std::lock_guard lock(m_state->mutex);
  if (m_state->unavailable) return fail(fmt::format("keychain unavailable: {}", *m_state->unavailable));
  if (m_state->delete_failure) return fail(fmt::format("could not delete the key: {}", *m_state->delete_failure));
  // Erasing an account that is not present changes nothing and still succeeds, as the interface
  // requires for a missing item.
  m_state->items.erase(key_account(provider));
  return {};
}

// Passing `std::nullopt` switches the failure off again; the same holds for the three setters
// below.
void MemoryKeyStore::set_unavailable(std::optional<std::string> reason) {
  std::lock_guard lock(m_state->mutex);
  m_state->unavailable = std::move(reason);
}

void MemoryKeyStore::set_read_failure(std::optional<std::string> reason) {
  std::lock_guard lock(m_state->mutex);
  m_state->read_failure = std::move(reason);
}

void MemoryKeyStore::set_save_failure(std::optional<std::string> reason) {
  std::lock_guard lock(m_state->mutex);
  m_state->save_failure = std::move(reason);
}

void MemoryKeyStore::set_delete_failure(std::optional<std::string> reason) {
  std::lock_guard lock(m_state->mutex);
  m_state->delete_failure = std::move(reason);
}

// Reads the map directly and ignores the failure switches, so tests can check what was stored even
// while failures are on.
std::optional<std::string> MemoryKeyStore::secret_for(const std::string& provider) const {
  std::lock_guard lock(m_state->mutex);
  auto it = m_state->items.find(key_account(provider));
  if (it == m_state->items.end()) return std::nullopt;
  return it->second;
}

// Counts distinct accounts: saving twice for one provider still counts one item.
size_t MemoryKeyStore::item_count() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->items.size();
}

}  // namespace halvern
