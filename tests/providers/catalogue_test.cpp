/*
 * Checks the fixed provider catalogue two ways: the in-memory list from provider_catalogue, entry
 * by entry against a table of expected ids, labels, key needs, key pages, model lists and
 * capability flags, and its JSON encoding, whose members must come out in declaration order.
 * find_provider is held to returning the address of the catalogue's own entry, so a lookup points
 * into the same storage the list exposes.
 */
#include "providers/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvern {
namespace {

using ::testing::ElementsAre;

TEST(ProviderCatalogue, FiveEntriesInOrder) {
  struct Expected {
    std::string id, label;
    bool needs_key;
    std::string key_url;
    std::vector<std::string> models;
    bool supports_thinking, supports_tools;
  } expected[] = {
      {"openai", "OpenAI", true, "https://platform.openai.com/api-keys",
       {"gpt-4.1", "gpt-4.1-mini", "gpt-4o", "o4-mini"}, true, true},
      {"anthropic", "Claude", true, "https://console.anthropic.com/settings/keys",
       {"claude-sonnet-4-5", "claude-opus-4-1", "claude-haiku-4-5"}, true, true},
      {"gemini", "Gemini", true, "https://aistudio.google.com/apikey",
       {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.0-flash"}, true, true},
      {"openrouter", "OpenRouter", true, "https://openrouter.ai/keys",
       {"anthropic/claude-sonnet-4.5", "openai/gpt-4.1", "google/gemini-2.5-pro", "deepseek/deepseek-chat-v3"}, true,
       true},
      {"local", "Tirro-Code (local)", false, "https://huggingface.co/HalvernAi/tirro-code-1.7b", {"tirro-code-1.7b"},
       false, true},
  };
  const auto& catalogue = provider_catalogue();
  // ASSERT rather than EXPECT because a size mismatch would make the indexed loop below read past
  // the end of the shorter array.
  ASSERT_EQ(catalogue.size(), std::size(expected));
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const auto& entry = catalogue[i];
    const auto& want = expected[i];
    EXPECT_EQ(entry.id, want.id);
    EXPECT_EQ(entry.label, want.label) << want.id;
    EXPECT_EQ(entry.needs_key, want.needs_key) << want.id;
    EXPECT_EQ(entry.key_url, want.key_url) << want.id;
    EXPECT_EQ(entry.models, want.models) << want.id;
    EXPECT_EQ(entry.supports_thinking, want.supports_thinking) << want.id;
    EXPECT_EQ(entry.supports_tools, want.supports_tools) << want.id;
    // Pointer equality, not value equality: the lookup must hand back the stored entry itself
    // rather than a copy.
    EXPECT_EQ(find_provider(want.id), &entry);
  }
  // Lookup is by exact id, so the label, which differs from the id only in case, finds nothing.
  EXPECT_EQ(find_provider("OpenAI"), nullptr);
}

TEST(ProviderCatalogue, ListedWithMembersInDeclarationOrder) {
  ordered_json listed = encode_provider_catalogue();
  ASSERT_EQ(listed.size(), 5u);
  // The compact dump is compared as text, so member order is tested here, which an equality test
  // on parsed JSON would not catch.
  EXPECT_EQ(dump_compact(listed.back()),
            R"json({"id":"local","label":"Tirro-Code (local)","needs_key":false,)json"
            R"json("key_url":"https://huggingface.co/HalvernAi/tirro-code-1.7b","models":["tirro-code-1.7b"],)json"
            R"json("supports_thinking":false,"supports_tools":true})json");
  std::vector<std::string> ids;
  for (const auto& entry : listed) ids.push_back(entry["id"]);
  EXPECT_THAT(ids, ElementsAre("openai", "anthropic", "gemini", "openrouter", "local"));
}

}  // namespace
}  // namespace halvern
