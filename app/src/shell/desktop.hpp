// The desktop services behind the commands: the system clipboard and the
// URL-opening service.
#pragma once

#include "commands.hpp"

namespace tolvo::shell {

// The GTK clipboard. Puts plain text on CLIPBOARD and asks the clipboard
// manager to keep it after the program lets go. Main thread only.
class GtkClipboardService : public commands::Clipboard {
 public:
  Status set_text(const std::string& text) override;
};

// Hands an address to the desktop's default handler and does not wait for it.
// Only http, https, mailto and tel are handed on: any other scheme could start
// an arbitrary local handler. Safe from any thread.
class DesktopUrlOpener : public commands::UrlOpener {
 public:
  Status open(const std::string& url) override;
};

}  // namespace tolvo::shell
