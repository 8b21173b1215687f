/*
 * Decides whether a tool call runs, asks the user, or is refused, and adds, removes and lists the
 * rules behind that decision. decide_tool_call checks the catalogue, then deny rules, then taint,
 * then allow rules and whole-tool grants. rule_matches sends each pattern to the argv, folder or
 * host matcher for its tool. Rules live in two places: whole-tool allows in the settings'
 * auto_approve and pattern rules in the grants store. add_grant and remove_grant write to one
 * place or the other, and list_grants_json merges both, giving settings entries the id
 * "settings:TOOL".
 */
#include "app/approval.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/catalogue.h"
#include "tools/command_runner.h"
#include "tools/confinement.h"
#include "tools/tool_args.h"
#include "tools/web_url.h"

namespace halvern {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTaintReason = "This answer has read web content since your last message";

bool is_catalogue_tool(const std::string& name) {
  const auto& tools = tool_catalogue();
  return std::any_of(tools.begin(), tools.end(), [&](const CatalogueTool& tool) { return tool.name == name; });
}

bool is_file_tool(const std::string& name) {
  return name == "read_file" || name == "write_file" || name == "list_dir" || name == "search_project";
}

// The program is always pushed, an empty string when missing, so the call side of argv_matches is
// never empty.
std::vector<std::string> call_argv(const json& arguments) {
  std::vector<std::string> argv;
  argv.push_back(optional_string_arg(arguments, "program").value_or(""));
  for (auto& arg : read_command_args(arguments).args) argv.push_back(std::move(arg));
  return argv;
}

// Non-string tokens are dropped, so a stored pattern with such a token compares as shorter than
// written.
std::vector<std::string> pattern_argv(const json& pattern) {
  std::vector<std::string> argv;
  if (auto it = pattern.find("argv"); it != pattern.end() && it->is_array()) {
    for (const auto& token : *it) {
      if (token.is_string()) argv.push_back(token.get<std::string>());
    }
  }
  return argv;
}

// "/usr/bin/git" gives "git". A name without a slash comes back unchanged.
std::string last_component(const std::string& program) {
  size_t slash = program.find_last_of('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

// Example: the deny rule ["git","push"] against the call ["/usr/bin/git","-C",".","push"] compares
// "git" with "git", then finds "push" at index 3, so it matches. The allow rule ["git","status"]
// matches ["git","status","-s"] as a prefix but not ["git","-C",".","status"].
bool argv_matches(const GrantRule& rule, const std::vector<std::string>& call) {
  std::vector<std::string> pattern = pattern_argv(rule.pattern);
  if (pattern.empty() || call.empty()) return false;
  // A missing `exact` counts as false. When set, it demands the whole argv for allow and deny
  // rules alike.
  bool exact = rule.pattern.value("exact", false);
  if (exact) return pattern == call;
  if (rule.kind == GrantKind::allow) {
    // Allow prefixes compare the program by its full text, so an allow rule for "git" does not
    // cover "/usr/bin/git".
    return pattern.size() <= call.size() && std::equal(pattern.begin(), pattern.end(), call.begin());
  }
  if (last_component(pattern.front()) != last_component(call.front())) return false;
  // The rule's arguments in order among the call's: options placed between them do not get a
  // denied command through.
  auto at = call.begin() + 1;
  for (auto token = pattern.begin() + 1; token != pattern.end(); ++token) {
    // Each search starts after the previous hit, so the tokens must appear in the rule's order. A
    // token repeated in the rule needs as many occurrences in the call.
    at = std::find(at, call.end(), *token);
    if (at == call.end()) return false;
    ++at;
  }
  return true;
}

// The path a file tool's call works on, inside the project, or nothing.
std::optional<fs::path> call_path(const std::string& tool, const json& arguments, const std::string& root) {
  // search_project is always checked against the project root whatever path it is given. list_dir
  // defaults to ".". A read_file or write_file call without a path yields nothing, so no folder
  // rule covers it.
  std::string path = tool == "search_project" ? "." : optional_string_arg(arguments, "path").value_or(tool == "list_dir" ? "." : "");
  if (path.empty()) return std::nullopt;
  auto resolved = resolve_in_project(root, path);
  if (!resolved) return std::nullopt;
  return *resolved;
}

bool folder_matches(const GrantRule& rule, const std::string& tool, const json& arguments, const std::string& root) {
  auto it = rule.pattern.find("folder");
  if (it == rule.pattern.end() || !it->is_string()) return false;
  auto folder = resolve_in_project(root, it->get<std::string>());
  if (!folder) return false;  // no longer inside the project: it grants nothing
  auto path = call_path(tool, arguments, root);
  // Both sides are normalised lexically first, so "src/./a" and "src/a" compare as the same path.
  return path && is_within(folder->lexically_normal(), path->lexically_normal());
}

std::string ascii_lowercase(std::string text) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
  // which is undefined behaviour.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The host of a web_fetch address, lower-cased, or nothing.
std::optional<std::string> url_host(const json& arguments) {
  auto url = optional_string_arg(arguments, "url");
  if (!url) return std::nullopt;
  auto parsed = parse_web_url(*url);
  // Only http and https addresses have a host here, so host rules never cover other schemes.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  std::string_view rest(parsed->href);
  size_t start = rest.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host keeps its brackets and loses only the port: "[::1]:80" gives "[::1]".
  if (!rest.starts_with('[')) {
    rest = rest.substr(0, rest.find(':'));
  } else if (size_t close = rest.find(']'); close != std::string_view::npos) {
    rest = rest.substr(0, close + 1);
  }
  return ascii_lowercase(std::string(rest));
}

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& token : argv) {
    if (!text.empty()) text += ' ';
    text += token;
  }
  return text;
}

// The rules a decision reads: a grants file that could not be read contributes none of its own,
// but the default deny rules hold regardless.
std::vector<GrantRule> rules_in_force(const ApprovalRules& rules) {
  return rules.grants.problem ? default_grant_rules() : rules.grants.rules;
}

}  // namespace

