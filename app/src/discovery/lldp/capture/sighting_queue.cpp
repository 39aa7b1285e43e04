/*
 * Hands sightings from sending threads to one reader through a shared, mutex-guarded state. A
 * sighting goes straight to a waiting reader if there is one, and into the item list otherwise.
 * The state counts its senders: when the last one leaves an empty queue, a waiting reader is
 * answered with nothing. Closing the receiver marks the reader as gone, which makes later sends
 * return false. Handlers are posted or destroyed after the mutex is released.
 */
#include "discovery/lldp/capture/sighting_queue.hpp"

#include <utility>

namespace tolvo::lldp::capture {

namespace detail {

void deliver(Waiter waiter, std::optional<LldpAnnounce> value) {
  // Runs the reader's continuation on its own executor, never on a capture thread.
  boost::asio::post(waiter.executor,
                    [h = std::move(waiter.handler), v = std::move(value)]() mutable {
                      std::move(h)(std::move(v));
                    });
}

}  // namespace detail

SightingSender::SightingSender(std::shared_ptr<detail::QueueState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->writers;
}

// Each copy counts as one more writer, so the queue stays open until all copies are released. A
// copy of an emptied sender holds no state and is not counted.
SightingSender::SightingSender(const SightingSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->writers;
  }
}

SightingSender::~SightingSender() {
  release();
}

void SightingSender::release() {
  if (!state_) {
    return;
  }
  std::unique_ptr<detail::Waiter> wake;
  {
    std::lock_guard lock(state_->mutex);
    // Moving the waiter out leaves the slot null, so it is answered once. Items still queued keep
    // the end from being announced here.
    if (--state_->writers == 0 && state_->items.empty() && state_->waiting) {
      wake = std::move(state_->waiting);
    }
  }
  if (wake) {
    detail::deliver(std::move(*wake), std::nullopt);
  }
  // Without its state, a second release() returns early and the writer is not counted down twice.
  state_.reset();
}

bool SightingSender::send(LldpAnnounce announce) const {
  std::unique_ptr<detail::Waiter> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reader_gone) {
      return false;
    }
    // The reader's slot is emptied under the lock, so two senders cannot both answer the same
    // waiter; the second one queues its item.
    if (state_->waiting) {
      wake = std::move(state_->waiting);
    } else {
      state_->items.push_back(std::move(announce));
    }
  }
  if (wake) {
    detail::deliver(std::move(*wake), std::move(announce));
  }
  return true;
}

bool SightingSender::reader_gone() const {
  std::lock_guard lock(state_->mutex);
  return state_->reader_gone;
}

SightingReceiver::SightingReceiver(std::shared_ptr<detail::QueueState> state)
    : state_(std::move(state)) {}

SightingReceiver& SightingReceiver::operator=(SightingReceiver&& other) noexcept {
  // Without this test a self-move would close the queue and lose its state.
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

SightingReceiver::~SightingReceiver() {
  close();
}

void SightingReceiver::close() {
  if (!state_) {
    return;
  }
  std::unique_ptr<detail::Waiter> abandoned;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the same lock that send() takes: a sighting is either queued before this and
    // cleared below, or refused.
    state_->reader_gone = true;
    state_->items.clear();
    abandoned = std::move(state_->waiting);
  }
  state_.reset();
  // A receive still pending is dropped unanswered; this releases its executor.
  abandoned.reset();
}

SightingQueue new_sighting_queue() {
  auto state = std::make_shared<detail::QueueState>();
  // The sender's constructor counts itself, so the queue starts with one writer.
  return SightingQueue{SightingSender(state), SightingReceiver(state)};
}

}  // namespace tolvo::lldp::capture
