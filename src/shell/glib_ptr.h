#pragma once
// Owning holders for GLib memory, so a reference or a string is given back on every path
// out of a function, early returns included. Private to the shell.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace ostrel::shell {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};

struct GErrorDeleter {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};

// A GObject (or subclass) reference we own: `GObjectPtr<GdkPixbuf> p(gdk_pixbuf_new(...))`.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A string (or other g_malloc'ed block) we own.
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Takes ownership of a GObject reference returned to us: `auto file = adopt(g_file_new_for_path(p))`.
template <typename T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

}  // namespace ostrel::shell
