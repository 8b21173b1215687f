#pragma once

// The providers the application knows, one entry each: what the settings dialog shows and how a
// request reaches the provider. A new provider is one more entry in `provider_catalogue()`
// (catalogue.cpp); a provider that speaks a new wire protocol also needs its adapter and a case
// for it in `stream_provider` (chat.cpp).

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace halvern {

// The wire protocols an adapter exists for.
enum class WireProtocol { openai_compatible, anthropic, gemini };

struct ProviderEntry {
  // What `list_providers` answers, serialised with these members in declaration order.
  std::string id;
  std::string label;
  bool needs_key = false;           // also decides whether a stream looks up a saved key
  std::string key_url;              // where the user creates a key (a full https address)
  std::vector<std::string> models;  // the first is the default when the provider is chosen
  bool supports_thinking = false;
  bool supports_tools = false;

  // How a request reaches the provider; never serialised.
  WireProtocol protocol = WireProtocol::openai_compatible;
  std::string base_url;                   // the production endpoint
  bool request_may_set_base_url = false;  // a request's `base_url` replaces `base_url`
};

// The fixed catalogue, compiled in: "openai", "anthropic", "gemini", "openrouter", "local", in
// that order. Immutable, so any thread may read it.
const std::vector<ProviderEntry>& provider_catalogue();

// The entry with this id (compared exactly, case included), or null.
const ProviderEntry* find_provider(std::string_view id);

// The ids of the catalogue, in catalogue order.
std::vector<std::string> provider_ids();

ordered_json encode_provider_entry(const ProviderEntry& entry);

// The whole catalogue as the `list_providers` command answers it.
ordered_json encode_provider_catalogue();

}  // namespace halvern
