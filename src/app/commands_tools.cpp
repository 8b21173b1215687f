#include "app/command_table.h"
#include "app/approval.h"
#include "app/commands.h"
#include "app/tool_calls.h"
#include "tools/catalogue.h"
#include "tools/dispatch.h"

namespace halvern {

void register_tools_commands(CommandTable& table) {
  table.add("tool_specs", CommandMode::sync,
            [](CommandContext&, const json&) -> Result<ordered_json> { return tool_specs_json(); });

  // Runs on its own worker thread: the tools block on files and programs.
  table.add("run_tool", CommandMode::async, [](CommandContext& context, const json& args) -> Result<ordered_json> {
    ArgReader reader("run_tool", args);
    ASSIGN_OR_RETURN(std::string name, reader.string("name"));
    ASSIGN_OR_RETURN(json arguments, reader.value("arguments"));
    // The user's choice on the approval card, never the model's: it is not among the arguments.
    ASSIGN_OR_RETURN(bool network, reader.optional_bool("network", false));
    // One read of the settings for the rules and the run. A deny rule holds even for a caller
    // that did not ask first.
    Settings settings = load_settings();
    if (auto denied = deny_reason(name, arguments, load_approval_rules(settings))) {
      return encode_tool_result(ToolResult::failure(*denied));
    }
    return encode_tool_result(run_tool(settings, name, arguments, context.stop, network));
  });

  table.add("decide_tool_call", CommandMode::async, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("decide_tool_call", args);
    ASSIGN_OR_RETURN(std::string name, reader.string("name"));
    ASSIGN_OR_RETURN(json arguments, reader.value("arguments"));
    ASSIGN_OR_RETURN(bool tainted, reader.optional_bool("tainted", false));
    Decision decision = decide_tool_call(name, arguments, tainted, load_approval_rules());
    ordered_json out = ordered_json::object();
    out["decision"] = decision.verdict == Verdict::run ? "run" : decision.verdict == Verdict::ask ? "ask" : "refuse";
    out["reason"] = decision.reason;
    return out;
  });

  table.add("list_grants", CommandMode::async, [](CommandContext&, const json&) -> Result<ordered_json> {
    return list_grants_json(load_approval_rules());
  });

  table.add("add_grant", CommandMode::async, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("add_grant", args);
    ASSIGN_OR_RETURN(std::string tool, reader.string("tool"));
    ASSIGN_OR_RETURN(std::string kind, reader.string("kind"));
    ASSIGN_OR_RETURN(json pattern, reader.value("pattern"));
    std::optional<std::string> conversation;
    if (args.is_object() && args.contains("conversation") && !args["conversation"].is_null()) {
      ASSIGN_OR_RETURN(std::string id, reader.string("conversation"));
      conversation = std::move(id);
    }
    if (kind != "allow" && kind != "deny") return fail(reader.invalid("kind", "expected \"allow\" or \"deny\""));
    return add_grant(tool, kind == "allow" ? GrantKind::allow : GrantKind::deny, pattern, conversation);
  });

  table.add("remove_grant", CommandMode::async, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("remove_grant", args);
    ASSIGN_OR_RETURN(std::string id, reader.string("id"));
    RETURN_IF_ERROR(remove_grant(id));
    return ordered_json(nullptr);
  });

  // What the card says about the box a command would run in, and whether it can be made at all.
  table.add("sandbox_status", CommandMode::async, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("sandbox_status", args);
    ASSIGN_OR_RETURN(bool network, reader.optional_bool("network", false));
    Settings settings = load_settings();
    CommandIsolation isolation = isolation_from_settings(settings, network);
    ordered_json out = ordered_json::object();
    out["sandboxed"] = isolation.sandboxed;
    out["text"] = sandbox_state_text(isolation);
    if (auto problem = probe_sandbox(isolation, settings.project_root)) out["unavailable"] = *problem;
    return out;
  });
}

}  // namespace halvern
