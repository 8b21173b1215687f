#include "providers/catalogue.h"
#include "store/key_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/key_store_memory.h"

namespace halvern {
namespace {

using ::testing::ElementsAre;

TEST(MaskKey, ShowsAtMostFourBytesAtEachEnd) {
  struct Case {
    std::string key, masked;
  } cases[] = {
      {"sk-abcdefghijklmnop1234", "sk-a\u2026" "1234"},
      {"abcdefghijklmnopqrst", "abcd\u2026qrst"},  // 20 characters
      {std::string(40, 'x'), "xxxx\u2026xxxx"},
      {"123456789", "1234\u20266789"},  // nine: all but the middle one show
      {"12345678", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"},
      {"12345", "\u2022\u2022\u2022\u2022\u2022"},
      {"1234", "\u2022\u2022\u2022\u2022"},
      {"abc", "\u2022\u2022\u2022\u2022"},
      {"", "\u2022\u2022\u2022\u2022"},
      {"  key with spaces  ", "  ke\u2026es  "},
      // Non-ASCII keys are cut at character boundaries, so fewer bytes show rather than half a character.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\u2026\xC3\xA9\xC3\xA9"},  // éééé é: 10 bytes
      {"abc\xC3\xA9mmmm\xC3\xA9xyz", "abc\u2026xyz"},
      {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91\u2026\xF0\x9F\x94\x91"},  // three 4-byte keys
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "\u2022\u2022\u2022\u2022\u2022\u2022"},  // 6 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(mask_key(c.key), c.masked) << "key `" << c.key << "`";
}

TEST(KeyStatus, OneEntryPerCatalogueProviderInOrder) {
  MemoryKeyStore store;
  ASSERT_TRUE(store.save_key("anthropic", "sk-ant-0123456789abcdef"));
  ASSERT_TRUE(store.save_key("gemini", "short"));
  ASSERT_TRUE(store.save_key("not-in-catalogue", "sk-zzzzzzzzzzzz"));

  EXPECT_THAT(key_status(store, provider_ids()), ElementsAre(KeyStatus{"openai", false, std::nullopt},
                                             KeyStatus{"anthropic", true, "sk-a\u2026" "cdef"},
                                             KeyStatus{"gemini", true, "\u2022\u2022\u2022\u2022\u2022"},
                                             KeyStatus{"openrouter", false, std::nullopt},
                                             KeyStatus{"local", false, std::nullopt}));
  EXPECT_EQ(dump_compact(encode_key_status(key_status(store, provider_ids())[1])),
            "{\"provider\":\"anthropic\",\"has_key\":true,\"masked\":\"sk-a\u2026cdef\"}");
  EXPECT_EQ(dump_compact(encode_key_status(key_status(store, provider_ids())[0])),
            "{\"provider\":\"openai\",\"has_key\":false,\"masked\":null}");
}

TEST(KeyStatus, FailuresShowAsNoKey) {
  for (int failure = 0; failure < 2; ++failure) {
    MemoryKeyStore failing;
    ASSERT_TRUE(failing.save_key("openai", "sk-0123456789"));
    if (failure == 0) failing.set_unavailable("no service");
    if (failure == 1) failing.set_read_failure("locked");
    auto statuses = key_status(failing, provider_ids());
    ASSERT_EQ(statuses.size(), 5u);
    for (const auto& status : statuses) {
      EXPECT_FALSE(status.has_key) << status.provider;
      EXPECT_EQ(status.masked, std::nullopt) << status.provider;
    }
  }
}

TEST(ApiKeys, SetStoresTheKeyAsGivenUnderTheUntrimmedProvider) {
  MemoryKeyStore store;
  for (std::string blank : {"", "  ", "\t\n", "\xE3\x80\x80"}) {  // the last: IDEOGRAPHIC SPACE
    auto set = set_api_key(store, blank, "sk-123456789");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "provider is empty");
  }
  EXPECT_EQ(store.item_count(), 0u);

  ASSERT_TRUE(set_api_key(store, "openai", "  sk-spaces  "));
  EXPECT_EQ(store.secret_for("openai"), "  sk-spaces  ");
  ASSERT_TRUE(set_api_key(store, " openai ", "other"));
  EXPECT_EQ(store.secret_for(" openai "), "other");
  EXPECT_EQ(store.secret_for("openai"), "  sk-spaces  ");
  ASSERT_TRUE(set_api_key(store, "openai", "replaced"));
  EXPECT_EQ(read_api_key(store, "openai").value(), "replaced");
  ASSERT_TRUE(set_api_key(store, "gemini", ""));  // an empty key is stored like any other
  EXPECT_EQ(read_api_key(store, "gemini").value(), "");
}

TEST(ApiKeys, DeleteOfAMissingKeySucceeds) {
  MemoryKeyStore store;
  EXPECT_TRUE(delete_api_key(store, "openai"));
  ASSERT_TRUE(set_api_key(store, "openai", "sk-0123456789"));
  ASSERT_TRUE(delete_api_key(store, "openai"));
  EXPECT_EQ(read_api_key(store, "openai").value(), std::nullopt);
  EXPECT_TRUE(delete_api_key(store, "openai"));
}

TEST(ApiKeys, StoreFailuresKeepTheirMessages) {
  MemoryKeyStore store;
  ASSERT_TRUE(set_api_key(store, "openai", "sk-0123456789"));
  store.set_read_failure("the keyring is locked");
  EXPECT_EQ(read_api_key(store, "openai").error(), "could not read the key: the keyring is locked");
  store.set_save_failure("disk full");
  EXPECT_EQ(set_api_key(store, "openai", "new").error(), "could not save the key: disk full");
  store.set_delete_failure("denied");
  EXPECT_EQ(delete_api_key(store, "openai").error(), "could not delete the key: denied");
  store.set_unavailable("no Secret Service");
  EXPECT_EQ(read_api_key(store, "openai").error(), "keychain unavailable: no Secret Service");
  EXPECT_EQ(set_api_key(store, "openai", "new").error(), "keychain unavailable: no Secret Service");
  EXPECT_EQ(delete_api_key(store, "openai").error(), "keychain unavailable: no Secret Service");
  // The blank provider is refused before the store is asked.
  EXPECT_EQ(set_api_key(store, " ", "new").error(), "provider is empty");
  store.set_unavailable(std::nullopt);
  store.set_read_failure(std::nullopt);
  EXPECT_EQ(read_api_key(store, "openai").value(), "sk-0123456789");
}

}  // namespace
}  // namespace halvern
