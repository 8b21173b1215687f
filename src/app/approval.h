#pragma once

// Whether a tool call runs at once, asks the user, or is refused: the user's deny rules, their
// standing grants (grants.json, and whole tools in the settings' auto_approve) and whether the
// turn has read content from outside the project. Decided here, so the page and the command line
// agree.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "store/grants.h"
#include "store/settings.h"

namespace halvern {

enum class Verdict { run, ask, refuse };

struct Decision {
  Verdict verdict = Verdict::ask;
  std::string reason;  // empty for a plain ask
};

// What a decision is made from.
struct ApprovalRules {
  std::optional<std::string> project_root;  // as stored in the settings
  std::vector<std::string> whole_tools;     // the settings' auto_approve
  GrantSet grants;
};

ApprovalRules load_approval_rules();
// The same with the settings already read.
ApprovalRules load_approval_rules(const Settings& settings);

// Calls of these tools change files or run programs: after web content they ask again.
bool acts_on_the_project(const std::string& tool);

// Whether `rule` covers this call. Run_command patterns match program and arguments token by
// token: an allow rule exactly or as a leading run of tokens, a deny rule also when its arguments
// appear in order among the call's (`git -C . push` is still `git push`), and a deny rule matches
// the program by its last path component (`/usr/bin/git` is `git`). Folder patterns match the
// resolved path component by component and only while they resolve inside the project. A rule made
// for another project folder, or for a tool that no longer exists, matches nothing.
bool rule_matches(const GrantRule& rule, const std::string& tool, const json& arguments,
                  const std::optional<std::string>& project_root);

// "`git push`", "`git status …`", "read_file in src", "web_fetch of example.com", "write_file".
std::string describe_rule(const GrantRule& rule);

// Order: an unknown tool is refused; a deny rule refuses ("The user does not allow {rule}.");
// after web content, write_file and run_command ask ("This answer has read web content since your
// last message"); an allow rule or a whole-tool grant runs; anything else asks. A grants file that
// could not be read contributes no rule, but the default deny rules still hold.
Decision decide_tool_call(const std::string& tool, const json& arguments, bool tainted, const ApprovalRules& rules);

// "The user does not allow {rule}." when a deny rule covers the call, else nothing.
std::optional<std::string> deny_reason(const std::string& tool, const json& arguments, const ApprovalRules& rules);

// The pattern checked for the tool ("pattern for run_command needs a non-empty `argv` of
// strings", ...), reduced to its known members.
Result<json> checked_pattern(const std::string& tool, const json& pattern);

// For the list: every rule of grants.json and every whole-tool grant of the settings (id
// "settings:TOOL"), each with a `description`; `problem` when grants.json could not be read.
ordered_json list_grants_json(const ApprovalRules& rules);

// Adds a rule for the current project; an allow rule for a whole tool goes to the settings'
// auto_approve, as the card's "Always allow" always did. Returns the rule as listed.
Result<ordered_json> add_grant(const std::string& tool, GrantKind kind, const json& pattern,
                               const std::optional<std::string>& conversation);

// Removes a rule by id; "settings:TOOL" takes the tool out of auto_approve.
Status remove_grant(const std::string& id);

}  // namespace halvern
