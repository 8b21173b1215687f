// The page's calls to the back end, one method per command, over `window.halvern`.
// Each returns a promise of the command's result; a failure rejects with the back end's message.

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
    runTool: (name, args) => call("run_tool", { name, arguments: args }),
    localStatus: () => call("local_status"),
    localDownload: () => call("local_download"),
    localStart: () => call("local_start"),
    localStop: () => call("local_stop"),
  };
}
