// Whether a tool call runs, asks or is refused: the decision table, the grants file, and the same
// answers through the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/approval.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

GrantRule rule(std::string tool, GrantKind kind, json pattern, std::optional<std::string> project) {
  GrantRule made;
  made.id = "r-" + tool;
  made.tool = std::move(tool);
  made.kind = kind;
  made.pattern = std::move(pattern);
  made.project = std::move(project);
  return made;
}

json command(std::string program, std::vector<std::string> args) {
  return json{{"program", std::move(program)}, {"args", std::move(args)}};
}

const char* verdict_name(Verdict verdict) {
  return verdict == Verdict::run ? "run" : verdict == Verdict::ask ? "ask" : "refuse";
}

class Approval : public ::testing::Test {
 protected:
  Approval() {
    root = fs::canonical(project.path()).string();
    write_text(project / "src" / "main.rs", "fn main() {}\n");
    write_text(project / "srcx" / "a.txt", "a\n");
    write_text(project / "secret.txt", "s\n");
    write_text(outside / "keys.txt", "k\n");
    fs::create_directory_symlink(outside.path(), project / "src" / "out");
  }
  testing::TempDir project, outside;
  std::string root;
};

TEST_F(Approval, DecisionTable) {
  const std::vector<GrantRule> grants = {
      rule("run_command", GrantKind::allow, {{"argv", {"git", "status"}}, {"exact", true}}, root),
      rule("run_command", GrantKind::allow, {{"argv", {"git", "log"}}, {"exact", false}}, root),
      rule("read_file", GrantKind::allow, {{"folder", "src"}}, root),
      rule("list_dir", GrantKind::allow, {{"folder", "../"}}, root),  // no longer inside: grants nothing
      rule("search_project", GrantKind::allow, {{"folder", "."}}, root),
      rule("web_fetch", GrantKind::allow, {{"host", "example.com"}}, root),
      rule("write_file", GrantKind::allow, {{"folder", "src"}}, "/some/other/project"),
      rule("old_tool", GrantKind::allow, json::object(), root),
  };
  std::vector<GrantRule> with_defaults = default_grant_rules();
  with_defaults.insert(with_defaults.end(), grants.begin(), grants.end());

  struct Case {
    std::string what, tool;
    json arguments;
    bool tainted;
    std::vector<std::string> whole_tools;
    Verdict verdict;
    std::string reason;
  } cases[] = {
      {"exact grant", "run_command", command("git", {"status"}), false, {}, Verdict::run, "Allowed by your rule: `git status`"},
      {"exact grant, one more argument", "run_command", command("git", {"status", "--porcelain"}), false, {}, Verdict::ask, ""},
      {"exact grant, another command", "run_command", command("git", {"show"}), false, {}, Verdict::ask, ""},
      {"prefix grant", "run_command", command("git", {"log", "--oneline"}), false, {}, Verdict::run, "Allowed by your rule: `git log …`"},
      {"prefix is by token, not text", "run_command", command("git", {"logx"}), false, {}, Verdict::ask, ""},
      {"prefix is by token: no shell text", "run_command", command("git", {"log;rm"}), false, {}, Verdict::ask, ""},
      {"default deny", "run_command", command("git", {"push"}), false, {}, Verdict::refuse, "The user does not allow `git push`."},
      {"deny despite options between", "run_command", command("git", {"-C", ".", "push", "origin"}), false, {}, Verdict::refuse,
       "The user does not allow `git push`."},
      {"deny by the program's name", "run_command", command("/usr/bin/git", {"reset", "HEAD~1", "--hard"}), false, {},
       Verdict::refuse, "The user does not allow `git reset --hard`."},
      {"deny is by token", "run_command", command("git", {"push-notes"}), false, {}, Verdict::ask, ""},
      {"deny wins over a whole-tool grant", "run_command", command("git", {"push"}), false, {"run_command"}, Verdict::refuse,
       "The user does not allow `git push`."},
      {"whole-tool grant", "run_command", command("ls", {}), false, {"run_command"}, Verdict::run, "Always allowed"},
      {"web content: commands ask again", "run_command", command("git", {"status"}), true, {"run_command"}, Verdict::ask,
       "This answer has read web content since your last message"},
      {"web content: writes ask again", "write_file", {{"path", "src/a"}, {"content", "x"}}, true, {"write_file"},
       Verdict::ask, "This answer has read web content since your last message"},
      {"web content: reading still runs", "read_file", {{"path", "src/main.rs"}}, true, {}, Verdict::run,
       "Allowed by your rule: read_file in src"},
      {"web content: deny still refuses", "run_command", command("rm", {"-rf", "x"}), true, {}, Verdict::refuse,
       "The user does not allow `rm -rf`."},
      {"folder grant", "read_file", {{"path", "src/main.rs"}}, false, {}, Verdict::run, "Allowed by your rule: read_file in src"},
      {"folder by component", "read_file", {{"path", "srcx/a.txt"}}, false, {}, Verdict::ask, ""},
      {"folder with .. out of it", "read_file", {{"path", "src/../secret.txt"}}, false, {}, Verdict::ask, ""},
      {"folder through a link outside", "read_file", {{"path", "src/out/keys.txt"}}, false, {}, Verdict::ask, ""},
      {"folder grant that left the project", "list_dir", {{"path", "src"}}, false, {}, Verdict::ask, ""},
      {"whole-project folder", "search_project", {{"pattern", "main"}}, false, {}, Verdict::run,
       "Allowed by your rule: search_project in ."},
      {"grant of another project", "write_file", {{"path", "src/a"}, {"content", "x"}}, false, {}, Verdict::ask, ""},
      {"host grant", "web_fetch", {{"url", "https://EXAMPLE.com/docs"}}, false, {}, Verdict::run,
       "Allowed by your rule: web_fetch of example.com"},
      {"host is the whole host", "web_fetch", {{"url", "https://example.com.evil.net/"}}, false, {}, Verdict::ask, ""},
      {"host after user info", "web_fetch", {{"url", "https://example.com@evil.net/"}}, false, {}, Verdict::ask, ""},
      {"host in the query", "web_fetch", {{"url", "http://evil.net/?example.com"}}, false, {}, Verdict::ask, ""},
      {"unknown tool", "old_tool", json::object(), false, {}, Verdict::refuse, "unknown tool: old_tool"},
      {"nothing granted", "web_search", {{"query", "q"}}, false, {}, Verdict::ask, ""},
  };
  for (const auto& c : cases) {
    ApprovalRules rules{root, c.whole_tools, GrantSet{with_defaults, std::nullopt}};
    Decision decision = decide_tool_call(c.tool, c.arguments, c.tainted, rules);
    EXPECT_STREQ(verdict_name(decision.verdict), verdict_name(c.verdict)) << c.what;
    EXPECT_EQ(decision.reason, c.reason) << c.what;
  }

  // A grants file that could not be read: no rule of it applies, the default deny rules still do.
  ApprovalRules damaged{root, {}, GrantSet{{}, "grants.json could not be read: x"}};
  EXPECT_EQ(decide_tool_call("run_command", command("git", {"status"}), false, damaged).verdict, Verdict::ask);
  EXPECT_EQ(decide_tool_call("run_command", command("git", {"push"}), false, damaged).verdict, Verdict::refuse);
}

