/*
 * Carries command calls from the page to the backend, and answers and events back. The page script
 * posts a call as JSON text, parse_command_message checks it, and make_answer wraps the WebKit
 * reply so that the result returns as a two-element array, which the script turns into a resolved
 * or rejected promise. Events go the other way: WebViewEventSink pushes them into an
 * EventDelivery, which is given WebViewPageEnd to run the dispatcher in the page and post_to_main
 * to schedule work. WebKit and JavaScriptCore objects are used on the main thread.
 */
#include "shell/bridge.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <mutex>

#include "shell/main_thread.hpp"
#include "shell/page_scheme.hpp"

namespace tolvo::shell {
namespace {

// Installed at document start, top frame only, before any script of the page.
// It keeps its own references to the message channels and JSON, so that
// nothing the page does later changes how a call travels.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (location.protocol !== "tolvo:" || location.host !== "localhost") return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const commandChannel = handlers && handlers.tolvo;
  const shellChannel = handlers && handlers.tolvo_shell;
  if (!commandChannel || !shellChannel) return;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const errorText = (e) => (e && typeof e.message === "string" ? e.message : String(e));

  function unwrap(reply) {
    let answer;
    try {
      answer = parse(reply);
    } catch (e) {
      throw "Malformed answer from the shell";
    }
    if (!Array.isArray(answer) || answer.length !== 2) throw "Malformed answer from the shell";
    if (answer[0] !== true) throw String(answer[1]);
    return answer[1];
  }

  function send(channel, message) {
    let text;
    try {
      text = stringify(message);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return channel.postMessage(text).then(unwrap, (e) => {
      throw errorText(e);
    });
  }

  function invoke(cmd, args) {
    if (typeof cmd !== "string") return Promise.reject("A command name must be a string");
    return send(commandChannel, { cmd, args: args === undefined ? null : args });
  }

  const listeners = new Map();
  let nextId = 1;

  function listen(event, callback) {
    if (typeof event !== "string" || typeof callback !== "function") {
      return Promise.reject("listen needs an event name and a callback");
    }
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return Promise.resolve(() => {
      const set = listeners.get(event);
      if (set) set.delete(id);
    });
  }

  function dispatch(event, payloadText) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return 0;
    let payload;
    if (typeof payloadText === "string" && payloadText !== "") {
      try {
        payload = parse(payloadText);
      } catch (e) {
        payload = undefined;
      }
    }
    for (const [id, callback] of [...set]) {
      try {
        callback({ event, id, payload });
      } catch (e) {
        console.error("Event listener failed:", e);
      }
    }
    return set.size;
  }

  const getVersion = () => send(shellChannel, { op: "app_version" });
  const getName = () => send(shellChannel, { op: "app_name" });

  Object.defineProperty(window, "__TOLVO_EVENT__", { value: dispatch });
  Object.defineProperty(window, "__TOLVO__", {
    value: Object.freeze({ invoke, listen, getVersion, getName }),
    enumerable: true,
  });
})();
)JS";

constexpr std::string_view kOpenerScript = R"JS((() => {
  "use strict";
  if (location.protocol !== "tolvo:" || location.host !== "localhost") return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tolvo_shell;
  if (!channel) return;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const allowed = new Set(["http:", "https:", "mailto:", "tel:"]);

  function openUrl(url) {
    return channel.postMessage(stringify({ op: "open_url", url: String(url) })).then((reply) => {
      const answer = parse(reply);
      if (answer[0] !== true) throw String(answer[1]);
      return null;
    });
  }

  // Registered on the window at document start, so it runs after every click
  // handler of the page and sees whether one of them cancelled the click.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const link = e.composedPath().find((n) => n instanceof HTMLAnchorElement);
    if (!link || !link.href) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (err) {
      return;
    }
    if (!allowed.has(url.protocol)) return;
    e.preventDefault();
    openUrl(url.href).catch((err) => console.error("Failed to open link:", err));
  });

  Object.defineProperty(window, "__TOLVO_OPENER__", {
    value: Object.freeze({ openUrl }),
    enumerable: true,
  });
})();
)JS";

// name and payload are the arguments that hand_over passes in. The typeof test gives -1 instead of
// an exception on a page where the bridge script did not install the dispatcher.
constexpr std::string_view kEventDispatchBody =
    "return typeof window.__TOLVO_EVENT__ === 'function' ? window.__TOLVO_EVENT__(name, payload) "
    ": -1;";

// One pending WebKit reply. The references are given up exactly once: by the
// answer, or by the destructor when the call was dropped unanswered.
class PendingReply {
 public:
  // Takes references of its own, because the answer may come long after WebKit's message handler
  // has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // After an answer both pointers are null, so this finish does nothing. Otherwise the page's
  // promise is rejected instead of staying pending for good.
  ~PendingReply() { finish(reply_error("Command " + command_ + " ended without an answer")); }

