/*
 * Moves one simulated board through an update and renders what it reports at a given moment. All
 * of it turns on the phase: begin_update, step, finish, go_offline and come_back are called in
 * that order, and a call made in the wrong phase changes nothing. An update without a restart ends
 * with install_in_place after finish, and never_back ends the board for good. system_state and
 * report_text only read this state, so they can be called at any point.
 */
#include "board_state.hpp"

namespace board_sim {

std::string_view phase_state_text(Phase phase) {
  switch (phase) {
    case Phase::updating:
      return "updating";
    case Phase::finished:
      return "finished";
    default:
      return "";
  }
}

BoardState::BoardState(BoardConfig config, Clock::time_point now)
    : config_(std::move(config)), booted_(now) {
  // Read from config_, because the parameter has already been moved from.
  uptime_base_ = config_.uptime.value;
  firmware_ = config_.firmware;
}

nlohmann::ordered_json BoardState::system_state(Clock::time_point now) const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!config_.board_model.empty()) {
    doc["board_model"] = config_.board_model;
  }
  // A field of kind value is written, one of kind null becomes a JSON null, and any other kind
  // leaves the key out. With a base of 100, five seconds after boot give 105; the clamp to 0 keeps
  // an earlier clock from wrapping the unsigned sum.
  if (config_.uptime.kind == decltype(config_.uptime.kind)::value) {
    auto up = std::chrono::duration_cast<std::chrono::seconds>(now - booted_).count();
    doc["uptime"] = uptime_base_ + static_cast<std::uint64_t>(std::max<long long>(0, up));
  } else if (config_.uptime.kind == decltype(config_.uptime.kind)::null) {
    doc["uptime"] = nullptr;
  }
  if (config_.frame_rate.kind == decltype(config_.frame_rate.kind)::value) {
    doc["frame_rate"] = config_.frame_rate.value;
  } else if (config_.frame_rate.kind == decltype(config_.frame_rate.kind)::null) {
    doc["frame_rate"] = nullptr;
  }
  if (config_.network.kind == decltype(config_.network.kind)::value) {
    doc["network"] = config_.network.value;
  } else if (config_.network.kind == decltype(config_.network.kind)::null) {
    doc["network"] = nullptr;
  }

  nlohmann::ordered_json ota;
  bool has_ota = false;
  if (config_.ota.kind == decltype(config_.ota.kind)::value) {
    const auto& o = config_.ota.value;
    nlohmann::ordered_json entry;
    entry["current_firmware_version"] = o.current_firmware_version;
    entry["available_firmware_version"] = o.available_firmware_version;
    entry["current_factory_version"] = o.current_factory_version;
    entry["available_factory_version"] = o.available_factory_version;
    entry["current_bootloader_checksum"] = o.current_bootloader_checksum;
    entry["available_bootloader_checksum"] = o.available_bootloader_checksum;
    entry["current_partition_checksum"] = o.current_partition_checksum;
    entry["available_partition_checksum"] = o.available_partition_checksum;
    ota["updatable"] = nlohmann::ordered_json::array({entry});
    has_ota = true;
  } else if (config_.ota.kind == decltype(config_.ota.kind)::null && !updating()) {
    doc["ota"] = nullptr;
  }
  // A running update adds its progress to the same object as the offer, and replaces a null
  // written above. After a keeps_finished restart progress_ is back at 0, so total() stands in for
  // it.
  if (updating() || reports_finished_) {
    ota["state"] = updating() ? phase_state_text(phase_) : "finished";
    ota["progress"] = updating() ? progress_ : total();
    ota["total"] = total();
    has_ota = true;
  }
  if (has_ota) {
    doc["ota"] = ota;
  }
  return doc;
}

std::string BoardState::report_text() const {
  nlohmann::ordered_json ota;
  ota["state"] = phase_state_text(phase_);
  ota["progress"] = progress_;
  ota["total"] = total();
  nlohmann::ordered_json doc;
  doc["ota"] = ota;
  return doc.dump();
}

AnnounceFields BoardState::announce() const {
  return {config_.name, config_.board_type, firmware_, config_.ip, config_.mac};
}

// Refuses in the offline and gone phases too, not just during an update.
bool BoardState::begin_update() {
  if (phase_ != Phase::idle) {
    return false;
  }
  phase_ = Phase::updating;
  progress_ = 0;
  reports_finished_ = false;
  return true;
}

void BoardState::step(std::uint32_t i) {
  if (phase_ != Phase::updating) {
    return;
  }
  auto steps = config_.update.steps;
  i = std::min(i, steps);
  // Multiplied in 64 bits, since a large total times i can pass 32 bits. The division rounds down:
  // total 100, step 2 of 3 gives 66. steps must not be 0.
  progress_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(total()) * i / steps);
}

void BoardState::finish() {
  if (phase_ == Phase::updating) {
    phase_ = Phase::finished;
    progress_ = total();
  }
}

void BoardState::go_offline() {
  if (phase_ == Phase::finished) {
    phase_ = Phase::offline;
  }
}

void BoardState::never_back() {
  if (phase_ == Phase::offline || phase_ == Phase::finished) {
    phase_ = Phase::gone;
  }
}

// Checks no phase itself; its callers do. Both firmware versions of the offer take firmware_, so a
// new_firmware that differs from the offered version still leaves nothing to install.
void BoardState::install_new_firmware() {
  if (!config_.update.new_firmware.empty()) {
    firmware_ = config_.update.new_firmware;
  }
  if (config_.ota.kind == decltype(config_.ota.kind)::value) {
    // Everything offered is now installed.
    auto& o = config_.ota.value;
    o.current_firmware_version = firmware_;
    o.available_firmware_version = firmware_;
    o.current_factory_version = o.available_factory_version;
    o.current_bootloader_checksum = o.available_bootloader_checksum;
    o.current_partition_checksum = o.available_partition_checksum;
  }
}

void BoardState::come_back(Clock::time_point now) {
  if (phase_ != Phase::offline) {
    return;
  }
  const auto profile = config_.update.profile;
  if (profile != UpdateProfile::same_firmware) {
    install_new_firmware();
  }
  // Set on every restart, so the other profiles clear it.
  reports_finished_ = profile == UpdateProfile::keeps_finished;
  booted_ = now;
  uptime_base_ = 0;
  progress_ = 0;
  phase_ = Phase::idle;
}

// Leaves booted_ and uptime_base_ alone, which is what keeps the up time running.
void BoardState::install_in_place() {
  if (phase_ != Phase::finished) {
    return;
  }
  install_new_firmware();
  progress_ = 0;
  phase_ = Phase::idle;
}

}  // namespace board_sim
