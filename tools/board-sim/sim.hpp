// Every simulated board of one configuration, and the presence responder they
// share. reload() applies a new configuration: boards whose settings did not
// change keep running (up time, an update in progress), the others restart.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http_server.hpp"
#include "presence.hpp"

namespace board_sim {

class Simulator {
 public:
  Simulator(boost::asio::any_io_executor ex, Log events);
  // An error text when a listener cannot be had; what could be opened stays open.
  [[nodiscard]] std::string apply(const SimConfig& config);
  void stop();

 private:
  std::vector<Answer> answers() const;

  boost::asio::any_io_executor ex_;
  Log events_;
  std::optional<SimConfig> config_;
  std::vector<std::pair<std::string, std::shared_ptr<BoardServer>>> boards_;  // config order
  std::shared_ptr<PresenceResponder> presence_;
};

}  // namespace board_sim
