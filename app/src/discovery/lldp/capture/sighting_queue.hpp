// The unbounded queue that hands sightings from the capture threads to the
// task runtime.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "discovery/lldp/frame.hpp"

namespace tolvo::lldp::capture {

namespace detail {
struct Waiter {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(std::optional<LldpAnnounce>)> handler;
};
struct QueueState {
  std::mutex mutex;
  std::deque<LldpAnnounce> items;
  std::size_t writers = 0;
  bool reader_gone = false;
  std::unique_ptr<Waiter> waiting;  // the reader's pending receive
};
void deliver(Waiter waiter, std::optional<LldpAnnounce> value);
}  // namespace detail

// A sending end. Copies are further writers; the queue closes for the reader
// when the last one is gone. Never blocks.
class SightingSender {
 public:
  explicit SightingSender(std::shared_ptr<detail::QueueState> state);
  SightingSender(const SightingSender& other);
  SightingSender& operator=(const SightingSender&) = delete;
  SightingSender(SightingSender&& other) noexcept = default;
  SightingSender& operator=(SightingSender&&) = delete;
  ~SightingSender();

  // False when the reader is gone; the sighting is then dropped.
  bool send(LldpAnnounce announce) const;
  [[nodiscard]] bool reader_gone() const;

 private:
  void release();
  std::shared_ptr<detail::QueueState> state_;
};

// The one reading end. Dropping it closes the queue for the writers.
class SightingReceiver {
 public:
  explicit SightingReceiver(std::shared_ptr<detail::QueueState> state);
  SightingReceiver(const SightingReceiver&) = delete;
  SightingReceiver& operator=(const SightingReceiver&) = delete;
  SightingReceiver(SightingReceiver&& other) noexcept = default;
  SightingReceiver& operator=(SightingReceiver&& other) noexcept;
  ~SightingReceiver();

  // The next sighting, or nothing once every writer is gone and the queue is
  // drained. One receive at a time.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<LldpAnnounce>)>(
        [state = state_](auto handler) {
          // Tracked work: a pending receive keeps the reader's executor running.
          detail::Waiter waiter{
              boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked),
              std::move(handler)};
          std::unique_lock lock(state->mutex);
          if (!state->items.empty()) {
            std::optional<LldpAnnounce> item = std::move(state->items.front());
            state->items.pop_front();
            lock.unlock();
            detail::deliver(std::move(waiter), std::move(item));
          } else if (state->writers == 0) {
            lock.unlock();
            detail::deliver(std::move(waiter), std::nullopt);
          } else {
            state->waiting = std::make_unique<detail::Waiter>(std::move(waiter));
          }
        },
        token);
  }

 private:
  void close();
  std::shared_ptr<detail::QueueState> state_;
};

struct SightingQueue {
  SightingSender sender;
  SightingReceiver receiver;
};
[[nodiscard]] SightingQueue new_sighting_queue();

}  // namespace tolvo::lldp::capture
