/*
 * Turns a configuration into running boards and keeps one presence responder in front of them.
 * apply() serves the first load and later ones alike: it stops, reuses or starts boards, swaps the
 * list, and rebinds the presence socket only when its address or port changed. The responder asks
 * answers() for the board list at each probe, so a swap of boards needs no rebind.
 */
#include "sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace board_sim {

Simulator::Simulator(boost::asio::any_io_executor ex, Log events)
    : ex_(ex), events_(std::move(events)) {}

std::vector<Answer> Simulator::answers() const {
  std::vector<Answer> out;
  for (const auto& [name, board] : boards_) {
    if (board->answers_presence()) {
      const AnnounceFields fields = board->state().announce();
      // The announced address is also the one the answer is to be sent from.
      out.push_back({encode_announcement(fields), fields.ip});
    }
  }
  return out;
}

std::string Simulator::apply(const SimConfig& config) {
  std::string errors;
  auto note = [&](const std::string& e) {
    if (!e.empty()) {
      errors += (errors.empty() ? "" : "; ") + e;
    }
  };

  std::vector<std::pair<std::string, std::shared_ptr<BoardServer>>> next;
  // Stop every board that is gone or changed first, so that a changed board can
  // take its own address again.
  for (auto& [name, board] : boards_) {
    bool kept = false;
    for (const auto& b : config.boards) {
      // Name and source must both match; a board edited under the same name is stopped here and
      // built anew below.
      kept = kept || (b.name == name && b.source == board->state().config().source);
    }
    if (!kept) {
      board->stop();
    }
  }
  for (const auto& b : config.boards) {
    std::shared_ptr<BoardServer> same;
    for (auto& [name, board] : boards_) {
      if (name == b.name && board->state().config().source == b.source) {
        same = board;
      }
    }
    if (!same) {
      same = std::make_shared<BoardServer>(ex_, b, events_);
      note(same->start());
    }
    // A board whose start() failed is listed all the same; its error only joins the returned text.
    next.emplace_back(b.name, same);
  }
  boards_ = std::move(next);

  bool rebind = !presence_ || !config_ || config_->presence_port != config.presence_port ||
                config_->presence_bind != config.presence_bind;
  config_ = config;
  if (rebind) {
    if (presence_) {
      presence_->close();
    }
    presence_ = std::make_shared<PresenceResponder>(
        ex_, [this] { return answers(); },
        [this](const boost::asio::ip::udp::endpoint& from) {
          if (events_) {
            events_("probe " + from.address().to_string() + ":" + std::to_string(from.port()));
          }
        });
    auto err = presence_->open(config.presence_bind, config.presence_port);
    if (err.empty()) {
      // The coroutine holds its own reference, so a responder that is closed and replaced lives
      // until its run() has returned.
      boost::asio::co_spawn(
          ex_, [p = presence_]() -> boost::asio::awaitable<void> { co_await p->run(); },
          boost::asio::detached);
    }
    note(err);
  }
  return errors;
}

void Simulator::stop() {
  for (auto& [name, board] : boards_) {
    board->stop();
  }
  boards_.clear();
  if (presence_) {
    presence_->close();
  }
}

}  // namespace board_sim
