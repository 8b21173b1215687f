/*
 * Registers the synchronous commands that read and change stored data: the provider catalogue, API
 * keys in the system key store, and saved conversations. register_store_commands is the only entry
 * point and adds the three groups in turn. Each handler reads its arguments through an ArgReader
 * named after the command and returns the first failure it meets. Commands that only change state
 * answer null.
 */
#include "app/command_table.h"
#include "app/commands.h"
#include "providers/catalogue.h"
#include "store/conversations.h"
#include "store/key_store.h"

namespace halvern {

namespace {

void register_catalogue_commands(CommandTable& table) {
  table.add("list_providers", CommandMode::sync,
            [](CommandContext&, const json&) -> Result<ordered_json> { return encode_provider_catalogue(); });
}

void register_key_commands(CommandTable& table) {
  table.add("key_status", CommandMode::sync, [](CommandContext&, const json&) -> Result<ordered_json> {
    ordered_json out = ordered_json::array();
    // One array element per status that key_status returns for the catalogue's provider ids, in
    // the order it returns them.
    for (const auto& status : key_status(system_key_store(), provider_ids())) out.push_back(encode_key_status(status));
    return out;
  });

  table.add("set_api_key", CommandMode::sync, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("set_api_key", args);
    ASSIGN_OR_RETURN(std::string provider, reader.string("provider"));
    // Both arguments are read before the key store is touched, so a missing "key" fails without
    // changing anything.
    ASSIGN_OR_RETURN(std::string key, reader.string("key"));
    RETURN_IF_ERROR(set_api_key(system_key_store(), provider, key));
    return nullptr;
  });

  table.add("delete_api_key", CommandMode::sync, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("delete_api_key", args);
    ASSIGN_OR_RETURN(std::string provider, reader.string("provider"));
    RETURN_IF_ERROR(delete_api_key(system_key_store(), provider));
    return nullptr;
  });
}

void register_conversation_commands(CommandTable& table) {
  table.add("list_conversations", CommandMode::sync, [](CommandContext&, const json&) -> Result<ordered_json> {
    ASSIGN_OR_RETURN(std::vector<Conversation> conversations, read_all_conversations());
    // The vector is moved into the encoder because it is not used again.
    return encode_conversations(std::move(conversations));
  });

  table.add("search_conversations", CommandMode::sync, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("search_conversations", args);
    ASSIGN_OR_RETURN(std::string query, reader.string("query"));
    // Search results are encoded the same way as the full list, so the page gets one shape from
    // both commands.
    ASSIGN_OR_RETURN(std::vector<Conversation> conversations, search_conversations(query));
    return encode_conversations(std::move(conversations));
  });

  table.add("load_conversation", CommandMode::sync, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("load_conversation", args);
    ASSIGN_OR_RETURN(std::string id, reader.string("id"));
    ASSIGN_OR_RETURN(Conversation conversation, load_conversation(id));
    return encode_conversation(conversation);
  });

  table.add("save_conversation", CommandMode::sync, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("save_conversation", args);
    // A record that fails to decode returns here, before anything is written.
    ASSIGN_OR_RETURN(Conversation conversation, reader.record<Conversation>("conversation", decode_conversation));
    RETURN_IF_ERROR(save_conversation(conversation));
    return nullptr;
  });

  table.add("delete_conversation", CommandMode::sync, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("delete_conversation", args);
    ASSIGN_OR_RETURN(std::string id, reader.string("id"));
    RETURN_IF_ERROR(delete_conversation(id));
    return nullptr;
  });
}

}  // namespace

// The three groups add distinct command names, so the order of these calls does not matter.
void register_store_commands(CommandTable& table) {
  register_catalogue_commands(table);
  register_key_commands(table);
  register_conversation_commands(table);
}

}  // namespace halvern
