#pragma once

// The user's standing answers to tool calls, other than whole-tool "Always allow" (which stays in
// the settings' `auto_approve`): "grants.json" in the data directory, written whole (temporary
// file + rename) like the other stores.
//
//   {"rules":[{"id":"…","tool":"run_command","kind":"allow","pattern":{"argv":["git","status"],"exact":true},
//              "project":"/home/u/app","created":"2026-12-13T20:45:01Z","conversation":"…"}, …]}
//
// Without the file, the default deny rules are in force; once the user changes a rule, the file
// holds every rule, the defaults that were kept among them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace halvern {

enum class GrantKind { allow, deny };

struct GrantRule {
  std::string id;
  std::string tool;
  GrantKind kind = GrantKind::allow;
  json pattern = json::object();            // the tool's pattern: {"argv","exact"}, {"folder"}, {"host"}, {}
  std::optional<std::string> project;       // the project folder it holds for; absent: every project
  std::string created;                      // UTC, "YYYY-MM-DDTHH:MM:SSZ"; empty for the defaults
  std::optional<std::string> conversation;  // where it was made, when known

  bool operator==(const GrantRule&) const = default;
};

// What the store holds, or why it could not be read. `problem` set: no rule from the file applies
// and the file is left as it is until the user changes a rule.
struct GrantSet {
  std::vector<GrantRule> rules;
  std::optional<std::string> problem;
};

// The deny rules in force until the user removes them: programs that throw away work or publish it.
std::vector<GrantRule> default_grant_rules();

Result<GrantRule> decode_grant_rule(const json& value);
ordered_json encode_grant_rule(const GrantRule& rule);

// Reads grants.json; a missing file is the defaults. A damaged one gives no rules and the problem
// ("grants.json could not be read: …").
GrantSet load_grants();

// Adds a rule (its id and creation time are made here) and writes the file; the rule as stored.
// Refuses when the file is damaged: it would be overwritten.
Result<GrantRule> add_grant_rule(GrantRule rule);

// Removes the rule with this id and writes the file; "no rule with id {}" when there is none.
Status remove_grant_rule(const std::string& id);

}  // namespace halvern
