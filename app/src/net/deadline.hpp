// How the HTTP and WebSocket clients hold an operation to a time: a watch
// beside it that, once the deadline has passed, ends the connection, which
// ends the operation.
//
// Ending the connection rather than cancelling the operation: a cancellation
// that arrives while a stream is between two steps of its work (answering a
// Ping, say) would be lost, and the operation would wait on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "net/asio.hpp"

namespace tolvo::net {

struct Deadline {
  using Clock = std::chrono::steady_clock;

  Clock::time_point at = Clock::time_point::max();
  bool passed = false;  // set by enforce_deadline just before it ends the connection
};

// Waits until deadline.at has passed, then sets passed and calls end(). The
// deadline may move later while this waits, so each wake-up looks at it
// again. Run it against the operation with `||`: the operation ending first
// cancels the wait, and end() is not called.
template <class End>
asio::awaitable<void> enforce_deadline(Deadline& deadline, End end) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (Deadline::Clock::now() < deadline.at) {
    timer.expires_at(deadline.at);
    auto [ec] = co_await timer.async_wait(use_nothrow_awaitable);
    // The timer may have fired just as the operation ended and cancelled this.
    if (ec || state.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
  deadline.passed = true;
  end();
}

}  // namespace tolvo::net