// Reads the settings and the grants store afresh on each call; nothing is cached.
ApprovalRules load_approval_rules() { return load_approval_rules(load_settings()); }

ApprovalRules load_approval_rules(const Settings& settings) {
  return ApprovalRules{settings.project_root, settings.auto_approve, load_grants()};
}

bool acts_on_the_project(const std::string& tool) { return tool == "write_file" || tool == "run_command"; }

bool rule_matches(const GrantRule& rule, const std::string& tool, const json& arguments,
                  const std::optional<std::string>& project_root) {
  // A rule for a name missing from the catalogue never matches, even when the names agree.
  if (rule.tool != tool || !is_catalogue_tool(tool)) return false;
  // A rule without a project applies in every project. A rule with one does not apply when no
  // project root is set, because the empty optional compares unequal.
  if (rule.project && rule.project != project_root) return false;
  // An empty pattern covers every call of the tool.
  if (rule.pattern.empty()) return true;
  if (tool == "run_command" && rule.pattern.contains("argv")) return argv_matches(rule, call_argv(arguments));
  if (is_file_tool(tool) && rule.pattern.contains("folder")) {
    return project_root && folder_matches(rule, tool, arguments, *project_root);
  }
  if (tool == "web_fetch" && rule.pattern.contains("host")) {
    auto host = url_host(arguments);
    std::string wanted = ascii_lowercase(rule.pattern.value("host", ""));
    return host && !wanted.empty() && *host == wanted;
  }
  // A pattern whose member does not fit its tool, such as `host` on read_file, matches nothing.
  return false;
}

