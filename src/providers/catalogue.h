#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace halvern {

// One model provider the application knows. Serialised with its members in declaration order.
struct ProviderEntry {
  std::string id;
  std::string label;
  bool needs_key = false;
  std::string key_url;              // where the user creates a key (a full https address)
  std::vector<std::string> models;  // the first is the default when the provider is chosen
  bool supports_thinking = false;
  bool supports_tools = false;
};

// The fixed catalogue, compiled in: "openai", "anthropic", "gemini", "openrouter", "local", in
// that order. Immutable, so any thread may read it.
const std::vector<ProviderEntry>& provider_catalogue();

// The entry with this id, or null.
const ProviderEntry* find_provider(std::string_view id);

ordered_json encode_provider_entry(const ProviderEntry& entry);

// The whole catalogue as the `list_providers` command answers it.
ordered_json encode_provider_catalogue();

}  // namespace halvern
