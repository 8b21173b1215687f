#include "providers/catalogue.h"

namespace halvern {

const std::vector<ProviderEntry>& provider_catalogue() {
  static const std::vector<ProviderEntry> catalogue = {
      {"openai", "OpenAI", true, "https://platform.openai.com/api-keys",
       {"gpt-4.1", "gpt-4.1-mini", "gpt-4o", "o4-mini"}, true, true},
      {"anthropic", "Claude", true, "https://console.anthropic.com/settings/keys",
       {"claude-sonnet-4-5", "claude-opus-4-1", "claude-haiku-4-5"}, true, true},
      {"gemini", "Gemini", true, "https://aistudio.google.com/apikey",
       {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.0-flash"}, true, true},
      {"openrouter", "OpenRouter", true, "https://openrouter.ai/keys",
       {"anthropic/claude-sonnet-4.5", "openai/gpt-4.1", "google/gemini-2.5-pro", "deepseek/deepseek-chat-v3"},
       true, true},
      {"local", "Tirro-Code (local)", false, "https://huggingface.co/HalvernAi/tirro-code-1.7b",
       {"tirro-code-1.7b"}, false, true},
  };
  return catalogue;
}

const ProviderEntry* find_provider(std::string_view id) {
  for (const auto& entry : provider_catalogue()) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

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

ordered_json encode_provider_catalogue() {
  ordered_json out = ordered_json::array();
  for (const auto& entry : provider_catalogue()) out.push_back(encode_provider_entry(entry));
  return out;
}

}  // namespace halvern
