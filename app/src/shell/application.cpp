/*
 * Registers the program as a GtkApplication and lets any activation present one weakly held
 * window. register_on_session_bus connects the handlers first and registers after; the outcome
 * decides the rest. A remote instance only forwards an activation through raise_primary, while a
 * registered primary one also gets the notices object, which set_window keeps pointed at the same
 * window.
 */
#include "shell/application.hpp"

#include <gtk/gtk.h>

#include <string>

#include "shell/update_notice.hpp"

namespace tolvo::shell {
namespace {

constexpr const char* kRaiseAction = "raise";

}  // namespace

struct Instance::Impl {
  // An owned reference, given up in ~Instance. The signal handlers carry the raw address of this
  // Impl, which stays the same when the unique_ptr is moved into the Instance.
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;  // weak
  bool registered = false;
  bool remote = false;
  std::shared_ptr<UpdateNotices> notices;

  void raise() const {
    if (window != nullptr) {
      gtk_window_present(window);
    }
  }

  void forget_window() {
    if (window != nullptr) {
      // GObject holds the address of the field, so the registration must go before the field
      // changes or the Impl is freed.
      g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
      window = nullptr;
    }
  }
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Instance::~Instance() {
  // Others may still share the notices object, so it is told that the window is gone.
  if (impl_->notices) {
    impl_->notices->set_window(nullptr);
  }
  impl_->forget_window();
  g_action_map_remove_action(G_ACTION_MAP(impl_->app), kRaiseAction);
  // The application may outlive this reference, so nothing that points at the Impl may stay
  // connected to it.
  g_signal_handlers_disconnect_by_data(impl_->app, impl_.get());
  g_object_unref(impl_->app);
}

std::unique_ptr<Instance> Instance::register_on_session_bus(std::string_view app_id) {
  auto impl = std::make_unique<Impl>();
  impl->app = gtk_application_new(std::string(app_id).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     static_cast<Impl*>(data)->raise();
                   }),
                   impl.get());
  // What a click on a notification does.
  g_autoptr(GSimpleAction) raise = g_simple_action_new(kRaiseAction, nullptr);
  g_signal_connect(raise, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     static_cast<Impl*>(data)->raise();
                   }),
                   impl.get());
  g_action_map_add_action(G_ACTION_MAP(impl->app), G_ACTION(raise));
  // A bus that cannot be reached is no failure: the program then runs alone.
  impl->registered = g_application_register(G_APPLICATION(impl->app), nullptr, nullptr) != FALSE;
  // Only a registered application can be asked whether it is remote. A failed registration leaves
  // this false, so primary() is true.
  impl->remote = impl->registered && g_application_get_is_remote(G_APPLICATION(impl->app));
  if (impl->registered && !impl->remote) {
    impl->notices = std::make_shared<UpdateNotices>(G_APPLICATION(impl->app));
  }
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

bool Instance::primary() const {
  return !impl_->remote;
}

void Instance::raise_primary() const {
  if (!impl_->remote) {
    return;
  }
  GApplication* app = G_APPLICATION(impl_->app);
  g_application_activate(app);
  // The request is queued on the connection; it must leave before the process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
}

void Instance::set_window(GtkWindow* window) {
  impl_->forget_window();
  impl_->window = window;
  if (window != nullptr) {
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&impl_->window));
    if (impl_->registered && !impl_->remote) {
      gtk_window_set_application(window, impl_->app);
    }
  }
  if (impl_->notices) {
    impl_->notices->set_window(window);
  }
}

std::shared_ptr<UpdateEndListener> Instance::update_end_notices() const {
  return impl_->notices;
}

GtkApplication* Instance::application() const {
  return impl_->app;
}

}  // namespace tolvo::shell
