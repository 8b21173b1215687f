// The key store against the session's real Secret Service. The test command runs it inside a
// private D-Bus session with an unlocked gnome-keyring; it only uses provider ids made up for the
// test, so run in a desktop session it never touches the user's own keys.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "core/uuid.h"
#include "store/key_store.h"

namespace halvern {
namespace {

// Whether a session bus answers at the address the environment gives; otherwise why not.
bool session_bus_present(std::string& why_not) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    why_not = "DBUS_SESSION_BUS_ADDRESS is not set";
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    why_not = error->message;
    g_error_free(error);
    return false;
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return true;
}

struct FoundItem {
  std::string label, service, account, secret;
};

// Finds items by their two attributes with libsecret directly, without the store's own schema,
// so the test sees the items as any other Secret Service client does.
std::vector<FoundItem> find_items(const std::string& provider) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  std::string account = "provider:" + provider;
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("com.halvern.app"));
  g_hash_table_insert(attributes, const_cast<char*>("account"), account.data());
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      nullptr, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  std::vector<FoundItem> found;
  if (error) {
    ADD_FAILURE() << "search failed: " << error->message;
    g_error_free(error);
    return found;
  }
  for (GList* node = items; node; node = node->next) {
    auto* item = SECRET_ITEM(node->data);
    FoundItem f;
    gchar* label = secret_item_get_label(item);
    f.label = label ? label : "";
    g_free(label);
    GHashTable* item_attributes = secret_item_get_attributes(item);
    auto attribute = [&](const char* name) {
      auto* value = static_cast<const char*>(g_hash_table_lookup(item_attributes, name));
      return std::string(value ? value : "");
    };
    f.service = attribute("service");
    f.account = attribute("account");
    g_hash_table_unref(item_attributes);
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      f.secret.assign(bytes, length);
      secret_value_unref(value);
    }
    found.push_back(f);
  }
  g_list_free_full(items, g_object_unref);
  return found;
}

class SecretServiceKeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    if (!session_bus_present(why_not)) {
      GTEST_SKIP() << "no D-Bus session bus (" << why_not
                   << "); run the tests through scripts/test.sh, which starts one with gnome-keyring";
    }
  }
  void TearDown() override {
    for (const auto& provider : {saved, never_saved}) (void)system_key_store().delete_key(provider);
  }

  const std::string saved = "halvern-test-" + new_uuid_v4();
  const std::string never_saved = "halvern-test-" + new_uuid_v4();
};

TEST_F(SecretServiceKeyStore, SetStatusReadAndDelete) {
  KeyStore& store = system_key_store();
  const std::string key = "sk-test-0123456789abcdefWXYZ";
  auto set = set_api_key(store, saved, key);
  ASSERT_TRUE(set) << set.error();

  auto items = find_items(saved);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].service, "com.halvern.app");
  EXPECT_EQ(items[0].account, "provider:" + saved);
  EXPECT_EQ(items[0].label, "Halvern API key for " + saved);
  EXPECT_EQ(items[0].secret, key);

  const std::string providers[] = {saved, never_saved};
  auto statuses = key_status(store, providers);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], (KeyStatus{saved, true, "sk-t\u2026WXYZ"}));
  EXPECT_EQ(statuses[1], (KeyStatus{never_saved, false, std::nullopt}));

  auto read = read_api_key(store, saved);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, key);
  auto absent = read_api_key(store, never_saved);
  ASSERT_TRUE(absent) << absent.error();  // a missing item is not a failure
  EXPECT_EQ(*absent, std::nullopt);

  // Saving again replaces the secret of the one item; keys keep their spaces and any UTF-8.
  const std::string replacement = "  \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xF0\x9F\x94\x91-42  ";
  ASSERT_TRUE(set_api_key(store, saved, replacement));
  items = find_items(saved);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, replacement);
  EXPECT_EQ(read_api_key(store, saved).value(), replacement);

  auto deleted = delete_api_key(store, saved);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(find_items(saved).empty());
  EXPECT_EQ(read_api_key(store, saved).value(), std::nullopt);
  auto deleted_again = delete_api_key(store, saved);
  EXPECT_TRUE(deleted_again) << deleted_again.error();
  auto never = delete_api_key(store, never_saved);
  EXPECT_TRUE(never) << never.error();
}

}  // namespace
}  // namespace halvern
