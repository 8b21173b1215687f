#pragma once

#include <memory>
#include <utility>

#include <cairo.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace halvern::gtk {

// How to take and drop one reference of a counted GLib-style type. Only the types listed here
// have traits, so a pointer that is not counted this way cannot be put in a `Ref` by mistake.
template <typename T>
struct RefTraits;

#define HALVERN_REF_TRAITS(Type, ref_function, unref_function) \
  template <>                                                  \
  struct RefTraits<Type> {                                     \
    static void ref(Type* pointer) { ref_function(pointer); }  \
    static void unref(Type* pointer) { unref_function(pointer); } \
  }
#define HALVERN_GOBJECT_REF_TRAITS(Type) HALVERN_REF_TRAITS(Type, g_object_ref, g_object_unref)

HALVERN_GOBJECT_REF_TRAITS(GdkPixbuf);
HALVERN_GOBJECT_REF_TRAITS(GInputStream);
HALVERN_GOBJECT_REF_TRAITS(GtkApplication);
HALVERN_GOBJECT_REF_TRAITS(JSCContext);
HALVERN_GOBJECT_REF_TRAITS(JSCValue);
HALVERN_GOBJECT_REF_TRAITS(WebKitURISchemeResponse);
HALVERN_GOBJECT_REF_TRAITS(WebKitUserContentManager);
HALVERN_GOBJECT_REF_TRAITS(WebKitWebContext);
HALVERN_REF_TRAITS(GBytes, g_bytes_ref, g_bytes_unref);
HALVERN_REF_TRAITS(GUri, g_uri_ref, g_uri_unref);
HALVERN_REF_TRAITS(WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref);
HALVERN_REF_TRAITS(WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref);
HALVERN_REF_TRAITS(cairo_surface_t, cairo_surface_reference, cairo_surface_destroy);

#undef HALVERN_GOBJECT_REF_TRAITS
#undef HALVERN_REF_TRAITS

// Owns one reference of a counted object and drops it when destroyed. A copy takes a reference
// of its own, so a copy can travel into a callback and the object lives as long as any holder.
// Thread-safety is that of the type's own counting (atomic for GObjects and the WebKit boxes).
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns: the result of a *_new or a *_finish call.
  static Ref adopt(T* pointer) {
    Ref held;
    held.m_pointer = pointer;
    return held;
  }
  // Takes a new reference on an object the caller only borrows, such as a signal argument.
  static Ref share(T* pointer) {
    if (pointer) RefTraits<T>::ref(pointer);
    return adopt(pointer);
  }

  Ref(const Ref& other) : m_pointer(other.m_pointer) {
    if (m_pointer) RefTraits<T>::ref(m_pointer);
  }
  Ref(Ref&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(m_pointer, other.m_pointer);
    return *this;
  }
  ~Ref() { reset(); }

  T* get() const { return m_pointer; }
  explicit operator bool() const { return m_pointer != nullptr; }
  // Gives the reference up, for a call documented to take it over.
  T* release() { return std::exchange(m_pointer, nullptr); }
  void reset() {
    if (T* pointer = std::exchange(m_pointer, nullptr)) RefTraits<T>::unref(pointer);
  }

 private:
  T* m_pointer = nullptr;
};

template <auto free_function>
struct FreeWith {
  template <typename T>
  void operator()(T* pointer) const {
    free_function(pointer);
  }
};

// Sole owners of things GLib hands out without a count.
using OwnedText = std::unique_ptr<gchar, FreeWith<g_free>>;
using OwnedError = std::unique_ptr<GError, FreeWith<g_error_free>>;

// For a GError** out-parameter: `ErrorSlot error; call(..., error.out()); error.message()`.
class ErrorSlot {
 public:
  GError** out() { return &m_raw; }
  ~ErrorSlot() {
    if (m_raw) g_error_free(m_raw);
  }
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  // The error's text, or "?" when the call failed without saying why.
  const char* message() const { return m_raw && m_raw->message ? m_raw->message : "?"; }

 private:
  GError* m_raw = nullptr;
};

}  // namespace halvern::gtk
