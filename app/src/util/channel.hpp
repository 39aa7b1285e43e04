// A channel between threads: any number of sending ends, one receiving end.
// Sending never blocks and never fails while the reader is there; the reader
// takes messages without waiting, or waits for them as an Asio operation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvo::util {

// How many messages wait for the reader.
enum class Backlog {
  unbounded,  // every message, in order
  one,        // at most one: a send while one waits changes nothing
};

namespace detail {

// Wakes one waiting reader: an Asio channel with room for one token, made for
// each wait on the reader's executor and owned by the wait. So a wait is an
// ordinary Asio operation: it runs its completion on the reader's executor,
// keeps that executor's work while pending, can be cancelled (also by `||`),
// and is abandoned with the other pending work when its context shuts down.
using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct ChannelState {
  explicit ChannelState(Backlog b) : backlog(b) {}

  const Backlog backlog;
  std::mutex mutex;
  std::deque<T> messages;
  std::size_t senders = 0;
  bool reader_gone = false;
  std::weak_ptr<Bell> bell;  // the pending wait's, if any

  // What a wait holds: its bell and its channel. When the wait ends (it
  // completed, was cancelled, or was dropped with its context) the channel
  // forgets the bell first, so no sender can reach a bell whose wait is over.
  struct WaitHold {
    WaitHold(std::shared_ptr<ChannelState> s, std::shared_ptr<Bell> b)
        : state(std::move(s)), bell(std::move(b)) {}
    WaitHold(WaitHold&&) noexcept = default;
    WaitHold(const WaitHold&) = delete;
    WaitHold& operator=(const WaitHold&) = delete;
    WaitHold& operator=(WaitHold&&) = delete;
    ~WaitHold() {
      if (!state) {
        return;
      }
      std::lock_guard lock(state->mutex);
      if (!state->bell.owner_before(bell) && !bell.owner_before(state->bell)) {
        state->bell.reset();
      }
    }
    std::shared_ptr<ChannelState> state;
    std::shared_ptr<Bell> bell;
  };

  // The pending wait's bell, with work on its context so that the context
  // outlives the ring. Call with the mutex held.
  struct Ringing {
    std::shared_ptr<Bell> bell;
    boost::asio::any_io_executor work;  // empty without a bell
  };
  [[nodiscard]] Ringing pending_bell() const {
    Ringing r{bell.lock(), {}};
    if (r.bell) {
      r.work = boost::asio::prefer(r.bell->get_executor(),
                                   boost::asio::execution::outstanding_work.tracked);
    }
    return r;
  }
  // Rings what pending_bell() gave (outside the mutex: the wait may complete
  // at once on this thread), then lets go of the bell before the work.
  static void ring(Ringing r) {
    ring(r.bell);
    r.bell.reset();
    r.work = boost::asio::any_io_executor();
  }

  // Rings the pending wait, if any; a second ring before it is heard changes nothing.
  static void ring(const std::shared_ptr<Bell>& bell) {
    if (bell) {
      (void)bell->try_send(boost::system::error_code{});
    }
  }

  [[nodiscard]] bool closed_for_reader() const { return senders == 0 && messages.empty(); }

  // Starts a wait that ends when a message is waiting (at once when one is
  // already), or, with on_close, when the last sender is gone.
  template <class Handler>
  static void start_wait(const std::shared_ptr<ChannelState>& state, bool on_close,
                         Handler handler) {
    auto bell = std::make_shared<Bell>(boost::asio::get_associated_executor(handler), 1);
    {
      std::lock_guard lock(state->mutex);
      if (!state->messages.empty() || (on_close && state->senders == 0)) {
        ring(bell);
      }
      state->bell = bell;
    }
    // The wait holds its bell; a bell nobody waits on any more goes with it.
    bell->async_receive(boost::asio::consign(std::move(handler), WaitHold(state, bell)));
  }
};

}  // namespace detail

template <class T>
class Receiver;

// A sending end. Copies are further senders; once the last one is gone, the
// reader gets nothing more (after what is still waiting). Safe from any thread.
template <class T>
class Sender {
 public:
  // Sends nowhere: every send fails.
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the message and wakes the reader; false (the message is dropped)
  // when the reader is gone. Never blocks.
  bool send(T message) const {
    if (!state_) {
      return false;
    }
    typename detail::ChannelState<T>::Ringing bell;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->reader_gone) {
        return false;
      }
      if (state_->backlog == Backlog::unbounded || state_->messages.empty()) {
        state_->messages.push_back(std::move(message));
      }
      bell = state_->pending_bell();
    }
    detail::ChannelState<T>::ring(std::move(bell));
    return true;
  }

  [[nodiscard]] bool reader_gone() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->reader_gone;
  }

 private:
  void release() {
    if (!state_) {
      return;
    }
    typename detail::ChannelState<T>::Ringing bell;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        bell = state_->pending_bell();
      }
    }
    detail::ChannelState<T>::ring(std::move(bell));
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end. Dropping it closes the channel for the senders: every
// send fails from then on, and what was waiting is dropped. One wait at a time.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The oldest waiting message, if any. Never waits.
  [[nodiscard]] std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->messages.empty()) {
      return std::nullopt;
    }
    std::optional<T> message(std::move(state_->messages.front()));
    state_->messages.pop_front();
    return message;
  }

  // Completes (void(error_code)) once a message is waiting, at once when one
  // already is; takes nothing. With an error when cancelled or when the
  // receiver is dropped meanwhile. A channel whose senders are all gone may
  // complete once more without a message.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          detail::ChannelState<T>::start_wait(state, /*on_close=*/false, std::move(handler));
        },
        token);
  }

  // Completes (void(std::optional<T>)) with the next message, or with nothing
  // once every sender is gone and nothing waits (or when cancelled). Always
  // completes on the reader's executor. Dropping the receiver meanwhile
  // abandons the receive: its handler is destroyed without being called.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_compose<Token, void(std::optional<T>)>(
        [state = state_, started = false](auto& self, boost::system::error_code ec = {}) mutable {
          if (!started) {
            // Never completes inside the call that starts it.
            started = true;
            boost::asio::post(std::move(self));
            return;
          }
          std::optional<T> message;
          bool wait = false;
          {
            std::lock_guard lock(state->mutex);
            if (state->reader_gone) {
              return;  // abandoned
            }
            if (!state->messages.empty()) {
              message.emplace(std::move(state->messages.front()));
              state->messages.pop_front();
            } else {
              wait = !ec && !state->closed_for_reader();
            }
          }
          if (wait) {
            // A message or the last sender's end after this check rings the new
            // wait. (The state is copied first: moving self moves this lambda.)
            auto held = state;
            detail::ChannelState<T>::start_wait(held, /*on_close=*/true, std::move(self));
            return;
          }
          self.complete(std::move(message));
        },
        token);
  }

 private:
  void close() {
    if (!state_) {
      return;
    }
    typename detail::ChannelState<T>::Ringing bell;
    {
      std::lock_guard lock(state_->mutex);
      state_->reader_gone = true;
      state_->messages.clear();
      bell = state_->pending_bell();
      state_->bell.reset();
    }
    // Ends a pending wait, which releases its executor.
    if (bell.bell) {
      bell.bell->cancel();
    }
    bell.bell.reset();
    bell.work = boost::asio::any_io_executor();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
[[nodiscard]] Channel<T> make_channel(Backlog backlog = Backlog::unbounded) {
  auto state = std::make_shared<detail::ChannelState<T>>(backlog);
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tolvo::util
