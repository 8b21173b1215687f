// The page's calls to the back end, one method per command, over `window.halvern`.
// Each returns a promise of the command's result; a failure rejects with the back end's message.
// `askUser` is the one way the page asks the user a yes-or-no question.

export function createBridge(halvern) {
  const call = (name, args = {}) => halvern.invoke(name, args);
  return {
    listProviders: () => call("list_providers"),
    toolSpecs: () => call("tool_specs"),
    keyStatus: () => call("key_status"),
    setApiKey: (provider, key) => call("set_api_key", { provider, key }),
    deleteApiKey: (provider) => call("delete_api_key", { provider }),
    getSettings: () => call("get_settings"),
    setSettings: (settings) => call("set_settings", { settings }),
    validateProjectRoot: (path) => call("validate_project_root", { path }),
    listConversations: () => call("list_conversations"),
    loadConversation: (id) => call("load_conversation", { id }),
    saveConversation: (conversation) => call("save_conversation", { conversation }),
    deleteConversation: (id) => call("delete_conversation", { id }),
    searchConversations: (query) => call("search_conversations", { query }),
    streamChat: (streamId, request) => call("stream_chat", { streamId, request }),
    cancelStream: (streamId) => call("cancel_stream", { streamId }),
    // `network` is the user's choice on the card, sent only when given so that every other call
    // carries exactly the tool's own arguments.
    runTool: (name, args, network = false) => call("run_tool", network ? { name, arguments: args, network: true } : { name, arguments: args }),
    sandboxStatus: (network) => call("sandbox_status", { network: Boolean(network) }),
    decideToolCall: (name, args, tainted) => call("decide_tool_call", { name, arguments: args, tainted: Boolean(tainted) }),
    listGrants: () => call("list_grants"),
    // `conversation` is the id of the conversation the grant was made in, or null.
    addGrant: (tool, kind, pattern, conversation = null) =>
      call("add_grant", conversation === null ? { tool, kind, pattern } : { tool, kind, pattern, conversation }),
    removeGrant: (id) => call("remove_grant", { id }),
    localStatus: () => call("local_status"),
    localDownload: () => call("local_download"),
    localStart: () => call("local_start"),
    localStop: () => call("local_stop"),
  };
}

// Asks with the window's own dialog, or the web view's confirmation box where that cannot be
// shown. Resolves with true only for an explicit yes. `options` are the dialog's: title, kind,
// okLabel, cancelLabel.
export async function askUser(halvern, message, options) {
  try {
    return (await halvern.dialog.ask(message, options)) === true;
  } catch {
    return (await window.confirm(message)) === true;
  }
}