TEST_F(Approval, GrantsFileDefaultsChangesAndDamage) {
  testing::TempHome home;
  Settings settings;
  settings.project_root = root;
  ASSERT_TRUE(save_settings(settings).has_value());

  // No file: the defaults are listed and in force, and nothing is written.
  auto listed = list_grants_json(load_approval_rules());
  ASSERT_EQ(listed["rules"].size(), default_grant_rules().size());
  EXPECT_EQ(listed["rules"][0]["description"], "`git push …`");
  EXPECT_FALSE(fs::exists(home.data_dir() / "grants.json"));

  auto added = add_grant("run_command", GrantKind::allow, {{"argv", {"make", "test"}}, {"exact", true}}, "conv-1");
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ((*added)["project"], root);
  EXPECT_EQ((*added)["conversation"], "conv-1");
  EXPECT_EQ((*added)["created"].get<std::string>().size(), 20u);
  EXPECT_EQ(decide_tool_call("run_command", command("make", {"test"}), false, load_approval_rules()).verdict, Verdict::run);

  // A default taken away stays away; the grant made stays.
  ASSERT_TRUE(remove_grant("default:git-push").has_value());
  EXPECT_EQ(decide_tool_call("run_command", command("git", {"push"}), false, load_approval_rules()).verdict, Verdict::ask);
  EXPECT_EQ(load_grants().rules.size(), default_grant_rules().size());
  EXPECT_FALSE(remove_grant("default:git-push").has_value());

  // Whole-tool grants live in the settings, as they always did, and are listed and removable here.
  ASSERT_TRUE(add_grant("read_file", GrantKind::allow, json::object(), std::nullopt).has_value());
  EXPECT_EQ(load_settings().auto_approve, std::vector<std::string>{"read_file"});
  EXPECT_EQ(list_grants_json(load_approval_rules())["rules"][0]["id"], "settings:read_file");
  ASSERT_TRUE(remove_grant("settings:read_file").has_value());
  EXPECT_TRUE(load_settings().auto_approve.empty());

  // Patterns are checked before anything is stored.
  for (auto [tool, pattern] : std::vector<std::pair<std::string, json>>{
           {"run_command", {{"argv", json::array()}}},
           {"run_command", {{"argv", {"git", 5}}}},
           {"read_file", {{"folder", ""}}},
           {"web_fetch", {{"host", 3}}},
           {"web_search", {{"host", "x"}}},
           {"no_tool", json::object()},
       }) {
    EXPECT_FALSE(add_grant(tool, GrantKind::deny, pattern, std::nullopt).has_value()) << tool << pattern.dump();
  }

  // A damaged file is reported, applies nothing, and is not overwritten by a change.
  const std::string damaged = "{\"rules\":[{\"id\":\"x\"}";
  write_text(home.data_dir() / "grants.json", damaged);
  auto rules = load_approval_rules();
  ASSERT_TRUE(rules.grants.problem.has_value());
  EXPECT_NE(list_grants_json(rules)["problem"].get<std::string>().find("grants.json could not be read"), std::string::npos);
  EXPECT_FALSE(add_grant("run_command", GrantKind::allow, {{"argv", {"ls"}}}, std::nullopt).has_value());
  EXPECT_FALSE(remove_grant("default:rm-rf").has_value());
  EXPECT_EQ(read_text(home.data_dir() / "grants.json"), damaged);
}

