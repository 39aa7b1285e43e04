#include "shell/event_sink.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/main_thread.hpp"
#include "shell/page_scheme.hpp"

namespace tolvo::shell {
namespace {

// The body run for every pushed event; name and payload arrive as arguments,
// never in the source.
constexpr std::string_view kEventDispatchBody =
    "return typeof window.__TOLVO_EVENT__ === 'function' ? window.__TOLVO_EVENT__(name, payload) "
    ": -1;";

void on_push_taken(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::function<void()>> taken(static_cast<std::function<void()>*>(data));
  // Whether the page's listeners ran or failed, the push is done.
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error);
  (*taken)();
}

// The page of the slot's view, on the main thread.
class WebViewPageEnd : public PageEnd {
 public:
  explicit WebViewPageEnd(std::shared_ptr<ViewSlot> slot) : slot_(std::move(slot)) {}

  void hand_over(const std::string& event, std::string json, std::function<void()> taken) override {
    WebKitWebView* view = slot_->view;
    if (view == nullptr) {
      taken();
      return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_app_uri(uri)) {
      taken();
      return;
    }
    // GVariant strings must be UTF-8; the backend's JSON always is, but a
    // broken payload must not take the window down.
    gchar* payload = g_utf8_make_valid(json.c_str(), gssize(json.size()));
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_take_string(payload));
    // The builder's result is a floating reference that the call does not sink:
    // own it for the call, or every push leaks its payload.
    g_autoptr(GVariant) arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(
        view, kEventDispatchBody.data(), gssize(kEventDispatchBody.size()), arguments, nullptr,
        nullptr, nullptr, on_push_taken, new std::function<void()>(std::move(taken)));
  }

  [[nodiscard]] std::uint64_t document() const override { return slot_->documents.load(); }

 private:
  std::shared_ptr<ViewSlot> slot_;
};

}  // namespace

WebViewEventSink::WebViewEventSink(std::shared_ptr<ViewSlot> slot,
                                   std::chrono::milliseconds list_spacing)
    // Always later, never inside the caller: a burst of pushes from the main
    // thread itself is delivered once it has returned to the loop.
    : delivery_(EventDelivery::create(std::make_shared<WebViewPageEnd>(std::move(slot)),
                                      post_to_main, {list_spacing})) {}

void WebViewEventSink::emit(std::string_view event, std::string json) {
  delivery_->push({std::string(event), std::move(json), {}, {}});
}

void WebViewEventSink::push(Push p) {
  delivery_->push(std::move(p));
}

std::size_t WebViewEventSink::backlog() const {
  return delivery_->backlog();
}

}  // namespace tolvo::shell
