#include "board/text.hpp"
#include "discovery/gorlen_network/codec.hpp"
#include "discovery/gorlen_network/probe_queue.hpp"
#include "discovery/gorlen_network/socket.hpp"
#include "registry/registry.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "announcement.hpp"
#include "datagram_sender.hpp"
#include "test_support.hpp"

namespace tolvo::gorlen_network {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Announcement;

// A valid announcement of exactly 137 bytes; the three unused bytes are set to
// show that they are not read.
Bytes announcement(Announcement a = {}) {
  // The parameter is a copy, so a call such as announcement({.ip = ""}) changes one field and
  // leaves the others at their defaults.
  a.unused = {0xEE, 0xEE, 0xEE};
  return test::announcement_datagram(a);
}

TEST(ProbeDatagram, SixteenBytes) {
  // The last four bytes are 0x1006 with the low byte first; the same type is refused when it comes
  // in as an announcement.
  const Bytes expected{'C', 'O', 'R', 'V', 'A', 'N', 'E', 'L', 1, 0, 0, 0, 0x06, 0x10, 0, 0};
  const auto probe = probe_datagram();
  EXPECT_EQ(Bytes(probe.begin(), probe.end()), expected);
  // The program's own probe coming back is not an announcement.
  EXPECT_FALSE(parse_presence_announce(probe));
}

TEST(ParsePresenceAnnounce, ValidAnnouncement) {
  const auto a = parse_presence_announce(announcement());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hostname, "lab-1");
  EXPECT_EQ(a->board_type, "Gorlen X2");
  EXPECT_EQ(a->firmware_version, "2.4.0");
  EXPECT_EQ(a->ip, "10.0.0.5");
  EXPECT_EQ(board::mac_to_id(a->mac), "001a2b3c4d5e");
}

// An announcement needs a host or an address. The case with both fields full of spaces shows that
// trimming comes before that check. 0x05100000 is 0x00001005 with its four bytes reversed, so a
// parser reading the wrong byte order would be caught.
TEST(ParsePresenceAnnounce, RejectedDatagrams) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"136 bytes", announcement({.size = 136})},
      {"empty", {}},
      {"other magic",
       [] {
         // Index 7 is the last byte of the magic, so a comparison that stops short of the end
         // fails here.
         auto d = announcement();
         d[7] = 'X';
         return d;
       }()},
      {"version 2", announcement({.version = 2})},
      {"type 0x1006", announcement({.type = 0x1006})},
      {"big-endian type", announcement({.type = 0x05100000})},
      {"no host, no ip (NUL)", announcement({.hostname = "", .ip = ""})},
      {"no host, no ip (spaces)",
       announcement({.hostname = std::string(32, ' '), .ip = std::string(16, ' ')})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_presence_announce(c.bytes)) << c.what;
  }
}

TEST(ParsePresenceAnnounce, TextFields) {
  // The literals around \xFF are split because a hex escape takes every hex digit that follows,
  // and "b" is one. The bad byte becomes EF BF BD, the UTF-8 form of U+FFFD.
  const struct {
    const char* what;
    Bytes bytes;
    std::string host;
    std::string ip;
  } cases[] = {
      {"host without ip", announcement({.ip = ""}), "lab-1", ""},
      {"ip without host", announcement({.hostname = "", .ip = "10.0.0.7"}), "", "10.0.0.7"},
      {"32 bytes, no NUL", announcement({.hostname = std::string(32, 'n')}), std::string(32, 'n'),
       "10.0.0.5"},
      {"spaces trimmed", announcement({.hostname = " lab-2 ", .ip = " 10.0.0.8 "}), "lab-2",
       "10.0.0.8"},
      {"invalid UTF-8",
       announcement({.hostname = "a\xFF"
                                 "b"}),
       "a\xEF\xBF\xBD"
       "b",
       "10.0.0.5"},
  };
  for (const auto& c : cases) {
    const auto a = parse_presence_announce(c.bytes);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->hostname, c.host) << c.what;
    EXPECT_EQ(a->ip, c.ip) << c.what;
  }
}

TEST(ParsePresenceAnnounce, TrailingBytesIgnored) {
  auto d = announcement();
  // The length is a minimum: 136 bytes are refused above, while 137 followed by filler up to 1500
  // parse the same.
  d.resize(1500, 0xAB);
  const auto a = parse_presence_announce(d);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hostname, "lab-1");
}

TEST(AnnounceToBoard, FreshPendingBoard) {
  // The empty last member is an all-zero MAC, which gives the id of twelve zeros below.
  PresenceAnnounce a{"lab-1", "Gorlen X2", "2.4.0", "10.0.0.5", {}};
  board::Board expected;
  expected.id = "000000000000";
  expected.hostname = "lab-1";
  expected.board_type = "Gorlen X2";
  expected.firmware_version = "2.4.0";
  expected.ip = "10.0.0.5";
  expected.enrichment_status = board::EnrichmentStatus::pending;
  EXPECT_EQ(announce_to_board(a), expected);  // every other field empty
}

// The loop stores what the rule accepts; its key is the announced MAC's.
std::optional<std::string> upsert_accepted(registry::Registry& registry,
                                           std::span<const std::uint8_t> datagram,
                                           const boost::asio::ip::address_v4& sender) {
  auto board = accept_presence_datagram(datagram, sender, board::AddressRule{});
  if (!board) {
    return std::nullopt;
  }
  auto stored = registry.upsert(std::move(*board));
  if (!stored.stored()) {
    return std::nullopt;
  }
  return stored.key;
}

