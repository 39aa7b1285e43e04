// The event sink of the window: pushes the backend's events into the page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "event_delivery.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tolvo::shell {

// The web view that events go to; cleared when the view goes away. Main thread only.
struct ViewSlot {
  WebKitWebView* view = nullptr;
  // Counts the documents the view has committed to; read from any thread.
  std::atomic<std::uint64_t> documents{0};
};

// Pushes events into the page of the slot's view. emit and push may be called
// from any thread; the push itself happens on the main thread and its failures
// are ignored. Delivery follows EventDelivery: order kept, only the latest
// snapshot handed over, its text made then, one snapshot at a time in the page.
// A push counts in the backlog from emit until the page's listeners have run
// (or the push was dropped or replaced).
class WebViewEventSink : public EventSink {
 public:
  WebViewEventSink(std::shared_ptr<ViewSlot> slot, std::chrono::milliseconds list_spacing);
  void emit(std::string_view event, std::string json) override;
  void push(Push p) override;
  [[nodiscard]] std::size_t backlog() const override;

 private:
  std::shared_ptr<EventDelivery> delivery_;
};

}  // namespace tolvo::shell
