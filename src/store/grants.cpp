/*
 * Keeps the user's grant rules in "grants.json" in the data directory and falls back to the
 * built-in deny rules while that file does not exist. `load_grants` reads and strictly decodes the
 * file; any damage becomes a `problem` with no rules rather than an error. `add_grant_rule` and
 * `remove_grant_rule` hold one process-wide mutex while they load the current rules, refuse to go
 * on when the file is damaged, edit the list and write the whole file back with
 * `write_file_atomic`. Each record passes through `decode_grant_rule` on the way in and
 * `encode_grant_rule` on the way out.
 */
#include "store/grants.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/data_dir.h"
#include "core/uuid.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

// One writer at a time: each change reads the file, edits it and writes it whole.
std::mutex& grants_file_mutex() {
  // A function-local static is built on the first call, and that construction is thread-safe, so
  // the two writers always share one mutex.
  static std::mutex mutex;
  return mutex;
}

// The id gets the "default:" prefix ("rm-rf" becomes "default:rm-rf"); `project` stays absent and
// `created` stays empty, so the rule holds for every project and is written without a creation
// time.
GrantRule default_deny(std::string id, std::vector<std::string> argv) {
  GrantRule rule;
  rule.id = "default:" + std::move(id);
  rule.tool = "run_command";
  rule.kind = GrantKind::deny;
  rule.pattern = json{{"argv", std::move(argv)}, {"exact", false}};
  return rule;
}

Result<fs::path> grants_path() {
  ASSIGN_OR_RETURN(fs::path dir, app_data_dir());
  return dir / "grants.json";
}

// The cast to whole seconds keeps fractional seconds out of `%S`, so the text has the
// "YYYY-MM-DDTHH:MM:SSZ" shape the header describes.
std::string now_utc() {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

// Writes {"rules":[…]} indented by two spaces. If `dump` throws, for instance on text that is not
// valid UTF-8, the result is "cannot encode: …" and the file is left as it was.
Status write_rules(const fs::path& path, const std::vector<GrantRule>& rules) {
  ordered_json file = ordered_json::object();
  file["rules"] = ordered_json::array();
  for (const auto& rule : rules) file["rules"].push_back(encode_grant_rule(rule));
  std::string text;
  try {
    text = file.dump(2);
  } catch (const std::exception& error) {
    return fail(fmt::format("cannot encode: {}", error.what()));
  }
  return write_file_atomic(path, text);
}

// The rules as they stand, for a change: a damaged file is not overwritten.
Result<std::vector<GrantRule>> rules_for_change() {
  GrantSet current = load_grants();
  // Without this check a damaged file would give an empty list, and the write that follows would
  // replace every rule the file held. A missing file gives the defaults instead, so the first
  // change writes them together with the change.
  if (current.problem) return fail(*current.problem + "; fix or remove the file to change rules");
  return std::move(current.rules);
}

}  // namespace

std::vector<GrantRule> default_grant_rules() {
  // Each undoes work or publishes it in one step, with no copy left to recover from.
  return {default_deny("git-push", {"git", "push"}), default_deny("git-reset-hard", {"git", "reset", "--hard"}),
          default_deny("git-clean-fdx", {"git", "clean", "-fdx"}), default_deny("rm-rf", {"rm", "-rf"})};
}

// Every field is read before `finish`, so a missing or wrongly typed field is reported ahead of an
// unknown kind; the kind and the object shape of `pattern` are checked only after that.
Result<GrantRule> decode_grant_rule(const json& value) {
  RecordReader reader(value);
  GrantRule rule;
  rule.id = reader.required_string("id");
  rule.tool = reader.required_string("tool");
  std::string kind = reader.required_string("kind");
  rule.pattern = reader.required_value("pattern");
  rule.project = reader.optional_string("project");
  rule.created = reader.optional_string("created").value_or("");
  rule.conversation = reader.optional_string("conversation");
  RETURN_IF_ERROR(reader.finish());
  if (kind == "allow") {
    rule.kind = GrantKind::allow;
  } else if (kind == "deny") {
    rule.kind = GrantKind::deny;
  } else {
    return fail(fmt::format("unknown kind `{}`: expected allow or deny", kind));
  }
  if (!rule.pattern.is_object()) return fail("pattern: expected an object");
  return rule;
}