TEST(AcceptPresenceDatagram, ReturnsTheKeyAndStoresOneEntryPerBoard) {
  auto registry = registry::new_registry(registry::registry_limits(Schedule{}));
  const auto sender = boost::asio::ip::make_address_v4("10.0.0.5");
  EXPECT_EQ(upsert_accepted(*registry, announcement(), sender), "001a2b3c4d5e");
  EXPECT_EQ(upsert_accepted(*registry, announcement(), sender), "001a2b3c4d5e");
  EXPECT_EQ(registry::board_count(*registry), 1u);
}

// Only the board at an address can send from it without forging the
// datagram: an announcement naming an address is stored only from there.
TEST(AcceptPresenceDatagram, AnAddressIsStoredOnlyFromThatAddress) {
  struct Case {
    const char* what;
    const char* announced;
    const char* sender;
    bool stored;
  };
  const Case cases[] = {
      {"from the address it names", "10.0.0.5", "10.0.0.5", true},
      {"from another host", "10.0.0.5", "10.0.0.9", false},
      {"another spelling of the sender", "10.0.0.05", "10.0.0.5", false},
      {"not an address", "board", "10.0.0.5", false},
      {"no address: its sender's", "", "10.0.0.9", true},
      {"no address, sent from an address no board has", "", "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    auto registry = registry::new_registry(registry::registry_limits(Schedule{}));
    const auto key = upsert_accepted(*registry, announcement({.ip = c.announced}),
                                     boost::asio::ip::make_address_v4(c.sender));
    EXPECT_EQ(key.has_value(), c.stored) << c.what;
    EXPECT_EQ(registry::board_count(*registry), c.stored ? 1u : 0u) << c.what;
  }
}

// An announcement naming no address names its sender's, and then meets the
// rules of any other: a board that names none is listed where it answers
// from, and a peer that sends a listed board's MAC with no address from its
// own host takes nothing of that board's row.
TEST(AcceptPresenceDatagram, NoAddressIsTheSendersAddress) {
  auto registry = registry::new_registry(registry::registry_limits(Schedule{}));
  const auto board_at = boost::asio::ip::make_address_v4("10.0.0.5");
  const auto peer_at = boost::asio::ip::make_address_v4("10.0.0.9");
  const auto key = upsert_accepted(*registry, announcement({.ip = ""}), board_at);
  ASSERT_EQ(key, "001a2b3c4d5e");
  EXPECT_EQ(registry->board(*key)->ip, "10.0.0.5");

  EXPECT_FALSE(upsert_accepted(*registry, announcement({.hostname = "HACKED", .ip = ""}), peer_at));
  EXPECT_FALSE(
      upsert_accepted(*registry, announcement({.hostname = "HACKED", .ip = "10.0.0.9"}), peer_at));
  EXPECT_EQ(registry::board_count(*registry), 1u);
  const auto row = registry->board(*key);
  EXPECT_EQ(row->ip, "10.0.0.5");
  EXPECT_EQ(row->hostname, "lab-1");
}

// What the discovery loop's queue does is the discovery tests' part; a handle
// connected to no queue fails like one whose loop has ended.
TEST(ProbeSender, OneConnectedToNoQueueFailsAsClosed) {
  const auto sent = ProbeSender().send();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "channel closed");
}

TEST(CreateUdpSocket, BoundNonBlockingWithBroadcast) {
  // Port 0: the system picks a free one; no traffic is sent.
  auto fd = create_udp_socket(0);
  ASSERT_TRUE(fd.ok()) << fd.error();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_NE(on, 0);
  ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
  EXPECT_NE(on, 0);
  char byte = 0;
  EXPECT_LT(::recv(fd->get(), &byte, 1, 0), 0);  // would block rather than hang
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(CreateUdpSocket, ABurstFromFiveThousandBoardsFitsInTheReceiveBuffer) {
  long cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  if (cap < kPresenceReceiveBuffer) {
    GTEST_SKIP() << "net.core.rmem_max is " << cap << ", below the " << kPresenceReceiveBuffer
                 << " bytes the presence socket asks for";
  }
  auto fd = create_udp_socket(0);
  ASSERT_TRUE(fd.ok()) << fd.error();
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const test::DatagramSender sender(ntohs(bound.sin_port));
  // Every board answers one probe at once and nothing reads in between: on
  // loopback each datagram is in the receiver's queue when sendto returns.
  const int boards = 5000;
  for (int i = 0; i < boards; ++i) {
    const Bytes d = announcement(
        {.hostname = "board-" + std::to_string(i), .ip = "10.0.3." + std::to_string(i % 250)});
    ASSERT_TRUE(sender.send(d));
  }
  int received = 0;
  std::uint8_t buf[2048];
  for (ssize_t n; (n = ::recv(fd->get(), buf, sizeof buf, 0)) > 0;) {
    received += parse_presence_announce({buf, static_cast<std::size_t>(n)}) ? 1 : 0;
  }
  EXPECT_EQ(received, boards);
}

TEST(CreateUdpSocket, PortHeldWithoutAddressReuseGivesTheSystemText) {
  // The holder leaves SO_REUSEADDR off. Linux shares a UDP port only when both sockets set it, so
  // the option on the new socket alone does not help. The holder must stay open until
  // create_udp_socket has returned.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto fd = create_udp_socket(ntohs(addr.sin_port));
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error(), std::strerror(EADDRINUSE));
  ::close(holder);
}

}  // namespace
}  // namespace tolvo::gorlen_network
