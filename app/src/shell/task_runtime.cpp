#include "shell/task_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace tolvo::shell {

struct TaskRuntime::State {
  explicit State(unsigned threads) : io(static_cast<int>(threads)) {}
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

std::shared_ptr<TaskRuntime> TaskRuntime::start(unsigned threads) {
  if (threads == 0) {
    // The tasks wait on the network almost all the time: a few dozen requests
    // a second and the list of a thousand boards are a small fraction of one
    // thread, and no task blocks it (name look-ups have the resolver's own
    // thread). More threads would only wake each other up.
    threads = 1;
  }
  // The hint tells the scheduler how many threads run it; posting from any
  // other thread stays safe.
  auto state = std::make_shared<State>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // Each worker keeps the state alive; the pool is never joined, so the
    // process can end while tasks still wait on the network.
    std::thread([state] {
      for (;;) {
        try {
          state->io.run();
          return;
        } catch (...) {
          // A task that throws must not take the worker with it.
        }
      }
    }).detach();
  }
  return std::shared_ptr<TaskRuntime>(new TaskRuntime(std::move(state)));
}

boost::asio::any_io_executor TaskRuntime::executor() const {
  return state_->io.get_executor();
}

}  // namespace tolvo::shell
