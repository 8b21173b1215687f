/*
 * Serves the page embedded in the program under the halvern scheme. register_asset_scheme hooks
 * serve_asset into a WebKit context. serve_asset answers each request in one of two ways: with the
 * embedded bytes plus fixed security and caching headers, or with a not-found error.
 */
#include "app/gtk/assets.h"

#include <libsoup/soup.h>

#include "app/gtk/glib_ref.h"

namespace halvern::gtk {

namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
  OwnedError error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  // Only halvern://app/... exists; anything else (another host, a path with "..") is not found.
  auto uri = Ref<GUri>::adopt(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
  // An address that GLib cannot parse is answered as not found, like any other unknown asset.
  if (!uri) return finish_not_found(request);
  const char* host_part = g_uri_get_host(uri.get());
  std::string host = host_part ? host_part : "";
  std::string path = g_uri_get_path(uri.get());
  if (host != "app" || path.find("..") != std::string::npos) return finish_not_found(request);
  if (path.empty() || path == "/") path = "/index.html";
  // Here the path always starts with a slash. substr(1) drops it, so "/assets/bridge.js" is looked
  // up as "assets/bridge.js". A path without a matching embedded asset ends as not found.
  auto bytes = Ref<GBytes>::adopt(embedded_page_bytes(std::string_view(path).substr(1)));
  if (!bytes) return finish_not_found(request);
  gsize size = g_bytes_get_size(bytes.get());
  auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response =
      Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type_for(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header set replaces the one built by set_content_type, so it carries the type itself.
  soup_message_headers_append(headers, "Content-Type", content_type_for(path));
  // Every asset carries the same policy, whatever its type. no-store keeps WebKit from reusing an
  // earlier copy of the bytes.
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_asset, nullptr, nullptr);
}

}  // namespace halvern::gtk