std::string describe_rule(const GrantRule& rule) {
  if (rule.pattern.contains("argv")) {
    std::string command = joined(pattern_argv(rule.pattern));
    // Non-exact argv rules get " …" to show that further arguments are also covered.
    return rule.pattern.value("exact", false) ? fmt::format("`{}`", command) : fmt::format("`{} …`", command);
  }
  if (auto folder = rule.pattern.find("folder"); folder != rule.pattern.end() && folder->is_string()) {
    return fmt::format("{} in {}", rule.tool, folder->get<std::string>());
  }
  if (auto host = rule.pattern.find("host"); host != rule.pattern.end() && host->is_string()) {
    return fmt::format("{} of {}", rule.tool, host->get<std::string>());
  }
  return rule.tool;
}

std::optional<std::string> deny_reason(const std::string& tool, const json& arguments, const ApprovalRules& rules) {
  // The first matching deny rule in stored order gives the reason.
  for (const auto& rule : rules_in_force(rules)) {
    if (rule.kind == GrantKind::deny && rule_matches(rule, tool, arguments, rules.project_root)) {
      std::string what = describe_rule(rule);
      // A deny rule's command covers more than its exact text: name it without the ellipsis.
      if (what.ends_with(" …`")) what = what.substr(0, what.size() - 5) + "`";
      return fmt::format("The user does not allow {}.", what);
    }
  }
  return std::nullopt;
}

Decision decide_tool_call(const std::string& tool, const json& arguments, bool tainted, const ApprovalRules& rules) {
  if (!is_catalogue_tool(tool)) return {Verdict::refuse, fmt::format("unknown tool: {}", tool)};
  // Deny is checked before taint, so a refusal outranks asking again.
  if (auto denied = deny_reason(tool, arguments, rules)) return {Verdict::refuse, std::move(*denied)};
  // Taint is checked before any grant, so no allow rule lets write_file or run_command run after
  // web content.
  if (tainted && acts_on_the_project(tool)) return {Verdict::ask, std::string(kTaintReason)};
  for (const auto& rule : rules_in_force(rules)) {
    if (rule.kind == GrantKind::allow && rule_matches(rule, tool, arguments, rules.project_root)) {
      return {Verdict::run, fmt::format("Allowed by your rule: {}", describe_rule(rule))};
    }
  }
  // Whole-tool grants come after pattern rules, so when both cover a call the reason names the
  // pattern rule.
  if (std::find(rules.whole_tools.begin(), rules.whole_tools.end(), tool) != rules.whole_tools.end()) {
    return {Verdict::run, "Always allowed"};
  }
  return {Verdict::ask, ""};
}

Result<json> checked_pattern(const std::string& tool, const json& pattern) {
  if (!is_catalogue_tool(tool)) return fail(fmt::format("unknown tool: {}", tool));
  if (!pattern.is_object()) return fail("pattern: expected an object");
  // An empty object is the whole-tool pattern and is accepted for every catalogue tool.
  if (pattern.empty()) return json::object();
  if (tool == "run_command") {
    auto argv = pattern.find("argv");
    if (argv == pattern.end() || !argv->is_array() || argv->empty() ||
        !std::all_of(argv->begin(), argv->end(), [](const json& token) { return token.is_string(); }) ||
        (*argv)[0].get<std::string>().empty()) {
      return fail("pattern for run_command needs a non-empty `argv` of strings, the program first");
    }
    auto exact = pattern.find("exact");
    if (exact != pattern.end() && !exact->is_boolean()) return fail("pattern: `exact` must be true or false");
    // Unknown members are dropped and `exact` is always written. {"argv":["git","push"],"note":1}
    // becomes {"argv":["git","push"],"exact":false}.
    return json{{"argv", *argv}, {"exact", exact != pattern.end() && exact->get<bool>()}};
  }
  if (is_file_tool(tool)) {
    auto folder = pattern.find("folder");
    if (folder == pattern.end() || !folder->is_string() || folder->get<std::string>().empty() ||
        folder->get<std::string>().find('\0') != std::string::npos) {
      return fail(fmt::format("pattern for {} needs a `folder` relative to the project", tool));
    }
    return json{{"folder", *folder}};
  }
  if (tool == "web_fetch") {
    auto host = pattern.find("host");
    if (host == pattern.end() || !host->is_string() || host->get<std::string>().empty()) {
      return fail("pattern for web_fetch needs a `host`");
    }
    return json{{"host", *host}};
  }
  // Every other catalogue tool accepts only the empty pattern.
  return fail(fmt::format("{} takes only the whole-tool pattern {{}}", tool));
}

