// What one simulated board knows about itself and how an update moves it.
// Pure: the caller passes the clock, so every transition can be tested alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "presence.hpp"

namespace board_sim {

using Clock = std::chrono::steady_clock;

enum class Phase {
  idle,      // running, no update
  updating,  // installing: progress reports
  finished,  // installed, about to restart
  offline,   // restarting: no HTTP, no WebSocket, no presence
  gone,      // never came back
};

class BoardState {
 public:
  BoardState(BoardConfig config, Clock::time_point now);

  [[nodiscard]] const BoardConfig& config() const { return config_; }
  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] bool online() const { return phase_ != Phase::offline && phase_ != Phase::gone; }
  [[nodiscard]] bool updating() const {
    return phase_ == Phase::updating || phase_ == Phase::finished;
  }
  [[nodiscard]] const std::string& firmware() const { return firmware_; }
  [[nodiscard]] std::uint32_t progress() const { return progress_; }
  [[nodiscard]] std::uint32_t total() const { return config_.update.total; }

  // The GET /system_state document.
  [[nodiscard]] nlohmann::ordered_json system_state(Clock::time_point now) const;
  // {"ota":{"state":...,"progress":N,"total":M}} for the current phase.
  [[nodiscard]] std::string report_text() const;
  [[nodiscard]] AnnounceFields announce() const;

  // Update play. begin returns false when an update already runs.
  bool begin_update();
  // Step i of steps (1-based): progress = total * i / steps.
  void step(std::uint32_t i);
  void finish();
  void go_offline();
  void never_back();
  // Restarted: with the new firmware (nothing more to offer) unless its
  // profile keeps the old one, up time from 0.
  void come_back(Clock::time_point now);
  // Installed without restarting: the new firmware, the up time going on.
  void install_in_place();

 private:
  BoardConfig config_;
  Clock::time_point booted_;
  std::uint64_t uptime_base_ = 0;
  std::string firmware_;
  Phase phase_ = Phase::idle;
  std::uint32_t progress_ = 0;
  bool reports_finished_ = false;  // "finished" after the restart (keeps_finished)

  void install_new_firmware();
};

[[nodiscard]] std::string_view phase_state_text(Phase phase);

}  // namespace board_sim
