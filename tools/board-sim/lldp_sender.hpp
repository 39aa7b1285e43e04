// LLDP frames as a board sends them, and a sender that puts them on one
// interface. Sending is refused outside a private network namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config.hpp"

namespace board_sim {

inline constexpr Mac kLldpMulticast = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
inline constexpr std::size_t kMinFrame = 60;

// Destination 01:80:c2:00:00:0e, source the chassis MAC, EtherType 0x88cc (or
// 0x8100 + tag + 0x88cc), then Chassis ID (MAC), Port ID (interface name), TTL,
// System Name, System Description, Management Address (IPv4), End; zero padded
// to the Ethernet minimum. if_index goes into the management address TLV.
[[nodiscard]] std::vector<std::uint8_t> build_lldp_frame(const LldpPlan& plan,
                                                         std::uint32_t if_index);

// True when this process runs in another network namespace than process 1
// (or, where process 1 cannot be looked at, in one made with `ip netns`).
[[nodiscard]] bool in_private_netns();

class LldpSender {
 public:
  explicit LldpSender(boost::asio::any_io_executor ex);
  ~LldpSender();
  LldpSender(const LldpSender&) = delete;
  LldpSender& operator=(const LldpSender&) = delete;

  // Opens a raw socket on the plan's interface; an error text on failure
  // (also when not inside a private namespace).
  [[nodiscard]] std::string open(const LldpPlan& plan);
  void close();
  // Sends one frame now and one every interval, skipping while active() is false.
  boost::asio::awaitable<void> run(std::function<bool()> active);

  bool send_once();

 private:
  [[nodiscard]] boost::asio::awaitable<bool> wait_interval();

  boost::asio::steady_timer timer_;
  int fd_ = -1;
  int if_index_ = 0;
  LldpPlan plan_;
  std::vector<std::uint8_t> frame_;
};

}  // namespace board_sim
