/*
 * Builds an LLDP frame from a plan and sends it at a fixed interval through a raw packet socket,
 * only inside a private network namespace. open() must succeed before run() has anything to do: it
 * binds the socket and builds the frame once, and run() repeats that frame. close() ends the loop
 * by setting fd_ to -1 and cancelling the timer, which wait_interval() both checks.
 */
#include "lldp_sender.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace board_sim {
namespace {

// High byte first, as network order wants: 0x88cc is stored as 88 cc.
void put16(std::vector<std::uint8_t>& f, std::uint16_t v) {
  f.push_back(static_cast<std::uint8_t>(v >> 8));
  f.push_back(static_cast<std::uint8_t>(v));
}

void tlv(std::vector<std::uint8_t>& f, std::uint8_t type, const std::vector<std::uint8_t>& value) {
  // 7 bits of type, 9 bits of length; longer values are cut to 511 bytes.
  auto len = static_cast<std::uint16_t>(std::min<std::size_t>(value.size(), 511));
  // Type 1 with 7 bytes of value gives 1 << 9 | 7 = 0x0207, stored as 02 07.
  put16(f, static_cast<std::uint16_t>(type << 9 | len));
  f.insert(f.end(), value.begin(), value.begin() + len);
}

std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

}  // namespace

// Chassis ID, port ID and TTL must come first and in this order, and the end TLV last; receivers
// rely on it.
std::vector<std::uint8_t> build_lldp_frame(const LldpPlan& plan, std::uint32_t if_index) {
  std::vector<std::uint8_t> f;
  f.insert(f.end(), kLldpMulticast.begin(), kLldpMulticast.end());
  f.insert(f.end(), plan.chassis_mac.begin(), plan.chassis_mac.end());
  if (plan.vlan != 0) {
    put16(f, 0x8100);
    // Keeps the 12 bits of the VLAN ID and leaves the priority bits zero: VLAN 100 gives 81 00 00
    // 64.
    put16(f, plan.vlan & 0x0fff);
  }
  put16(f, 0x88cc);

  std::vector<std::uint8_t> chassis{4};  // subtype 4: MAC address
  chassis.insert(chassis.end(), plan.chassis_mac.begin(), plan.chassis_mac.end());
  tlv(f, 1, chassis);
  // The subtype byte counts towards the 511 bytes of the value, so a port name is cut after 510.
  std::vector<std::uint8_t> port{5};  // subtype 5: interface name
  auto name = bytes(plan.port_id);
  port.insert(port.end(), name.begin(), name.end());
  tlv(f, 2, port);
  tlv(f, 3, {static_cast<std::uint8_t>(plan.ttl >> 8), static_cast<std::uint8_t>(plan.ttl)});
  tlv(f, 5, bytes(plan.system_name));
  tlv(f, 6, bytes(plan.system_description));

  in_addr addr{};
  inet_pton(AF_INET, plan.mgmt_ip.c_str(), &addr);
  const auto* a = reinterpret_cast<const std::uint8_t*>(&addr.s_addr);
  // 5 is the length of what follows it up to the address end: one byte of address family (1, IPv4)
  // and four of address.
  std::vector<std::uint8_t> mgmt{5,
                                 1,
                                 a[0],
                                 a[1],
                                 a[2],
                                 a[3],
                                 2,  // interface numbering: ifIndex
                                 static_cast<std::uint8_t>(if_index >> 24),
                                 static_cast<std::uint8_t>(if_index >> 16),
                                 static_cast<std::uint8_t>(if_index >> 8),
                                 static_cast<std::uint8_t>(if_index),
                                 0};  // no OID
  tlv(f, 8, mgmt);
  tlv(f, 0, {});
  // Zero padding after the end TLV, where receivers no longer read.
  if (f.size() < kMinFrame) {
    f.resize(kMinFrame, 0);
  }
  return f;
}

// A namespace is identified by inode and device of its /proc entry together; being in another one
// than process 1 counts as private.
bool in_private_netns() {
  struct stat self {};
  if (stat("/proc/self/ns/net", &self) != 0) {
    return false;  // cannot tell: treat it as the machine's own network
  }
  struct stat init {};
  if (stat("/proc/1/ns/net", &init) == 0) {
    return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
  }
  // Process 1 cannot be looked at (as in some containers): then only a
  // namespace made with `ip netns`, known by its mount under /run/netns, counts.
  DIR* dir = opendir("/run/netns");
  if (dir == nullptr) {
    return false;
  }
  bool found = false;
  while (auto* e = readdir(dir)) {
    std::string path = std::string("/run/netns/") + e->d_name;
    struct stat named {};
    // Skips "." and ".." along with other hidden names.
    if (e->d_name[0] != '.' && stat(path.c_str(), &named) == 0 && named.st_ino == self.st_ino &&
        named.st_dev == self.st_dev) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

LldpSender::LldpSender(boost::asio::any_io_executor ex) : timer_(ex) {}

LldpSender::~LldpSender() {
  close();
}

// Returns an empty string on success. Closes an earlier socket first, so it can be called again
// with another plan.
std::string LldpSender::open(const LldpPlan& plan) {
  close();
  if (!in_private_netns()) {
    return "refusing to send LLDP frames outside a private network namespace";
  }
  plan_ = plan;
  if_index_ = static_cast<int>(if_nametoindex(plan.interface.c_str()));
  if (if_index_ == 0) {
    return "no interface " + plan.interface;
  }
  // SOCK_RAW means the frame brings its own Ethernet header. Non-blocking, so a full send queue
  // fails the call instead of halting the event loop.
  fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return std::string("raw socket: ") + std::strerror(errno);
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = 0;  // send only
  sll.sll_ifindex = if_index_;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    // The text is made before close(), which could overwrite errno.
    std::string err = std::string("bind to ") + plan.interface + ": " + std::strerror(errno);
    close();
    return err;
  }
  frame_ = build_lldp_frame(plan_, static_cast<std::uint32_t>(if_index_));
  return {};
}

// Can be called repeatedly; the destructor and open() rely on that.
void LldpSender::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  timer_.cancel();
}

bool LldpSender::send_once() {
  if (fd_ < 0) {
    return false;
  }
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = if_index_;
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, kLldpMulticast.data(), 6);
  auto n =
      ::sendto(fd_, frame_.data(), frame_.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // True only if the kernel took the whole frame.
  return n == static_cast<ssize_t>(frame_.size());
}

// Uses this object after each wait, so the object must outlive the coroutine; the board's
// predicate holds the reference that ensures it.
boost::asio::awaitable<void> LldpSender::run(std::function<bool()> active) {
  for (;;) {
    if (fd_ < 0) {
      co_return;
    }
    // While inactive, only the sending is skipped. The loop goes on, so frames resume when the
    // board is back, and a failed send is simply followed by the next one.
    if (active()) {
      send_once();
    }
    const bool more = co_await wait_interval();
    if (!more) {
      co_return;
    }
  }
}

boost::asio::awaitable<bool> LldpSender::wait_interval() {
  timer_.expires_after(plan_.interval);
  auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Cancelling has no effect on a timer that has already expired, so fd_ is checked as well.
  co_return !ec && fd_ >= 0;
}

}  // namespace board_sim
