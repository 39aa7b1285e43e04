// A board that only LLDP finds: its frame, sent every 100 ms from inside a
// lab namespace onto a veth end.
#pragma once

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lab.hpp"

namespace tolvo::lab {

inline constexpr const char* kBoardIp = "10.78.0.2";
inline constexpr std::array<std::uint8_t, 6> kChassis = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// The board's LLDP frame, as a switch port would see it.
inline std::vector<std::uint8_t> board_frame() {
  std::vector<std::uint8_t> f = {
      0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e,  // destination: nearest bridge
      0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f,  // source port MAC
      0x88, 0xcc,                          // EtherType LLDP
      0x02, 0x07, 0x04,                    // chassis id, length 7, subtype MAC
      0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e,  // the chassis MAC, kChassis
  };
  const std::vector<std::uint8_t> rest = {
      0x04, 0x03, 0x05, 'p',  '1',              // port id "p1"
      0x06, 0x02, 0x00, 0x78,                   // TTL 120 s
      0x0a, 0x05, 'l',  'a',  'b',  '-',  '7',  // system name "lab-7"
      0x0c, 0x10, 'G',  'o',  'r',  'l',  'e', 'n', ' ', 'X', '2', ',', ' ', '2', '.', '1', '.',
      '0',                                         // system description "Gorlen X2, 2.1.0"
      0x10, 0x0c, 0x05, 0x01, 10,   78,   0,   2,  // management address 10.78.0.2
      0x02, 0x00, 0x00, 0x00, 0x01, 0x00,          // ifIndex 1, no OID
      0x00, 0x00,                                  // end
  };
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

// The app's namespace and the board's, made in lab and joined by a veth pair:
// 10.78.0.1/24 on app_if, kBoardIp/24 on board_if.
struct BoardLink {
  std::string app_ns;
  std::string board_ns;
  std::string app_if = "eth0";
  std::string board_if = "eth1";

  [[nodiscard]] Status make(test::Lab& lab) {
    for (std::string* ns : {&app_ns, &board_ns}) {
      auto made = lab.add_namespace();
      if (!made) {
        return Error{made.error()};
      }
      *ns = *made;
    }
    return connect(lab);
  }
  // The veth pair (again, after it was removed).
  [[nodiscard]] Status connect(test::Lab& lab) const {
    return lab.link(app_ns, app_if, "10.78.0.1/24", board_ns, board_if,
                    std::string(kBoardIp) + "/24");
  }
};

// Sends the board's frame every 100 ms from inside a namespace.
class FrameSender {
 public:
  FrameSender(std::string ns, std::string interface)
      : thread_(
            [this, ns = std::move(ns), interface = std::move(interface)] { run(ns, interface); }) {}
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  ~FrameSender() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] int sent() const { return sent_.load(); }

 private:
  void run(const std::string& ns, const std::string& interface) {
    if (!test::Lab::enter(ns)) {
      return;
    }
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_halen = 6;
    const std::vector<std::uint8_t> frame = board_frame();
    std::copy(frame.begin(), frame.begin() + 6, to.sll_addr);
    while (fd >= 0 && !stop_) {
      // Looked up each time: the interface may be removed and created again.
      to.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
      if (to.sll_ifindex > 0 &&
          ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(frame.size())) {
        ++sent_;
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(100));  // the send period, not a synchronisation
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace tolvo::lab