ordered_json encode_grant_rule(const GrantRule& rule) {
  ordered_json out = ordered_json::object();
  out["id"] = rule.id;
  out["tool"] = rule.tool;
  out["kind"] = rule.kind == GrantKind::allow ? "allow" : "deny";
  // `json` and `ordered_json` are different types, so the pattern is copied by dumping it to text
  // and parsing it again; its members keep the order `json` gave them.
  out["pattern"] = ordered_json::parse(rule.pattern.dump());
  if (rule.project) out["project"] = *rule.project;
  // The defaults have an empty `created`, which is left out here; decoding reads an absent value
  // back as "", so a rule written and read again is equal to the original.
  if (!rule.created.empty()) out["created"] = rule.created;
  if (rule.conversation) out["conversation"] = *rule.conversation;
  return out;
}

GrantSet load_grants() {
  GrantSet set;
  auto path = grants_path();
  if (!path) {
    set.problem = "grants.json could not be read: " + path.error();
    return set;
  }
  std::error_code error;
  // Only a clean "does not exist" means defaults; if `exists` itself fails, the read below runs
  // and reports the failure.
  if (!fs::exists(*path, error) && !error) {
    set.rules = default_grant_rules();
    return set;
  }
  auto bytes = read_file_bytes(*path);
  if (!bytes) {
    set.problem = "grants.json could not be read: " + bytes.error();
    return set;
  }
  auto parsed = parse_strict(*bytes);
  if (!parsed) {
    set.problem = "grants.json could not be read: " + parsed.error();
    return set;
  }
  RecordReader reader(*parsed);
  const json& rules = reader.required_array("rules");
  if (auto status = reader.finish(); !status) {
    set.problem = "grants.json could not be read: " + status.error();
    return set;
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    auto rule = decode_grant_rule(rules[i]);
    if (!rule) {
      // Rules already decoded are dropped, so one bad entry leaves no rules at all; the message
      // gives its index, e.g. "`rules`[2]: unknown kind `maybe`: expected allow or deny".
      set.rules.clear();
      set.problem = fmt::format("grants.json could not be read: `rules`[{}]: {}", i, rule.error());
      return set;
    }
    set.rules.push_back(std::move(*rule));
  }
  return set;
}

Result<GrantRule> add_grant_rule(GrantRule rule) {
  // The lock spans the read and the write, so two concurrent additions both end up in the file.
  std::lock_guard lock(grants_file_mutex());
  ASSIGN_OR_RETURN(fs::path path, grants_path());
  ASSIGN_OR_RETURN(std::vector<GrantRule> rules, rules_for_change());
  // Any id or creation time the caller set is replaced; the returned copy is the rule as stored.
  rule.id = new_uuid_v4();
  rule.created = now_utc();
  rules.push_back(rule);
  RETURN_IF_ERROR(write_rules(path, rules));
  return rule;
}

Status remove_grant_rule(const std::string& id) {
  std::lock_guard lock(grants_file_mutex());
  ASSIGN_OR_RETURN(fs::path path, grants_path());
  ASSIGN_OR_RETURN(std::vector<GrantRule> rules, rules_for_change());
  // Only the first rule with this id is removed. Default rules can be removed by their "default:…"
  // id; with no file yet, this writes the other defaults.
  auto it = std::find_if(rules.begin(), rules.end(), [&](const GrantRule& rule) { return rule.id == id; });
  if (it == rules.end()) return fail(fmt::format("no rule with id {}", id));
  rules.erase(it);
  return write_rules(path, rules);
}

}  // namespace halvern
