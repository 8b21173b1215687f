/*
 * Serves one fixed provider table, built once on first use and never changed afterwards, and
 * answers id lists, lookups and the settings JSON by walking it in table order. The table is a
 * function-local static, so its initialisation is race-free under C++11 rules, and the pointers
 * and references handed out into it stay valid for the whole run. The encoding writes only the
 * members the page sees. The protocol, endpoint and override flag stay internal and are used only
 * for routing.
 */
#include "providers/catalogue.h"

#include "net/local_address.h"

namespace halvern {

const std::vector<ProviderEntry>& provider_catalogue() {
  // Ids must stay unique: `find_provider` returns the first match, so a second entry with the same
  // id could never be found. The order here is the order of `provider_ids` and of the list the
  // page shows.
  static const std::vector<ProviderEntry> catalogue = {
      {.id = "openai",
       .label = "OpenAI",
       .needs_key = true,
       .key_url = "https://platform.openai.com/api-keys",
       .models = {"gpt-4.1", "gpt-4.1-mini", "gpt-4o", "o4-mini"},
       .supports_thinking = true,
       .supports_tools = true,
       .protocol = WireProtocol::openai_compatible,
       .base_url = "https://api.openai.com/v1"},
      {.id = "anthropic",
       .label = "Claude",
       .needs_key = true,
       .key_url = "https://console.anthropic.com/settings/keys",
       .models = {"claude-sonnet-4-5", "claude-opus-4-1", "claude-haiku-4-5"},
       .supports_thinking = true,
       .supports_tools = true,
       .protocol = WireProtocol::anthropic,
       .base_url = "https://api.anthropic.com"},
      {.id = "gemini",
       .label = "Gemini",
       .needs_key = true,
       .key_url = "https://aistudio.google.com/apikey",
       .models = {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.0-flash"},
       .supports_thinking = true,
       .supports_tools = true,
       .protocol = WireProtocol::gemini,
       .base_url = "https://generativelanguage.googleapis.com"},
      {.id = "openrouter",
       .label = "OpenRouter",
       .needs_key = true,
       .key_url = "https://openrouter.ai/keys",
       .models = {"anthropic/claude-sonnet-4.5", "openai/gpt-4.1", "google/gemini-2.5-pro", "deepseek/deepseek-chat-v3"},
       .supports_thinking = true,
       .supports_tools = true,
       .protocol = WireProtocol::openai_compatible,
       .base_url = "https://openrouter.ai/api/v1"},
      // The page names its own endpoint for the local model; without one a request goes where the
      // local server listens when the application starts it.
      {.id = "local",
       .label = "Tirro-Code (local)",
       .needs_key = false,
       .key_url = "https://huggingface.co/HalvernAi/tirro-code-1.7b",
       .models = {"tirro-code-1.7b"},
       .supports_thinking = false,
       .supports_tools = true,
       .protocol = WireProtocol::openai_compatible,
       .base_url = kLocalBaseUrl,
       .request_may_set_base_url = true},
  };
  return catalogue;
}

std::vector<std::string> provider_ids() {
  std::vector<std::string> ids;
  for (const auto& entry : provider_catalogue()) ids.push_back(entry.id);
  return ids;
}

// Linear scan over five entries with exact byte comparison. An id that differs only in case, or an
// empty id, gives null.
const ProviderEntry* find_provider(std::string_view id) {
  for (const auto& entry : provider_catalogue()) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// `ordered_json` keeps insertion order, so keys come out in this sequence rather than sorted.
// `protocol`, `base_url` and `request_may_set_base_url` are not written.
ordered_json encode_provider_entry(const ProviderEntry& entry) {
  ordered_json out = ordered_json::object();
  out["id"] = entry.id;
  out["label"] = entry.label;
  out["needs_key"] = entry.needs_key;
  out["key_url"] = entry.key_url;
  out["models"] = entry.models;
  out["supports_thinking"] = entry.supports_thinking;
  out["supports_tools"] = entry.supports_tools;
  return out;
}

// One object per entry, in catalogue order.
ordered_json encode_provider_catalogue() {
  ordered_json out = ordered_json::array();
  for (const auto& entry : provider_catalogue()) out.push_back(encode_provider_entry(entry));
  return out;
}

}  // namespace halvern
