// What a screen reader is told, heard where a screen reader hears it: an
// accessibility bus of the test's own (a private dbus-daemon with the AT-SPI
// registry on it), the page's web process speaking on it through WebKitGTK's
// bridge, and a listener for the events a screen reader acts on. The DOM is
// not read here.
#include <atspi/atspi.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "page_harness.hpp"
#include "session_bus.hpp"

namespace tolvo::test {
namespace {

constexpr const char* kRegistry = "/usr/libexec/at-spi2-registryd";

// The texts the bus carried: inserted text, and the text of inserted nodes.
struct Heard {
  int events = 0;
  AtspiAccessible* first_source = nullptr;  // where the page's tree came from
  std::vector<std::string> texts;
  bool has(const std::string& part) const {
    for (const auto& t : texts) {
      if (t.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

std::string text_of(AtspiAccessible* node) {
  std::string out;
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    if (gchar* all = atspi_text_get_text(text, 0, -1, nullptr)) {
      out = all;
      g_free(all);
    }
    g_object_unref(text);
  }
  if (out.empty()) {
    if (gchar* name = atspi_accessible_get_name(node, nullptr)) {
      out = name;
      g_free(name);
    }
  }
  return out;
}

void on_event(AtspiEvent* event, void* data) {
  auto* heard = static_cast<Heard*>(data);
  heard->events++;
  if (heard->first_source == nullptr && event->source != nullptr) {
    heard->first_source = ATSPI_ACCESSIBLE(g_object_ref(event->source));
  }
  const std::string type = event->type != nullptr ? event->type : "";
  if (type.rfind("object:text-changed:insert", 0) == 0 && G_VALUE_HOLDS_STRING(&event->any_data)) {
    heard->texts.emplace_back(g_value_get_string(&event->any_data));
  } else if (type.rfind("object:children-changed:add", 0) == 0 &&
             G_VALUE_HOLDS_OBJECT(&event->any_data)) {
    auto* child = ATSPI_ACCESSIBLE(g_value_get_object(&event->any_data));
    if (child != nullptr) {
      heard->texts.push_back(text_of(child));
    }
  }
}

// Reads every node at and below node, as a screen reader reads a document
// that has appeared: the page's process builds its accessible objects as they
// are asked for, and tells changes only of objects it has built. Returns how
// many status regions it met.
int read_tree(AtspiAccessible* node, int depth, int& budget) {
  if (--budget < 0) {
    return 0;
  }
  GError* error = nullptr;
  int regions = atspi_accessible_get_role(node, &error) == ATSPI_ROLE_STATUS_BAR ? 1 : 0;
  if (error != nullptr) {
    g_error_free(error);
    return 0;
  }
  const int children = depth > 0 ? atspi_accessible_get_child_count(node, nullptr) : 0;
  for (int i = 0; i < children; ++i) {
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
      regions += read_tree(child, depth - 1, budget);
      g_object_unref(child);
    }
  }
  return regions;
}

class AnnounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = prepare_display(); !why.empty()) {
      GTEST_SKIP() << "the page needs a display: " << why;
    }
    if (::access(kRegistry, X_OK) != 0) {
      GTEST_SKIP() << "no AT-SPI registry (" << kRegistry << "; package at-spi2-core)";
    }
    bus_ = std::make_unique<SessionBus>();
    ASSERT_FALSE(bus_->address().empty()) << bus_->why();
    // This process and the web process it starts speak on the test's bus only.
    ::setenv("AT_SPI_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::setenv("WEBKIT_A11Y_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("GTK_A11Y");
    auto registry = Process::start({kRegistry});
    ASSERT_TRUE(registry.ok()) << registry.error();
    registry_ = std::move(*registry);
    // The registry owns its name before any AT-SPI call is made.
    GError* error = nullptr;
    bus_link_ = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus_link_, nullptr) << error->message;
    ASSERT_TRUE(pump_until(
        [&] {
          GVariant* owned = g_dbus_connection_call_sync(
              bus_link_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "NameHasOwner", g_variant_new("(s)", "org.a11y.atspi.Registry"), nullptr,
              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
          gboolean has = FALSE;
          if (owned != nullptr) {
            g_variant_get(owned, "(b)", &has);
            g_variant_unref(owned);
          }
          return has == TRUE;
        },
        10s))
        << "the registry did not take its name";
    ASSERT_EQ(atspi_init(), 0) << "the listener could not join the bus";
    // A loaded machine answers a call late; a missing announcement is an
    // event that never comes, whatever this bound.
    atspi_set_timeout(10000, 15000);
    listener_ = atspi_event_listener_new(on_event, &heard_, nullptr);
    for (const char* type : {"object:children-changed", "object:text-changed"}) {
      ASSERT_TRUE(atspi_event_listener_register(listener_, type, nullptr)) << type;
    }
    ASSERT_EQ(page_.start(), "");
  }
  void TearDown() override {
    if (heard_.first_source != nullptr) {
      g_object_unref(heard_.first_source);
    }
    // The listener goes with the process.
    registry_.reset();
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
  }
  void render(const json& boards) {
    page_.emit("boards-updated", boards);
    ASSERT_TRUE(page_.wait_js("document.getElementById('board-table-body').rows.length === " +
                              std::to_string(boards.size())));
  }

  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Process> registry_;
  GDBusConnection* bus_link_ = nullptr;
  AtspiEventListener* listener_ = nullptr;
  Heard heard_;
  PageHarness page_;
};

TEST_F(AnnounceTest, TheEndOfAnUpdateIsHeardOnTheAccessibilityBus) {
  auto lab2 = [](json fields) {
    return board(with({{"id", "a2"}, {"hostname", "lab-2"}, {"ip", "10.0.0.2"}}, fields));
  };
  // The page's tree appears on the bus; a screen reader reads it, live
  // regions and all, before anything is told.
  ASSERT_TRUE(pump_until([&] { return heard_.first_source != nullptr; }, 10s))
      << "nothing came over the accessibility bus";
  ASSERT_TRUE(pump_until(
      [&] {
        int budget = 5000;
        return read_tree(heard_.first_source, 64, budget) >= 2;  // the count and the announcer
      },
      10s))
      << "the page's tree shows no live regions";
  render(json::array({lab2({{"update_state", "updating"},
                            {"update_progress", {{"progress", 5}, {"total", 10}}},
                            {"update_outcome", nullptr}})}));
  render(json::array(
      {lab2({{"firmware_version", "2.5.0"},
             {"update_outcome",
              {{"kind", "updated"}, {"text", "Updated to 2.5.0"}, {"ended_at", 1000}}}})}));
  EXPECT_TRUE(pump_until([&] { return heard_.has("lab-2 updated to 2.5.0"); }, 10s))
      << "heard: " << json(heard_.texts).dump();
}

}  // namespace
}  // namespace tolvo::test