ordered_json list_grants_json(const ApprovalRules& rules) {
  ordered_json out = ordered_json::object();
  out["rules"] = ordered_json::array();
  // Whole-tool grants are listed first, each with an empty pattern and its tool name as the
  // description.
  for (const auto& tool : rules.whole_tools) {
    ordered_json entry = ordered_json::object();
    entry["id"] = "settings:" + tool;
    entry["tool"] = tool;
    entry["kind"] = "allow";
    entry["pattern"] = ordered_json::object();
    entry["description"] = tool;
    out["rules"].push_back(std::move(entry));
  }
  // The stored rules are listed even when `problem` is set, not the default rules that decisions
  // then use.
  for (const auto& rule : rules.grants.rules) {
    ordered_json entry = encode_grant_rule(rule);
    entry["description"] = describe_rule(rule);
    out["rules"].push_back(std::move(entry));
  }
  if (rules.grants.problem) out["problem"] = *rules.grants.problem;
  return out;
}

Result<ordered_json> add_grant(const std::string& tool, GrantKind kind, const json& pattern,
                               const std::optional<std::string>& conversation) {
  ASSIGN_OR_RETURN(json checked, checked_pattern(tool, pattern));
  Settings settings = load_settings();
  // An allow with an empty pattern never reaches the grants store. A tool already in auto_approve
  // is not saved a second time.
  if (kind == GrantKind::allow && checked.empty()) {
    if (std::find(settings.auto_approve.begin(), settings.auto_approve.end(), tool) == settings.auto_approve.end()) {
      settings.auto_approve.push_back(tool);
      ASSIGN_OR_RETURN(Settings saved, save_settings(settings));
      (void)saved;
    }
    // The grants are left empty, so this listing holds only the settings entries and the search
    // finds the whole-tool entry.
    ApprovalRules rules{settings.project_root, settings.auto_approve, {}};
    ordered_json listed = list_grants_json(rules)["rules"];
    for (auto& entry : listed) {
      if (entry["tool"] == tool) return entry;
    }
    return fail("the settings did not keep the grant");
  }
  GrantRule rule;
  rule.tool = tool;
  rule.kind = kind;
  rule.pattern = std::move(checked);
  // Grants hold for the project they were made in; deny rules everywhere, except those naming a
  // folder, which only means something inside its project.
  if (kind == GrantKind::allow || rule.pattern.contains("folder")) rule.project = settings.project_root;
  // A folder rule needs a project root, because folder_matches resolves the folder against it.
  if (rule.pattern.contains("folder") && !settings.project_root) {
    return fail("No project folder is set. Ask the user to choose one in Settings.");
  }
  rule.conversation = conversation;
  ASSIGN_OR_RETURN(GrantRule stored, add_grant_rule(std::move(rule)));
  ordered_json entry = encode_grant_rule(stored);
  entry["description"] = describe_rule(stored);
  return entry;
}

// Other ids go to the grants store, which reports an unknown id itself.
Status remove_grant(const std::string& id) {
  if (id.starts_with("settings:")) {
    // "settings:" is nine characters, so "settings:read_file" leaves "read_file".
    std::string tool = id.substr(9);
    Settings settings = load_settings();
    auto it = std::find(settings.auto_approve.begin(), settings.auto_approve.end(), tool);
    if (it == settings.auto_approve.end()) return fail(fmt::format("no rule with id {}", id));
    settings.auto_approve.erase(it);
    ASSIGN_OR_RETURN(Settings saved, save_settings(settings));
    (void)saved;
    return {};
  }
  return remove_grant_rule(id);
}

}  // namespace halvern
