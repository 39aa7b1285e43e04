#include "shell/event_sink.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/main_thread.hpp"
#include "shell/page_scheme.hpp"

namespace tolvo::shell {
namespace {

// The body run for every pushed event; name and payload arrive as arguments,
// never in the source.
constexpr std::string_view kEventDispatchBody =
    "return typeof window.__TOLVO_EVENT__ === 'function' ? window.__TOLVO_EVENT__(name, payload) "
    ": -1;";

// The page hears a "scan-state" only once its script listens for it, but the
// first scan starts with the window and can end (its state pushed) before the
// page has loaded that far: a page that missed it would say "Scanning" on an
// empty network for good. So the last scan state that no listener took goes
// again ahead of the next event the page is handed, and on its own a moment
// later should none come (an empty network's list does not change, and a list
// the page has is not handed over again), until a listener takes it; a newer
// state replaces it.
struct ScanStateCarry {
  std::uint64_t latest = 0;  // counts the scan states handed over
  std::optional<std::string> unheard;
  bool retry_armed = false;
};

constexpr guint kUnheardRetryMs = 250;

struct PushDone {
  std::function<void()> taken;  // empty for a state sent again
  std::shared_ptr<ScanStateCarry> carry;
  std::shared_ptr<ViewSlot> slot;
  std::uint64_t scan_state = 0;  // which one this is; 0: another event
  std::string json;              // a scan state's own text
};

void dispatch(WebKitWebView* view, const std::string& event, const std::string& json,
              std::unique_ptr<PushDone> done);

struct UnheardRetry {
  std::shared_ptr<ViewSlot> slot;
  std::shared_ptr<ScanStateCarry> carry;
};
void arm_unheard_retry(const std::shared_ptr<ViewSlot>& slot,
                       const std::shared_ptr<ScanStateCarry>& carry);

// Sends the unheard scan state again once the retry's time is up, unless an
// event has taken it along (or a newer state replaced it) meanwhile.
gboolean send_unheard_again(gpointer data) {
  const auto* retry = static_cast<UnheardRetry*>(data);
  const std::shared_ptr<ScanStateCarry>& carry = retry->carry;
  carry->retry_armed = false;
  WebKitWebView* view = retry->slot->view;
  if (!carry->unheard || view == nullptr) {
    return G_SOURCE_REMOVE;
  }
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !is_app_uri(uri)) {
    arm_unheard_retry(retry->slot, carry);
    return G_SOURCE_REMOVE;
  }
  const std::string again = std::exchange(carry->unheard, std::nullopt).value();
  dispatch(view, std::string(events::kScanState), again,
           std::make_unique<PushDone>(PushDone{{}, carry, retry->slot, carry->latest, again}));
  return G_SOURCE_REMOVE;
}

void arm_unheard_retry(const std::shared_ptr<ViewSlot>& slot,
                       const std::shared_ptr<ScanStateCarry>& carry) {
  if (carry->retry_armed) {
    return;
  }
  carry->retry_armed = true;
  g_timeout_add_full(G_PRIORITY_DEFAULT, kUnheardRetryMs, send_unheard_again,
                     new UnheardRetry{slot, carry},
                     [](gpointer data) { delete static_cast<UnheardRetry*>(data); });
}

// Whether the page's listeners heard it: the dispatch counts them, and gives
// -1 while the page's bridge is not there yet.
bool heard(JSCValue* value) {
  return value != nullptr && jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
}

void on_push_taken(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PushDone> done(static_cast<PushDone*>(data));
  // Whether the page's listeners ran or failed, the push is done.
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error);
  if (done->scan_state != 0 && done->scan_state == done->carry->latest && !heard(value)) {
    done->carry->unheard = std::move(done->json);
    arm_unheard_retry(done->slot, done->carry);
  }
  if (done->taken) {
    done->taken();
  }
}

void dispatch(WebKitWebView* view, const std::string& event, const std::string& json,
              std::unique_ptr<PushDone> done) {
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
      nullptr, nullptr, on_push_taken, done.release());
}

// The page of the slot's view, on the main thread.
class WebViewPageEnd : public PageEnd {
 public:
  explicit WebViewPageEnd(std::shared_ptr<ViewSlot> slot) : slot_(std::move(slot)) {}

  void hand_over(const std::string& event, std::string json, std::function<void()> taken) override {
    const bool scan_state = event == events::kScanState;
    if (scan_state) {
      carry_->unheard.reset();
      ++carry_->latest;
    }
    WebKitWebView* view = slot_->view;
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (uri == nullptr || !is_app_uri(uri)) {
      if (scan_state) {
        carry_->unheard = std::move(json);  // for the page that comes
        arm_unheard_retry(slot_, carry_);
      }
      taken();
      return;
    }
    if (!scan_state && carry_->unheard) {
      const std::string again = std::exchange(carry_->unheard, std::nullopt).value();
      dispatch(view, std::string(events::kScanState), again,
               std::make_unique<PushDone>(PushDone{{}, carry_, slot_, carry_->latest, again}));
    }
    auto done = std::make_unique<PushDone>(PushDone{std::move(taken), carry_, slot_, 0, {}});
    if (scan_state) {
      done->scan_state = carry_->latest;
      done->json = json;
    }
    dispatch(view, event, json, std::move(done));
  }

  [[nodiscard]] std::uint64_t document() const override { return slot_->documents.load(); }

 private:
  std::shared_ptr<ViewSlot> slot_;
  std::shared_ptr<ScanStateCarry> carry_ = std::make_shared<ScanStateCarry>();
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
