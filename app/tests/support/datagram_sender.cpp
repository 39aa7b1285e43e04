/*
 * Owns one IPv4 UDP socket for the object's lifetime and sends each datagram from it to the
 * loopback address, at the port given on construction.
 */
#include "datagram_sender.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvo::test {

DatagramSender::DatagramSender(std::uint16_t port)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), port_(port) {
  if (fd_ < 0) {
    throw std::runtime_error("no UDP socket to send from");
  }
}

DatagramSender::~DatagramSender() {
  ::close(fd_);
}

bool DatagramSender::send(std::span<const std::uint8_t> datagram) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An error (-1) and a short count both fail the comparison and give false.
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

}  // namespace tolvo::test
