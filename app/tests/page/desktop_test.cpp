// The desktop services: the system clipboard and the URL-opening service.
#include "shell/desktop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "page_harness.hpp"

namespace tolvo::test {
namespace {

TEST(Clipboard, KeepsTheTextExactlyAsGiven) {
  if (const std::string why = prepare_display(); !why.empty()) {
    GTEST_SKIP() << "the clipboard needs a display: " << why;
  }
  shell::GtkClipboardService clipboard;
  // Surrounding spaces and multi-byte UTF-8 must both come back byte for byte.
  for (const std::string text : {" 10.0.0.5 ", "192.168.1.20", "ünïcode · text"}) {
    ASSERT_TRUE(clipboard.set_text(text).ok());
    // Reads through GTK directly, not through the service under test. The returned string belongs
    // to the caller, and g_autofree releases it on each pass, even when an assertion leaves early.
    g_autofree gchar* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(got, nullptr) << text;
    EXPECT_EQ(std::string(got), text);
  }
}

TEST(Clipboard, RefusesCallsOffTheMainThread) {
  if (const std::string why = prepare_display(); !why.empty()) {
    GTEST_SKIP() << "the clipboard needs a display: " << why;
  }
  shell::GtkClipboardService clipboard;
  Status status = Ok{};
  // The join comes before status is read, so the thread has finished writing it. As status starts
  // out as Ok, the check below fails unless the call really returned an error.
  std::thread([&] { status = clipboard.set_text("x"); }).join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "The clipboard can only be used from the main thread");
}

TEST(UrlOpener, HandsOnlyWebMailAndPhoneAddressesToTheDesktop) {
  // Only refusals are tried here: an allowed address would start a browser.
  shell::DesktopUrlOpener opener;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share",
                          "x-scheme-handler:run", "not a url"}) {
    // Text with no scheme at all gets the same refusal as a scheme that is not on the list.
    const Status status = opener.open(url);
    ASSERT_FALSE(status.ok()) << url;
    EXPECT_EQ(status.error(), "Refused to open an address that is not http, https, mailto or tel")
        << url;
  }
}

}  // namespace
}  // namespace tolvo::test
