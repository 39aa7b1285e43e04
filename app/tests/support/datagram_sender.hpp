// Sends datagrams to one UDP port on 127.0.0.1, as a board or a hostile peer
// on loopback would: the way every test puts an announcement on the wire.
#pragma once

#include <cstdint>
#include <span>

namespace tolvo::test {

class DatagramSender {
 public:
  // Throws std::runtime_error when no socket can be had.
  explicit DatagramSender(std::uint16_t port);
  ~DatagramSender();
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

  // True when the whole datagram went out.
  bool send(std::span<const std::uint8_t> datagram) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tolvo::test
