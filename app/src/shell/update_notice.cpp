#include "shell/update_notice.hpp"

#include <gtk/gtk.h>

#include <chrono>

#include "shell/main_thread.hpp"

namespace tolvo::shell {

namespace {

// One notification, replaced as more updates end.
constexpr const char* kNoticeId = "update-ends";
// How long ends are gathered into one notice.
constexpr std::chrono::milliseconds kGathering{500};

}  // namespace

UpdateNotices::UpdateNotices(GApplication* app) : app_(G_APPLICATION(g_object_ref(app))) {}

UpdateNotices::~UpdateNotices() {
  set_window(nullptr);
  g_object_unref(app_);
}

void UpdateNotices::set_window(GtkWindow* window) {
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
  window_ = window;
  if (window_ == nullptr) {
    return;
  }
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  g_signal_connect(window_, "notify::is-active",
                   G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer data) {
                     if (gtk_window_is_active(w)) {
                       static_cast<UpdateNotices*>(data)->window_focused();
                     }
                   }),
                   this);
}

void UpdateNotices::update_ended(const UpdateEnd& end) {
  run_on_main([self = shared_from_this(), end] { self->on_main(end); });
}

void UpdateNotices::on_main(const UpdateEnd& end) {
  // In front of the user the page's own notice says it.
  if (window_ == nullptr || gtk_window_is_active(window_) ||
      g_application_get_dbus_connection(app_) == nullptr) {
    return;
  }
  tally_.add(end);
  // Updates started together end together: one word for all of them. (A
  // notice sent again before the server has answered the last one would
  // show up beside it instead of replacing it.)
  if (!send_pending_) {
    send_pending_ = true;
    post_to_main([self = shared_from_this()] { self->send(); }, kGathering);
  }
}

void UpdateNotices::send() {
  send_pending_ = false;
  if (tally_.empty() || window_ == nullptr || gtk_window_is_active(window_)) {
    return;
  }
  g_autoptr(GNotification) notice = g_notification_new(tally_.title().c_str());
  g_notification_set_body(notice, tally_.summary().c_str());
  // A click raises the window (the application's "raise" action).
  g_notification_set_default_action(notice, "app.raise");
  g_application_send_notification(app_, kNoticeId, notice);
}

// Seen now: the next word starts from nothing, and the old one goes.
void UpdateNotices::window_focused() {
  if (tally_.empty()) {
    return;
  }
  tally_.clear();
  g_application_withdraw_notification(app_, kNoticeId);
}

}  // namespace tolvo::shell
