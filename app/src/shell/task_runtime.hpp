// The task runtime: one io_context run by a small pool of worker threads. It is
// started once and never stopped; its threads end with the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace tolvo::shell {

// Threads for the HTTP exchanges of board reads (connect, send, the kernel's
// share of the loopback or LAN path, the response read): after a probe there
// are thousands of them, each a few hundred microseconds of CPU.
inline constexpr unsigned kBoardRequestThreads = 2;

class TaskRuntime {
 public:
  // Starts the pool; threads == 0 picks the size for the program's work.
  [[nodiscard]] static std::shared_ptr<TaskRuntime> start(unsigned threads = 0);

  [[nodiscard]] boost::asio::any_io_executor executor() const;

  struct State;

 private:
  explicit TaskRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tolvo::shell
