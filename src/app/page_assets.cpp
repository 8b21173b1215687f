/*
 * Reads files of the page compiled into the program's GResource bundle under one root, and maps
 * file names to media types.
 */
#include "app/page_assets.h"

#include <gio/gio.h>

namespace halvern {

namespace {

constexpr std::string_view kResourceRoot = "/com/halvern/app/ui/";

}  // namespace

const char* content_type_for(std::string_view path) {
  // Suffixes match case-sensitively, so "INDEX.HTML" gets application/octet-stream.
  auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js") || ends_with(".mjs")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".json")) return "application/json";
  if (ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

GBytes* embedded_page_bytes(std::string_view relative_path) {
  // E.g. "index.html" is looked up as "/com/halvern/app/ui/index.html". The lookup error is
  // discarded, so any failure gives null.
  std::string resource = std::string(kResourceRoot) + std::string(relative_path);
  return g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

std::optional<std::string> embedded_page_file(std::string_view relative_path) {
  GBytes* bytes = embedded_page_bytes(relative_path);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The bytes are copied before the reference is dropped, so the returned string owns its text.
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

}  // namespace halvern