// The command line gets the answers the page gets, and run_tool itself holds to the deny rules.
TEST_F(Approval, ThroughTheCommandLine) {
  testing::TempDir home;
  std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                            {"XDG_DATA_HOME", (home.path() / "data").string()}};
  json settings = {{"provider", "local"}, {"model", "m"},      {"project_root", root},
                   {"temperature", 0.7},  {"max_tokens", 64}, {"thinking", false},
                   {"auto_approve", {"run_command"}}};
  ASSERT_EQ(testing::run_invoke("set_settings", dump_compact(json{{"settings", settings}}), env).exit_status, 0);

  struct Case {
    std::string args, out;
  } cases[] = {
      {R"({"name":"run_command","arguments":{"program":"git","args":["push"]},"tainted":false})",
       R"({"decision":"refuse","reason":"The user does not allow `git push`."})"},
      {R"({"name":"run_command","arguments":{"program":"ls"}})", R"({"decision":"run","reason":"Always allowed"})"},
      {R"({"name":"run_command","arguments":{"program":"ls"},"tainted":true})",
       R"({"decision":"ask","reason":"This answer has read web content since your last message"})"},
  };
  for (const auto& c : cases) {
    auto run = testing::run_invoke("decide_tool_call", c.args, env);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.out + "\n") << c.args;
  }
  auto refused = testing::run_invoke(
      "run_tool", R"({"name":"run_command","arguments":{"program":"git","args":["-C",".","push"]}})", env);
  EXPECT_EQ(refused.out, R"({"ok":false,"output":"The user does not allow `git push`."})" "\n");

  auto added = testing::run_invoke("add_grant", R"({"tool":"web_fetch","kind":"deny","pattern":{"host":"evil.net"}})", env);
  ASSERT_EQ(added.exit_status, 0) << added.err;
  auto decided = testing::run_invoke("decide_tool_call", R"({"name":"web_fetch","arguments":{"url":"https://EVIL.net/x"}})", env);
  EXPECT_EQ(decided.out, R"({"decision":"refuse","reason":"The user does not allow web_fetch of evil.net."})" "\n");
  auto listed = json::parse(testing::run_invoke("list_grants", "{}", env).out);
  EXPECT_EQ(listed["rules"][0]["id"], "settings:run_command");
  EXPECT_EQ(listed["rules"].back()["description"], "web_fetch of evil.net");
  auto removed = testing::run_invoke("remove_grant", dump_compact(json{{"id", listed["rules"].back()["id"]}}), env);
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  auto bad = testing::run_invoke("add_grant", R"({"tool":"web_fetch","kind":"maybe","pattern":{}})", env);
  EXPECT_EQ(bad.exit_status, 1);
}

}  // namespace
}  // namespace halvern
