// The presence protocol as a board speaks it: recognise a probe, answer with a
// fixed-layout announcement.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config.hpp"

namespace board_sim {

inline constexpr std::size_t kProbeSize = 16;
inline constexpr std::size_t kAnnounceSize = 137;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kTypeAnnounce = 0x1005;
inline constexpr std::uint32_t kTypeProbe = 0x1006;

struct AnnounceFields {
  std::string hostname;
  std::string board_type;
  std::string firmware;
  std::string ip;
  Mac mac{};
};

// Exactly 16 bytes: "CORVANEL", version 1, type 0x1006 (little-endian).
[[nodiscard]] bool is_probe(std::span<const std::uint8_t> datagram);

// 137 bytes: magic, version, type 0x1005, host name (32), board type (32),
// firmware (32), IPv4 text (16), three zero bytes, the MAC. Texts longer than
// their field are cut to it without a terminator.
[[nodiscard]] std::vector<std::uint8_t> encode_announcement(const AnnounceFields& fields);

// One board's answer to a probe and the board's address, which it is sent
// from (a real board answers from its own address, and the program checks that).
struct Answer {
  std::vector<std::uint8_t> datagram;
  std::string from;
};

// Answers every probe on one UDP socket. answers() gives the datagrams to send
// back for one probe; on_probe is told of each probe before it is answered.
// Each answer leaves from its board's address when that address is this
// host's, otherwise from whatever address the route gives.
class PresenceResponder {
 public:
  using Answers = std::function<std::vector<Answer>()>;
  using OnProbe = std::function<void(const boost::asio::ip::udp::endpoint&)>;

  PresenceResponder(boost::asio::any_io_executor ex, Answers answers, OnProbe on_probe);
  // Binds bind_ip:port with SO_REUSEADDR; an error text on failure.
  [[nodiscard]] std::string open(const std::string& bind_ip, std::uint16_t port);
  void close();
  [[nodiscard]] boost::asio::awaitable<void> run();

 private:
  // Sends one answer to the prober, waiting while the send buffer is full.
  [[nodiscard]] boost::asio::awaitable<void> send(const Answer& answer,
                                                  const boost::asio::ip::udp::endpoint& to);

  boost::asio::ip::udp::socket socket_;
  Answers answers_;
  OnProbe on_probe_;
  // Outside a private network namespace only probes from 127.0.0.0/8 are answered.
  bool loopback_only_;
};

}  // namespace board_sim
