#pragma once

// The conversation store: one JSON file per conversation in the "conversations" folder of the
// data directory. The page builds every record; the store checks the id, keeps the file whole and
// answers listing and search. Nothing is cached: every call reads the folder.
//
// All functions are meant for the thread that runs the synchronous commands; they share no state,
// so other threads may call them too (the last writer of a file wins).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace halvern {

// One tool call of an assistant turn, with its result. All four members are required.
struct StoredToolCall {
  std::string name;
  std::string arguments;  // the call's JSON arguments as text, never a nested object
  std::string output;
  bool ok = false;
  // What the command sandbox let the call do ("Sandboxed: no network, …"), for the card; written
  // only when present.
  std::optional<std::string> sandbox;

  bool operator==(const StoredToolCall&) const = default;
};

struct StoredMessage {
  std::string role;
  std::string content;
  std::optional<std::string> thinking;     // absent or null reads as absent; written only when present
  std::vector<StoredToolCall> tool_calls;  // absent reads as empty; written only when not empty
  std::string created_at;                  // absent reads as ""; always written
  bool truncated = false;                  // the token limit cut the answer; written only when true

  bool operator==(const StoredMessage&) const = default;
};

struct Conversation {
  std::string id;
  std::string title;
  std::string provider;
  std::string model;
  std::string updated_at;  // opaque text; listing sorts on it byte by byte
  std::vector<StoredMessage> messages;

  bool operator==(const Conversation&) const = default;
};

// Strict decoding of one JSON value: undeclared members ignored, missing required members and
// wrong types refused with the reader's message ("missing field `title`", ...). Duplicate members
// are refused by `parse_strict`, which produced the value.
Result<StoredToolCall> decode_stored_tool_call(const json& value);
Result<StoredMessage> decode_stored_message(const json& value);
Result<Conversation> decode_conversation(const json& value);

// Parses one conversation text (only white space may follow it); fails with the reader's message.
Result<Conversation> parse_conversation(std::string_view text);

// Records with their members in declaration order, optional members left out as stored.
ordered_json encode_stored_tool_call(const StoredToolCall& call);
ordered_json encode_stored_message(const StoredMessage& message);
ordered_json encode_conversation(const Conversation& conversation);
ordered_json encode_conversations(const std::vector<Conversation>& conversations);
// The same, moving the texts instead of copying them (a listing can hold tens of megabytes).
ordered_json encode_conversations(std::vector<Conversation>&& conversations);

// The folder, created with its missing parents at every call. Fails with the data directory's
// message or "cannot create {}: {}".
Result<std::filesystem::path> conversations_dir();

// Removes the temporary files that interrupted saves left in the folder ("{id}.json" targets
// only; see remove_stale_temp_files). Creates nothing; never fails. For start-up.
void remove_stale_conversation_temp_files();

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'; otherwise "invalid conversation id".
// Checked before any path is built from an id, so no id can name a file outside the folder.
Status validate_conversation_id(std::string_view id);

// Every conversation in the folder that reads and parses, newest `updated_at` first (byte-wise,
// stable). Files that are not "*.json", cannot be read or do not parse are left out silently.
// Fails with the folder's messages or "cannot list {}: {}".
Result<std::vector<Conversation>> read_all_conversations();

// The conversations whose title, or the content of one of whose messages, contains `query`
// (Unicode white space trimmed, both sides fully lower-cased). An empty query lists everything.
Result<std::vector<Conversation>> search_conversations(std::string_view query);

// "invalid conversation id", the folder's messages, "cannot read {}: {}" (id, system text),
// "conversation {} is corrupt: {}" (id, reader's message).
Result<Conversation> load_conversation(std::string_view id);

// Replaces the file whole through a temporary file and a rename, so a crash leaves either the old
// or the new text. "invalid conversation id" (nothing written), the folder's messages,
// "cannot encode: {}", "cannot write {}: {}" (full path, system text).
Status save_conversation(const Conversation& conversation);

// A missing file is success. "invalid conversation id", the folder's messages,
// "cannot delete {}: {}" (id, system text).
Status delete_conversation(std::string_view id);

}  // namespace halvern
