/*
 * Checks that the embedded window permissions grant exactly the commands registered in the command
 * table plus a fixed set of frontend facilities. It also checks that Permissions::parse refuses a
 * file for another window, a wrongly typed entry or a missing field, and returns the reader's
 * message as the error.
 */
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/permissions.h"

namespace halvern {
namespace {

TEST(Permissions, TheWindowMayCallExactlyTheCommandsOfTheTable) {
  auto permissions = Permissions::embedded();
  ASSERT_TRUE(permissions.has_value()) << permissions.error();
  CommandTable table = build_command_table();
  std::set<std::string> in_table;
  for (const auto& [name, command] : table.commands()) in_table.insert(name);
  // Comparing whole sets fails both for a table command with no grant and for a grant naming a
  // command the table no longer has.
  EXPECT_EQ(permissions->commands(), in_table);
  // Facilities are checked one at a time, so each listed one must be allowed, but extra granted
  // facilities would not fail this test.
  for (const char* facility : {"event:listen", "dialog:message", "dialog:ask", "dialog:confirm", "dialog:open_folder",
                               "link:open", "app:ready"}) {
    EXPECT_TRUE(permissions->allows_facility(facility)) << facility;
  }
}

TEST(Permissions, MalformedFilesAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"window\":\"main\",\"commands\":[],\"facilities\":[]}", ""},
      {"{\"window\":\"other\",\"commands\":[],\"facilities\":[]}", "permissions are for window other, not main"},
      {"{\"window\":\"main\",\"commands\":[1],\"facilities\":[]}", "invalid type for `commands`: integer `1`, expected a sequence of strings"},
      {"{\"window\":\"main\",\"commands\":[]}", "missing field `facilities`"},
  };
  for (const auto& c : cases) {
    auto parsed = Permissions::parse(c.text);
    // An empty expected error marks a case that must parse.
    if (*c.error == 0) {
      EXPECT_TRUE(parsed.has_value()) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // A file granting one command and no facility allows only that command: an unlisted command and
  // any facility are both refused.
  auto empty = Permissions::parse("{\"window\":\"main\",\"commands\":[\"get_settings\"],\"facilities\":[]}").value();
  EXPECT_TRUE(empty.allows_command("get_settings"));
  EXPECT_FALSE(empty.allows_command("set_settings"));
  EXPECT_FALSE(empty.allows_facility("dialog:ask"));
}

}  // namespace
}  // namespace halvern
