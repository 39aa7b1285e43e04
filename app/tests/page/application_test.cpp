// The program as a citizen of the desktop session: the one instance on a
// private session bus, and the notification that sums up the updates which
// ended while its window was not focused, shown by a notification server of
// the test's own.
#include "shell/application.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "page_harness.hpp"
#include "session_bus.hpp"

namespace tolvo::test {
namespace {

constexpr const char* kNotificationsXml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)XML";

// What a desktop's notification server does, recorded: every notification
// shown (with the one it replaces), every one closed; and a click.
class NotificationServer {
 public:
  struct Shown {
    guint32 id = 0;
    guint32 replaces = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
  };

  explicit NotificationServer(const std::string& address) {
    g_autoptr(GError) error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationServer::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      node_->interfaces[0], &vtable, this, nullptr, nullptr);
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 reply = 0;
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &reply);
    }
    ready_ = reply == 1;  // the primary owner
  }
  ~NotificationServer() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_ != nullptr) {
      g_dbus_node_info_unref(node_);
    }
  }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::vector<Shown>& shown() const { return shown_; }
  [[nodiscard]] const std::vector<guint32>& closed() const { return closed_; }

  // The user clicks the notification itself.
  void click(guint32 id) const {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      g_autoptr(GVariantIter) actions = nullptr;
      g_autoptr(GVariant) hints = nullptr;
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      Shown shown{replaces != 0 ? replaces : ++self->next_id_, replaces, summary, body, {}};
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) {
        shown.actions.emplace_back(action);
      }
      self->shown_.push_back(shown);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      self->closed_.push_back(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "test", "tolvo", "1", "1.2"));
    }
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  bool ready_ = false;
  guint32 next_id_ = 0;
  std::vector<Shown> shown_;
  std::vector<guint32> closed_;
};

GtkWindow* shown_window(const char* title) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, title);
  gtk_window_set_default_size(window, 200, 150);
  gtk_widget_show_all(GTK_WIDGET(window));
  return window;
}

// The program's registration on a private session bus, with a notification
// server on the same bus, and a window of another program to take the focus.
class OnSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = prepare_display(); !why.empty()) {
      GTEST_SKIP() << "needs a display: " << why;
    }
    if (find_program("dbus-daemon").empty()) {
      GTEST_SKIP() << "needs dbus-daemon (package dbus)";
    }
    bus_ = std::make_unique<SessionBus>();
    ASSERT_FALSE(bus_->address().empty()) << bus_->why();
    // Read when the session bus is first connected to, which is below.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    server_ = std::make_unique<NotificationServer>(bus_->address());
    ASSERT_TRUE(server_->ready()) << "the test's notification server does not own its name";
    instance_ = shell::Instance::register_on_session_bus("com.corvanel.tolvo");
    ASSERT_TRUE(instance_->primary());
    window_ = shown_window("Corvanel Tolvo");
    instance_->set_window(window_);
    other_ = shown_window("another program");
  }

  void TearDown() override {
    instance_.reset();
    for (GtkWindow* w : {window_, other_}) {
      if (w != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(w));
      }
    }
    server_.reset();
    bus_.reset();
  }

  // Another program's window has the focus.
  bool focus_elsewhere() {
    gtk_window_present(other_);
    return pump_until(
        [&] { return gtk_window_is_active(other_) && !gtk_window_is_active(window_); });
  }

  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<NotificationServer> server_;
  std::unique_ptr<shell::Instance> instance_;
  GtkWindow* window_ = nullptr;
  GtkWindow* other_ = nullptr;
};

TEST_F(OnSessionBus, UpdatesEndedInTheBackgroundGiveOneNoticeWhoseClickRaisesTheWindow) {
  ASSERT_TRUE(focus_elsewhere());
  auto notices = instance_->update_end_notices();
  ASSERT_TRUE(notices);
  // The monitors end on the task runtime's threads.
  std::thread([&] {
    notices->update_ended({"rack-5", board::OutcomeKind::updated, "Updated to 2.5.0"});
    notices->update_ended({"rack-6", board::OutcomeKind::lost, "Did not come back"});
    notices->update_ended({"rack-7", board::OutcomeKind::updated, "Updated to 2.5.0"});
  }).join();
  // Ended together: one notice for all three.
  ASSERT_TRUE(pump_until([&] { return server_->shown().size() == 1; }));
  pump_for(1s);
  ASSERT_EQ(server_->shown().size(), 1u);
  EXPECT_EQ(server_->shown()[0].summary, "Firmware updates finished");
  EXPECT_EQ(server_->shown()[0].body, "2 boards updated, 1 did not come back");
  EXPECT_EQ(server_->shown()[0].actions, (std::vector<std::string>{"default", ""}))
      << "a click on the notice itself does something";

  // One more later: the same notice, replaced, counts it too.
  notices->update_ended({"rack-8", board::OutcomeKind::updated, "Updated to 2.5.0"});
  ASSERT_TRUE(pump_until([&] { return server_->shown().size() == 2; }));
  const auto shown = server_->shown();
  EXPECT_EQ(shown[1].replaces, shown[0].id) << "one notice, replaced as more updates end";
  EXPECT_EQ(shown[1].body, "3 boards updated, 1 did not come back");

  server_->click(shown[1].id);
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(window_); }))
      << "a click on the notice raises and focuses the window";
  // Seen now: what ends next starts a new count.

  notices->update_ended({"rack-9", board::OutcomeKind::updated, "Updated to 2.5.0"});
  pump_for(1s);
  EXPECT_EQ(server_->shown().size(), 2u) << "nothing while the window is focused";

  ASSERT_TRUE(focus_elsewhere());
  notices->update_ended({"rack-10", board::OutcomeKind::lost, "Did not come back"});
  ASSERT_TRUE(pump_until([&] { return server_->shown().size() == 3; }));
  EXPECT_EQ(server_->shown()[2].body, "rack-10: Did not come back");
  // The user comes back to the window: the notice is seen, and it goes. (GLib
  // can close it once the server's answer, which names it, is back: that
  // takes a moment, not a second.)
  pump_for(1s);
  gtk_window_present(window_);
  EXPECT_TRUE(pump_until([&] { return !server_->closed().empty(); }));
  EXPECT_EQ(server_->closed(), std::vector<guint32>{server_->shown()[2].id});
}

}  // namespace
}  // namespace tolvo::test
