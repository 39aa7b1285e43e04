// The simulated board's LLDP frames on a real (private) link: board-sim sends
// in one namespace, a packet socket in the peer namespace receives, and the
// program's own decoder reads what arrived. Nothing leaves the namespaces.
#include "lab.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "discovery/lldp/frame.hpp"

namespace tolvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks simulated LLDP traffic end to end, from a JSON board file to decoded announcements. The
// test links two namespaces, starts the simulator in one and calls receive_lldp in the other,
// which returns raw frames that the test passes to parse_lldp_frame. Frames are restored to their
// wire layout first, so the tag check and the decoder both work on plain byte offsets. The
// simulator must have printed its ready line before capture starts.
struct Received {
  std::vector<std::uint8_t> frame;  // as on the wire, the VLAN tag put back
};

// Frames with EtherType LLDP (or tagged LLDP) on ifname, for at most bound.
// Runs on a thread inside the receiving namespace.
std::vector<Received> receive_lldp(const std::string& ifname, std::chrono::milliseconds bound,
                                   std::size_t enough) {
  std::vector<Received> out;
  // Takes every protocol, so the EtherType test at the end of the loop is what picks out LLDP,
  // tagged or not.
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    ADD_FAILURE() << "packet socket: " << std::strerror(errno);
    return out;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll), 0) << std::strerror(errno);
  int on = 1;
  // Asks for a tpacket_auxdata with each frame; without it a VLAN tag the kernel has stripped
  // could not be recovered.
  setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
  // Wakes recvmsg after 100 ms of silence so the loop can look at the deadline again; a quiet link
  // would otherwise block it for good.
  timeval tv{0, 100'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline && out.size() < enough) {
    std::uint8_t buf[2048];
    alignas(cmsghdr) char control[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    // Covers the -1 of a timeout as well as frames shorter than an Ethernet header, so bytes 12
    // and 13 exist from here on.
    if (n < 14) {
      continue;
    }
    std::vector<std::uint8_t> frame(buf, buf + n);
    // The kernel may hand the tag over beside the frame; put it back.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
        tpacket_auxdata aux{};
        std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
        if (aux.tp_status & TP_STATUS_VLAN_VALID) {
          // The tag is 0x8100 followed by the TCI, high byte first: VLAN 42 with priority 0 gives
          // 81 00 00 2a.
          std::uint8_t tag[4] = {0x81, 0x00, static_cast<std::uint8_t>(aux.tp_vlan_tci >> 8),
                                 static_cast<std::uint8_t>(aux.tp_vlan_tci)};
          // Offset 12 is just past the two 6-byte MAC addresses; the original EtherType moves to
          // offset 16.
          frame.insert(frame.begin() + 12, tag, tag + 4);
        }
      }
    }
    const std::uint16_t type = static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
    if (type == 0x88cc ||
        (type == 0x8100 && frame.size() >= 18 && frame[16] == 0x88 && frame[17] == 0xcc)) {
      out.push_back({std::move(frame)});
    }
  }
  close(fd);
  return out;
}

TEST(BoardSimLab, LldpFramesReachThePeerAndDecode) {
  auto check = lab_available();
  if (!check.ok) {
    GTEST_SKIP() << "lab not available: " << check.why;
  }
  Lab lab("simlldp");
  auto board_ns = lab.add_namespace();
  auto watch_ns = lab.add_namespace();
  ASSERT_TRUE(board_ns && watch_ns);
  ASSERT_TRUE(lab.link(*board_ns, "eth0", "10.77.3.2/24", *watch_ns, "eth0", "10.77.3.1/24"));

  const auto dir =
      std::filesystem::temp_directory_path() / ("sim-lldp-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto config = (dir / "boards.json").string();
  // Has no system_description, so the text expected below, "Gorlen X2, 2.1.0", has to come from
  // board_model and firmware.
  json plain = {{"name", "lab-1"},
                {"board_model", "Gorlen X2"},
                {"firmware", "2.1.0"},
                {"ip", "10.77.3.2"},
                {"mac", "00:1a:2b:3c:4d:5e"},
                {"http", false},
                {"lldp", {{"interface", "eth0"}, {"interval_ms", 100}}}};
  json tagged = {{"name", "lab-2"},
                 {"ip", "10.77.3.3"},
                 {"mac", "00:1a:2b:3c:4d:5f"},
                 {"http", false},
                 {"lldp",
                  {{"interface", "eth0"},
                   {"interval_ms", 100},
                   {"vlan", 42},
                   {"system_description", "Gorlen X2, 2.2.0"}}}};
  // nlohmann::json turns the outer braces into an object, as each element is a pair led by a
  // string, and {plain, tagged} into an array.
  std::ofstream(config) << json{{"presence_port", 2405}, {"boards", {plain, tagged}}}.dump();
  auto sim = lab.spawn(*board_ns, {TOLVO_BOARD_SIM, "--config", config});
  ASSERT_TRUE(sim) << sim.error();
  ASSERT_TRUE((*sim)->wait_for_line("ready", 5s));

  std::vector<Received> frames;
  ASSERT_TRUE(Lab::run_in(*watch_ns, [&] { frames = receive_lldp("eth0", 3s, 10); }));
  std::map<std::string, lldp::LldpAnnounce> seen;  // by management address
  bool saw_tag = false;
  for (const auto& f : frames) {
    // Bytes 14 and 15 are in range: receive_lldp keeps a frame starting its type with 0x81 only if
    // it has 18 bytes or more.
    saw_tag = saw_tag || (f.frame[12] == 0x81 && f.frame[14] == 0 && f.frame[15] == 42);
    if (auto a = lldp::parse_lldp_frame(f.frame)) {
      // Each board repeats its announcement, so a later frame replaces the earlier one under the
      // same address.
      seen[a->management_address] = *a;
    }
  }
  EXPECT_TRUE(saw_tag) << "the 802.1Q tag of VLAN 42 arrived";
  // Asserted before the lookups below, since operator[] would quietly insert an empty announcement
  // for an absent board.
  ASSERT_EQ(seen.count("10.77.3.2"), 1u) << frames.size() << " LLDP frames";
  ASSERT_EQ(seen.count("10.77.3.3"), 1u) << frames.size() << " LLDP frames";
  const auto& one = seen["10.77.3.2"];
  EXPECT_EQ(one.system_name, "lab-1");
  EXPECT_EQ(one.system_description, "Gorlen X2, 2.1.0");
  ASSERT_TRUE(one.chassis_mac);
  EXPECT_EQ(*one.chassis_mac, (std::array<std::uint8_t, 6>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  EXPECT_EQ(seen["10.77.3.3"].system_description, "Gorlen X2, 2.2.0");

  // With an error_code, a failed cleanup does not throw and so cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tolvo::test
