/*
 * Lets a test drive the page through a Unix socket, shorten the program's timings and preload a
 * script, each switched on by its own environment variable. An accepted connection becomes a
 * heap-allocated Request that travels as the user data of one asynchronous GLib or WebKit call
 * after another: first the line is read, then the script or snapshot runs, then the answer is
 * written. Each of these paths must end in exactly one reply or fail, since that is what frees the
 * Request and closes its connection. The listening service belongs to the view.
 */
#include "shell/automation.hpp"

#if TOLVO_ALLOW_AUTOMATION

#include <cairo.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace tolvo::shell {
namespace {

using nlohmann::json;

// One request on one connection: read a line, answer a line, close.
struct Request {
  GSocketConnection* connection = nullptr;
  GDataInputStream* in = nullptr;
  WebKitWebView* view = nullptr;  // weak: the service is dropped with the view

  // Closing explicitly ends the connection for the peer at once, whoever else may still hold a
  // reference to it.
  ~Request() {
    g_clear_object(&in);
    if (connection != nullptr) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_clear_object(&connection);
    }
  }

  // Answers and ends the request.
  void reply(const json& answer) {
    const std::string line = answer.dump() + "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
    // The request is gone after this, so callers must not touch it once reply or fail has
    // returned.
    delete this;
  }
  void fail(const std::string& why) { reply({{"ok", false}, {"error", why}}); }
};

// Last step of an eval: finishes the call and answers with the script's result, or with WebKit's
// error message if the script threw.
void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    request->fail(error != nullptr ? error->message : "the script failed");
    return;
  }
  // The value starts as null and stays so for a script that returns undefined, which has no JSON
  // form.
  json answer = {{"ok", true}, {"value", nullptr}};
  if (!jsc_value_is_undefined(value)) {
    g_autofree gchar* text = jsc_value_to_json(value, 0);
    if (text != nullptr) {
      answer["value"] = json::parse(text, nullptr, false);
    }
  }
  request->reply(answer);
}

// Carries the target path next to the request through the snapshot call, whose callback takes just
// one pointer.
struct SnapshotJob {
  Request* request;
  std::string path;
};

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Owning the job here frees it on each branch; the request it points to ends itself through
  // reply or fail.
  const std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  g_autoptr(GError) error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    job->request->fail(error != nullptr ? error->message : "no snapshot");
  } else {
    const cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
    cairo_surface_destroy(surface);
    if (status == CAIRO_STATUS_SUCCESS) {
      job->request->reply({{"ok", true}, {"value", job->path}});
    } else {
      job->request->fail(cairo_status_to_string(status));
    }
  }
}

// Decides what a request is and starts it. The request passes on to the next callback, or ends
// here if nothing matches.
void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  gsize length = 0;
  g_autofree gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source),
                                                                     result, &length, nullptr);
  // A closed connection or failed read gives a null line, parsed as empty text. With exceptions
  // off, bad JSON yields a discarded value that is not an object, so op stays empty and the answer
  // is "unknown request".
  const json message = json::parse(line != nullptr ? line : "", nullptr, false);
  const std::string op = message.is_object() && message.contains("op") && message["op"].is_string()
                             ? message["op"].get<std::string>()
                             : std::string();
  if (op == "eval" && message.contains("body") && message["body"].is_string()) {
    const auto body = message["body"].get<std::string>();
    // The null world name selects the page's own script world, so the body sees the same globals
    // as the page's scripts.
    webkit_web_view_call_async_javascript_function(
        request->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_eval_done, request);
  } else if (op == "snapshot" && message.contains("path") && message["path"].is_string()) {
    auto* job = new SnapshotJob{request, message["path"].get<std::string>()};
    webkit_web_view_get_snapshot(request->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot_done, job);
  } else {
    request->fail("unknown request");
  }
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* request = new Request;
  // The signal only lends the connection; this reference keeps it open after the handler returns,
  // until the request is deleted.
  request->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  request->view = static_cast<WebKitWebView*>(data);
  request->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  g_data_input_stream_read_line_async(request->in, G_PRIORITY_DEFAULT, nullptr, on_line, request);
  // TRUE marks the connection as handled and stops further handlers of the signal.
  return TRUE;
}

// The socket's directory must be this user's alone, so that nobody else can
// reach the control.
bool directory_is_private(const std::filesystem::path& socket_path) {
  struct stat st {};
  const auto dir = socket_path.parent_path();
  // A bare file name has no parent path and is refused. lstat does not follow a link, so a symlink
  // in the directory's place is refused too. Any group or other permission bit fails the mask:
  // 0700 passes, 0750 does not.
  return !dir.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Owns the listening socket together with its file, so both go when this is destroyed, including
// when attach_automation gives up half-way.
struct Service {
  GSocketService* service = nullptr;
  std::string path;
  ~Service() {
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    g_clear_object(&service);
    ::unlink(path.c_str());
  }
};

}  // namespace

void attach_automation(WebKitWebView* view) {
  const char* path = std::getenv("TOLVO_TEST_CONTROL");
  if (path == nullptr || *path == '\0') {
    return;
  }
  if (!directory_is_private(path)) {
    util::log_line("automation: " + std::string(path) +
                   " is not in a private directory; control is off");
    return;
  }
  ::unlink(path);
  auto service = std::make_unique<Service>();
  service->service = g_socket_service_new();
  service->path = path;
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path);
  g_autoptr(GError) error = nullptr;
  // On failure the early return destroys service, which closes the listener and removes the path.
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service->service), address,
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                     nullptr, &error)) {
    util::log_line("automation: cannot listen on " + std::string(path) + ": " + error->message);
    return;
  }
  ::chmod(path, 0600);
  g_signal_connect(service->service, "incoming", G_CALLBACK(on_incoming), view);
  g_socket_service_start(service->service);
  // From here the view owns the service: GObject runs the deleter when the view is finalised,
  // hence the release from the unique_ptr.
  g_object_set_data_full(G_OBJECT(view), "tolvo-automation", service.release(),
                         [](gpointer data) { delete static_cast<Service*>(data); });
  util::log_line("automation: control on " + std::string(path));
}

double automation_time_scale() {
  const char* text = std::getenv("TOLVO_TEST_TIME_SCALE");
  char* end = nullptr;
  const double factor = text != nullptr ? std::strtod(text, &end) : 0.0;
  // The whole text must be a number in (0, 1]: "0.1" is taken, while "0.1s", "0" and "2" fall back
  // to 1. Writing !(factor > 0.0) also turns away NaN, which a plain factor <= 0.0 would let
  // through.
  if (text == nullptr || end == text || *end != '\0' || !(factor > 0.0) || factor > 1.0) {
    return 1.0;
  }
  return factor;
}

std::vector<std::string> automation_user_scripts() {
  const char* path = std::getenv("TOLVO_TEST_PRELOAD");
  if (path == nullptr || *path == '\0') {
    return {};
  }
  if (!directory_is_private(path)) {
    util::log_line("automation: " + std::string(path) +
                   " is not in a private directory; not loaded");
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read the buffer directly and leave the stream's state alone, so this catches a
  // file that did not open. An empty file still counts as one, empty, script.
  if (!in.good() && !in.eof()) {
    util::log_line("automation: cannot read " + std::string(path));
    return {};
  }
  return {std::move(text)};
}

}  // namespace tolvo::shell

#else

namespace tolvo::shell {

void attach_automation(WebKitWebView*) {}

double automation_time_scale() {
  return 1.0;
}

std::vector<std::string> automation_user_scripts() {
  return {};
}

}  // namespace tolvo::shell

#endif
