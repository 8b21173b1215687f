/*
 * Keeps each conversation as one pretty-printed JSON file named after its id, inside the app's
 * "conversations" data directory. Decoding goes through RecordReader on a strictly parsed tree,
 * with the fast reader tried first on every parse. Encoding uses templates that either copy or
 * move the record's strings into ordered JSON, and omits optional members the same way the fast
 * reader expects them to be absent. Listing reads and parses every file on each call and drops
 * unreadable or corrupt ones silently, while loading a single id reports the failure. Every
 * operation that takes an id validates it before building a path.
 */
#include "store/conversations.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/data_dir.h"
#include "core/text.h"
#include "store/conversation_fast_reader.h"
#include "store/search_text.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxIdBytes = 64;

// A name has the extension "json" when its last dot is not its first character and "json"
// follows it exactly (".json" alone has no extension).
bool has_json_extension(std::string_view name) {
  // For example, "a.json" passes, while ".json", "a.json.tmp" and "a.JSON" do not.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// Callers validate `id` first, so it contains only letters, digits, '-' and '_', and the file
// lands directly inside `dir`.
fs::path conversation_file(const fs::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".json");
}

// nlohmann prefixes its messages with "[json.exception.type_error.316] "; the user needs the rest.
std::string without_exception_prefix(std::string_view what) {
  // Text that does not start with '[' or has no "] " is returned whole.
  if (what.starts_with('[')) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// `needle` must already be lowercase. `buffer` is reused across messages and conversations so
// lowercasing does not allocate each time. Only the title and message contents are searched, not
// thinking or tool calls.
bool matches(const Conversation& conversation, std::string_view needle, std::string& buffer) {
  lowercase_into(conversation.title, buffer);
  if (buffer.find(needle) != std::string::npos) return true;
  for (const auto& message : conversation.messages) {
    lowercase_into(message.content, buffer);
    if (buffer.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Result<StoredToolCall> decode_stored_tool_call(const json& value) {
  // The reads return plain values, so a missing or mistyped member surfaces only through
  // `reader.finish()`, which is checked before the record is returned.
  RecordReader reader(value);
  StoredToolCall call;
  call.name = reader.required_string("name");
  call.arguments = reader.required_string("arguments");
  call.output = reader.required_string("output");
  call.ok = reader.required_bool("ok");
  call.sandbox = reader.nullable_string("sandbox");
  RETURN_IF_ERROR(reader.finish());
  return call;
}

Result<StoredMessage> decode_stored_message(const json& value) {
  RecordReader reader(value);
  StoredMessage message;
  message.role = reader.required_string("role");
  message.content = reader.required_string("content");
  message.thinking = reader.nullable_string("thinking");
  // A nested record's message becomes the outer one's as it stands.
  message.tool_calls =
      decode_each(reader, reader.optional_array("tool_calls"), decode_stored_tool_call, ElementFailure::as_is);
  // An absent created_at becomes "" and an absent truncated becomes false. These are the same
  // values the fast reader leaves for those members.
  message.created_at = reader.optional_string("created_at").value_or("");
  message.truncated = reader.optional_bool("truncated", false);
  RETURN_IF_ERROR(reader.finish());
  return message;
}

Result<Conversation> decode_conversation(const json& value) {
  RecordReader reader(value);
  Conversation conversation;
  conversation.id = reader.required_string("id");
  conversation.title = reader.required_string("title");
  conversation.provider = reader.required_string("provider");
  conversation.model = reader.required_string("model");
  conversation.updated_at = reader.required_string("updated_at");
  // Unlike a message's tool_calls, the messages array is required.
  const json& messages = reader.required_array("messages");
  conversation.messages = decode_each(reader, &messages, decode_stored_message, ElementFailure::as_is);
  RETURN_IF_ERROR(reader.finish());
  return conversation;
}

Result<Conversation> parse_conversation(std::string_view text) {
  // Listing parses every file at every call; the fast reader takes the files as this store writes
  // them, and the strict reader decides everything else and names the problem.
  if (auto conversation = read_conversation_fast(text)) return std::move(*conversation);
  // Only reached when the fast reader declines, so its failure message comes from the strict parse
  // or the decoder.
  ASSIGN_OR_RETURN(json value, parse_strict(text));
  return decode_conversation(value);
}

namespace {

// `Record` is a record or an rvalue of one: its texts are copied or moved along.
template <typename Call>
ordered_json encode_tool_call_from(Call&& call) {
  // Each string member is forwarded exactly once, so moving from an rvalue never reads a
  // moved-from string. The bool is copied, and an absent sandbox is left out entirely.
  ordered_json out = ordered_json::object();
  out["name"] = std::forward<Call>(call).name;
  out["arguments"] = std::forward<Call>(call).arguments;
  out["output"] = std::forward<Call>(call).output;
  out["ok"] = call.ok;
  if (call.sandbox) out["sandbox"] = *std::forward<Call>(call).sandbox;
  return out;
}

// Omits thinking when absent, tool_calls when empty and truncated when false; created_at is always
// written, even as "".
template <typename Message>
ordered_json encode_message_from(Message&& message) {
  ordered_json out = ordered_json::object();
  out["role"] = std::forward<Message>(message).role;
  out["content"] = std::forward<Message>(message).content;
  if (message.thinking) out["thinking"] = *std::forward<Message>(message).thinking;
  if (!message.tool_calls.empty()) {
    ordered_json calls = ordered_json::array();
    for (auto& call : message.tool_calls) {
      // Chosen at compile time: an rvalue message moves each call's strings, while an lvalue
      // copies them.
      if constexpr (std::is_rvalue_reference_v<Message&&>) {
        calls.push_back(encode_tool_call_from(std::move(call)));
      } else {
        calls.push_back(encode_tool_call_from(call));
      }
    }
    out["tool_calls"] = std::move(calls);
  }
  out["created_at"] = std::forward<Message>(message).created_at;
  if (message.truncated) out["truncated"] = true;
  return out;
}

template <typename Record>
ordered_json encode_conversation_from(Record&& conversation) {
  ordered_json out = ordered_json::object();
  out["id"] = std::forward<Record>(conversation).id;
  out["title"] = std::forward<Record>(conversation).title;
  out["provider"] = std::forward<Record>(conversation).provider;
  out["model"] = std::forward<Record>(conversation).model;
  out["updated_at"] = std::forward<Record>(conversation).updated_at;
  ordered_json messages = ordered_json::array();
  for (auto& message : conversation.messages) {
    if constexpr (std::is_rvalue_reference_v<Record&&>) {
      messages.push_back(encode_message_from(std::move(message)));
    } else {
      messages.push_back(encode_message_from(message));
    }
  }
  out["messages"] = std::move(messages);
  return out;
}

}  // namespace

ordered_json encode_stored_tool_call(const StoredToolCall& call) { return encode_tool_call_from(call); }
ordered_json encode_stored_message(const StoredMessage& message) { return encode_message_from(message); }
ordered_json encode_conversation(const Conversation& conversation) { return encode_conversation_from(conversation); }

ordered_json encode_conversations(const std::vector<Conversation>& conversations) {
  ordered_json out = ordered_json::array();
  for (const auto& conversation : conversations) out.push_back(encode_conversation_from(conversation));
  return out;
}

// The elements are left moved-from, so the vector is cleared rather than handed back holding
// hollow records.
ordered_json encode_conversations(std::vector<Conversation>&& conversations) {
  ordered_json out = ordered_json::array();
  for (auto& conversation : conversations) out.push_back(encode_conversation_from(std::move(conversation)));
  conversations.clear();
  return out;
}

Result<fs::path> conversations_dir() { return app_data_subdir("conversations"); }

void remove_stale_conversation_temp_files() {
  auto data = locate_app_data_dir();
  if (!data) return;
  // The target's ".json" (5 bytes) is cut off, and only names whose stem is a valid id count. For
  // example, "abc.json" qualifies, while "a b.json" does not.
  remove_stale_temp_files(*data / "conversations", [](std::string_view target) {
    return target.ends_with(".json") && validate_conversation_id(target.substr(0, target.size() - 5)).has_value();
  });
}

Status validate_conversation_id(std::string_view id) {
  // For example, "chat_1-a" passes, while "", a 65-byte id or "a/b" fails.
  if (id.empty() || id.size() > kMaxIdBytes) return fail("invalid conversation id");
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return fail("invalid conversation id");
  }
  return {};
}

Result<std::vector<Conversation>> read_all_conversations() {
  ASSIGN_OR_RETURN(fs::path dir, conversations_dir());
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return fail(fmt::format("cannot list {}: {}", dir.string(), system_error_text(errno)));
  // Closes the listing on every return path out of the loop.
  struct Closer {
    DIR* listing;
    ~Closer() { ::closedir(listing); }
  } closer{listing};

  std::vector<Conversation> conversations;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;  // the end, or an entry that could not be listed: nothing more to read
    std::string_view name = entry->d_name;
    if (!has_json_extension(name)) continue;
    auto text = read_file_bytes(dir / name);
    // Unreadable files and files that fail to parse are skipped without a message, so one corrupt
    // file does not hide the rest.
    if (!text) continue;
    auto conversation = parse_conversation(*text);
    if (!conversation) continue;
    conversations.push_back(std::move(*conversation));
  }
  // Newest first by plain string comparison of updated_at; stable, so equal stamps keep directory
  // order.
  std::stable_sort(conversations.begin(), conversations.end(),
                   [](const Conversation& a, const Conversation& b) { return a.updated_at > b.updated_at; });
  return conversations;
}

Result<std::vector<Conversation>> search_conversations(std::string_view query) {
  // Trimmed and lowercased once, so `matches` can compare against lowercased text; an empty or
  // all-space query returns every conversation.
  std::string needle = lowercase_unicode(trim_unicode(query));
  ASSIGN_OR_RETURN(std::vector<Conversation> all, read_all_conversations());
  if (needle.empty()) return all;
  std::vector<Conversation> found;
  std::string buffer;
  for (auto& conversation : all) {
    if (matches(conversation, needle, buffer)) found.push_back(std::move(conversation));
  }
  return found;
}

Result<Conversation> load_conversation(std::string_view id) {
  RETURN_IF_ERROR(validate_conversation_id(id));
  ASSIGN_OR_RETURN(fs::path dir, conversations_dir());
  auto text = read_file_bytes(conversation_file(dir, id));
  // Unlike listing, a single load reports both an unreadable file and a corrupt one, naming the
  // id.
  if (!text) return fail(fmt::format("cannot read {}: {}", id, text.error()));
  auto conversation = parse_conversation(*text);
  if (!conversation) return fail(fmt::format("conversation {} is corrupt: {}", id, conversation.error()));
  return std::move(*conversation);
}

Status save_conversation(const Conversation& conversation) {
  RETURN_IF_ERROR(validate_conversation_id(conversation.id));
  ASSIGN_OR_RETURN(fs::path dir, conversations_dir());
  std::string text;
  try {
    // The strict writer refuses text that is not UTF-8 instead of storing a replacement.
    text = encode_conversation(conversation).dump(2);
  } catch (const std::exception& error) {
    return fail(fmt::format("cannot encode: {}", without_exception_prefix(error.what())));
  }
  // The whole text is written in one atomic step, so readers never see a half-written file.
  return write_file_atomic(conversation_file(dir, conversation.id), text);
}

Status delete_conversation(std::string_view id) {
  RETURN_IF_ERROR(validate_conversation_id(id));
  ASSIGN_OR_RETURN(fs::path dir, conversations_dir());
  // A file that is already gone counts as deleted, so deleting the same id twice succeeds.
  if (::unlink(conversation_file(dir, id).c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("cannot delete {}: {}", id, system_error_text(errno)));
  }
  return {};
}

}  // namespace halvern
