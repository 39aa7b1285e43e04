#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tolvo::shell {
namespace {
std::atomic<std::thread::id> main_thread_id{};
}  // namespace

void mark_main_thread() {
  main_thread_id.store(std::this_thread::get_id());
}

bool is_main_thread() {
  return main_thread_id.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> fn, std::chrono::milliseconds delay) {
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  auto* task = new std::function<void()>(std::move(fn));
  if (delay.count() > 0) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, guint(delay.count()), run, task, drop);
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, task, drop);
  }
}

void run_on_main(std::function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  // Always queued from any other thread. g_main_context_invoke would run fn
  // right here whenever the main thread does not hold the context at that
  // moment (before the loop runs, after it ends, between the iterations of a
  // loop driven by hand), and so touch GTK and WebKit off their thread.
  post_to_main(std::move(fn));
}

}  // namespace tolvo::shell
