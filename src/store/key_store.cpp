/*
 * Holds the parts of key handling that work on any `KeyStore`: the account name, a single read
 * built on `read_keys`, the masked form shown to the user, the per-provider status list, and thin
 * wrappers for saving, deleting and reading keys.
 */
#include "store/key_store.h"

#include <fmt/format.h>

#include "core/text.h"

namespace halvern {

std::string key_account(std::string_view provider) { return fmt::format("provider:{}", provider); }

KeyLookup KeyStore::read_key(const std::string& provider) {
  // Wraps the provider in a one-element span and takes the single lookup that `read_keys` returns
  // for it.
  auto lookups = read_keys(std::span<const std::string>(&provider, 1));
  return std::move(lookups.front());
}

namespace {

// The last `max_bytes` bytes of `text` or fewer, starting at a character boundary.
std::string_view last_bytes_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

}  // namespace

std::string mask_key(std::string_view key) {
  constexpr std::string_view kBullet = "\u2022";
  constexpr std::string_view kEllipsis = "\u2026";
  // The tail is the last four bytes at a character boundary: for "sk-1234567890" (13 bytes) it is
  // "7890".
  if (key.size() >= 9) {
    // Counted in bytes, so a key of wide characters never shows more than eight bytes of itself.
    return fmt::format("{}{}{}", cut_at_char_boundary(key, 4), kEllipsis, last_bytes_at_char_boundary(key, 4));
  }
  // A key of 6 bytes shows six bullets; one of 0 to 4 bytes, even an empty one, shows four, so its
  // length is not revealed.
  if (key.size() >= 5) return repeat(kBullet, key.size());
  return repeat(kBullet, 4);
}

ordered_json encode_key_status(const KeyStatus& status) {
  ordered_json out = ordered_json::object();
  out["provider"] = status.provider;
  out["has_key"] = status.has_key;
  out["masked"] = status.masked ? ordered_json(*status.masked) : ordered_json(nullptr);
  return out;
}

std::vector<KeyStatus> key_status(KeyStore& store, std::span<const std::string> providers) {
  std::vector<KeyLookup> lookups = store.read_keys(providers);
  std::vector<KeyStatus> statuses;
  for (size_t i = 0; i < providers.size(); ++i) {
    KeyStatus status{providers[i], false, std::nullopt};
    // A key is shown only when the read succeeded and found a value. A failed read, or a missing
    // entry in `lookups`, counts as no key; an empty saved key still counts and shows "••••".
    if (i < lookups.size() && lookups[i] && lookups[i]->has_value()) {
      status.has_key = true;
      status.masked = mask_key(**lookups[i]);
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

Status set_api_key(KeyStore& store, const std::string& provider, const std::string& key) {
  // Only a blank check uses the trimmed text; the store receives the provider as given.
  if (trim_unicode(provider).empty()) return fail("provider is empty");
  return store.save_key(provider, key);
}

Status delete_api_key(KeyStore& store, const std::string& provider) { return store.delete_key(provider); }

KeyLookup read_api_key(KeyStore& store, const std::string& provider) { return store.read_key(provider); }

KeyLookup read_api_key(const std::string& provider) { return system_key_store().read_key(provider); }

}  // namespace halvern