  // The first caller takes both pointers out under the lock; a later or concurrent one finds null
  // and returns. The lock covers only this exchange, not the work with WebKit.
  void finish(std::string text) {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    {
      std::lock_guard lock(mutex_);
      reply = std::exchange(reply_, nullptr);
      context = std::exchange(context_, nullptr);
    }
    if (reply == nullptr) {
      return;
    }
    // The task now owns both references and drops them on the main thread, after the reply has
    // used them. It captures no this, since the PendingReply may be gone by the time it runs.
    run_on_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  // Guards reply_ and context_, which are either both set or both null.
  std::mutex mutex_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
};

}  // namespace

std::string_view bridge_script() {
  return kBridgeScript;
}

std::string_view opener_script() {
  return kOpenerScript;
}

std::string_view event_dispatch_body() {
  return kEventDispatchBody;
}

Result<CommandCall> parse_command_message(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value, which the next check turns into an
  // error.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return Error{"Malformed command call"};
  }
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return Error{"Malformed command call: no command name"};
  }
  // Starts with an empty object, so that {"cmd":"x"} and {"cmd":"x","args":null} give the same
  // call. The bridge script sends null when the page passes no arguments. An array or a number is
  // an error, not an empty object.
  CommandCall call{cmd->get<std::string>(), nlohmann::json::object()};
  const auto args = message.find("args");
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) {
      return Error{"Invalid arguments for command " + call.name + ": expected an object"};
    }
    call.args = std::move(*args);
  }
  return call;
}

std::string reply_ok(std::string_view json_text) {
  // Command results are JSON texts written by the command layer itself; they
  // travel as they are, so a board list of hundreds of boards is neither
  // escaped here nor parsed twice in the page.
  std::string reply;
  // The wrapper adds seven characters: the 7 bytes of {"a":1} become the 14 of [true,{"a":1}]. The
  // text is not checked, so it must be valid JSON or the page reports a malformed answer.
  reply.reserve(json_text.size() + 8);
  reply += "[true,";
  reply += json_text.empty() ? std::string_view("null") : json_text;
  reply += ']';
  return reply;
}

std::string reply_error(std::string_view text) {
  // Invalid UTF-8 is replaced, where the default handler would throw. That matters because
  // ~PendingReply calls this, and an exception leaving a destructor ends the program.
  return nlohmann::json::array({false, text})
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool url_scheme_allowed(std::string_view url) {
  // Lower-cased and interned by GLib; not to be freed.
  const char* scheme = g_uri_peek_scheme(std::string(url).c_str());
  // Text without a scheme, such as a relative path, is refused.
  if (scheme == nullptr) {
    return false;
  }
  const std::string_view s(scheme);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

commands::Answer make_answer(WebKitScriptMessageReply* reply, JSCContext* context,
                             std::string command) {
  // Copies of the answer share one PendingReply. When the last copy is dropped uncalled, its
  // destructor rejects the call.
  auto pending = std::make_shared<PendingReply>(reply, context, std::move(command));
  return [pending](Result<std::string> result) {
    pending->finish(result.ok() ? reply_ok(result.value()) : reply_error(result.error()));
  };
}

namespace {

void on_push_taken(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value != nullptr) {
    g_object_unref(value);
  }
  g_clear_error(&error);
  // Runs whether the script succeeded or failed: a push that went wrong still counts as taken, so
  // the delivery is not left waiting for it.
  auto* taken = static_cast<std::function<void()>*>(data);
  (*taken)();
  delete taken;
}

// The page of the slot's view, on the main thread.
class WebViewPageEnd : public PageEnd {
 public:
  explicit WebViewPageEnd(std::shared_ptr<ViewSlot> slot) : slot_(std::move(slot)) {}

  // Calls taken once on each path: at once when there is no view or it shows a page outside the
  // app, in which case the event is dropped, and otherwise from on_push_taken when the script has
  // ended.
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
    // The variant takes over the payload string, so it must not be freed here.
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_take_string(payload));
    // The builder's result is a floating reference that the call does not sink:
    // own it for the call and drop it after, or every push leaks its payload.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    // The copy of taken on the heap belongs to on_push_taken, which deletes it after the call.
    webkit_web_view_call_async_javascript_function(
        view, kEventDispatchBody.data(), gssize(kEventDispatchBody.size()), arguments, nullptr,
        nullptr, nullptr, on_push_taken, new std::function<void()>(std::move(taken)));
    g_variant_unref(arguments);
  }

 private:
  std::shared_ptr<ViewSlot> slot_;
};

// Always later, never inside the caller: a burst of pushes from the main
// thread itself is delivered once it has returned to the loop.
void post_to_main(std::function<void()> fn, std::chrono::milliseconds delay) {
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  // GLib calls this when the source goes away, whether or not it has run, so the task is freed
  // exactly once and run must not delete it.
  auto drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  auto* task = new std::function<void()>(std::move(fn));
  if (delay.count() > 0) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, guint(delay.count()), run, task, drop);
  } else {
    // Uses the priority of the timeouts instead of the lower idle default, so a push does not wait
    // behind other idle work.
    g_idle_add_full(G_PRIORITY_DEFAULT, run, task, drop);
  }
}

}  // namespace

// The slot is shared and read anew for each push, so clearing its view stops delivery without
// touching the sink.
WebViewEventSink::WebViewEventSink(std::shared_ptr<ViewSlot> slot,
                                   std::chrono::milliseconds list_spacing)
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
