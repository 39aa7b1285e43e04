/*
 * Puts text on the desktop clipboard and opens addresses in the user's default program. Each
 * obstacle comes back as an Error with a readable text.
 */
#include "shell/desktop.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/main_thread.hpp"

namespace tolvo::shell {

Status GtkClipboardService::set_text(const std::string& text) {
  // GTK may only be used from its own thread. A call from another is refused, not forwarded.
  if (!is_main_thread()) {
    return Error{"The clipboard can only be used from the main thread"};
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return Error{"No display: the clipboard is not available"};
  }
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) {
    return Error{"The clipboard is not available"};
  }
  gtk_clipboard_set_text(clipboard, text.data(), gint(text.size()));
  // Asks the clipboard manager to keep the text after the program ends.
  gtk_clipboard_store(clipboard);
  return Ok{};
}

Status DesktopUrlOpener::open(const std::string& url) {
  // Checked before the launch, since the desktop would also start handlers for other schemes, such
  // as file.
  if (!commands::is_allowed_external_url(url)) {
    return Error{"Refused to open an address that is not http, https, mailto or tel"};
  }
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return Error{error != nullptr ? error->message : "Unable to open the address"};
  }
  return Ok{};
}

}  // namespace tolvo::shell
