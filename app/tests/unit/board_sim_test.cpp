// The simulated board: its encoders and configuration reader, and the running
// program on loopback addresses (127.77.x.y), since every other test relies on
// it playing a board faithfully.
#include "config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board_state.hpp"
#include "discovery/gorlen_network/codec.hpp"
#include "lab.hpp"
#include "lldp_sender.hpp"
#include "presence.hpp"
#include "test_support.hpp"

namespace board_sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Wraps one board object in a whole configuration, so the tests go through the same parse_config
// as a real file. If parsing fails, the expectation records the error text and a default
// BoardConfig is returned, which keeps the test running instead of reading an empty optional.
BoardConfig board_from(const std::string& board_json) {
  auto r = parse_config(R"({"boards":[)" + board_json + "]}");
  EXPECT_TRUE(r.config) << r.error;
  return r.config ? r.config->boards.at(0) : BoardConfig{};
}

// Takes the full field width, NUL padding included, so comparisons also cover the padding. There
// is no bounds check: at + width must not exceed b.size(), which is why callers assert the
// datagram size first.
std::string text_at(const Bytes& b, std::size_t at, std::size_t width) {
  return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + width));
}

// ---- presence ------------------------------------------------------------------

TEST(Announcement, FixedLayout) {
  const auto d = encode_announcement(
      {"lab-1", "Gorlen X2", "2.4.0", "10.77.1.2", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}});
  // The size follows from the fields checked below: 16 bytes of magic and header, three 32-byte
  // texts, a 16-byte address, 3 zero bytes and a 6-byte MAC give 16 + 96 + 16 + 3 + 6 = 137. It is
  // an ASSERT because the later lines index into the datagram.
  ASSERT_EQ(d.size(), 137u);
  EXPECT_EQ(text_at(d, 0, 8), "CORVANEL");
  // Byte 8 holds the version and byte 12 the message type; the Probe test below changes these same
  // two offsets.
  EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 16), (Bytes{1, 0, 0, 0, 0x05, 0x10, 0, 0}));
  EXPECT_EQ(text_at(d, 16, 32), std::string("lab-1") + std::string(27, '\0'));
  EXPECT_EQ(text_at(d, 48, 32), std::string("Gorlen X2") + std::string(23, '\0'));
  EXPECT_EQ(text_at(d, 80, 32), std::string("2.4.0") + std::string(27, '\0'));
  EXPECT_EQ(text_at(d, 112, 16), std::string("10.77.1.2") + std::string(7, '\0'));
  // The three zero bytes after the address push the MAC to offset 131, so the MAC does not start
  // on a multiple of four.
  EXPECT_EQ(Bytes(d.begin() + 128, d.begin() + 131), (Bytes{0, 0, 0}));
  EXPECT_EQ(Bytes(d.begin() + 131, d.end()), (Bytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
}

TEST(Announcement, LongTextsAreCutToTheirFieldWithoutSpillingOver) {
  const std::string name40(40, 'n');
  // This text has 19 characters, three more than the 16-byte address field holds.
  const std::string ip20 = "255.255.255.255.255";
  const auto d = encode_announcement({name40, "T", "F", ip20, {1, 2, 3, 4, 5, 6}});
  ASSERT_EQ(d.size(), 137u);
  // A text that fills its field leaves no room for a terminating NUL, so a reader must stop at the
  // field width.
  EXPECT_EQ(text_at(d, 16, 32), std::string(32, 'n'));
  EXPECT_EQ(d[48], 'T');  // the board type still starts at its own offset
  EXPECT_EQ(text_at(d, 112, 16), ip20.substr(0, 16));
  // An uncut address would put its last three characters, "255", exactly on these bytes.
  EXPECT_EQ(Bytes(d.begin() + 128, d.begin() + 131), (Bytes{0, 0, 0}));
  EXPECT_EQ(d[131], 1);
}

// Encodes with the simulator and decodes with the program's own codec, so the two sides cannot
// drift apart while each still passes its own layout test.
TEST(Announcement, TheProgramDecodesWhatTheBoardSends) {
  const auto d = encode_announcement(
      {"lab-1", "Gorlen X2", "2.4.0", "10.77.1.2", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}});
  const auto a = tolvo::gorlen_network::parse_presence_announce(d);
  ASSERT_TRUE(a);
  const auto b = tolvo::gorlen_network::announce_to_board(*a);
  // The board's id is its MAC written as lower-case hex without separators.
  EXPECT_EQ(b.id, "001a2b3c4d5e");
  EXPECT_EQ(b.hostname, "lab-1");
  EXPECT_EQ(b.board_type, "Gorlen X2");
  EXPECT_EQ(b.firmware_version, "2.4.0");
  EXPECT_EQ(b.ip, "10.77.1.2");
}

TEST(Probe, OnlyTheExactProbeIsAnswered) {
  // The probe comes from the program's codec rather than from a copy in this test, so a change of
  // the real probe shows up here at once.
  const auto real = tolvo::gorlen_network::probe_datagram();
  const Bytes probe(real.begin(), real.end());
  struct Case {
    const char* what;
    Bytes bytes;
    bool answered;
  };
  // Returns a copy of the valid probe with one byte replaced, so each refused case built with it
  // differs from the accepted one in a single place.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = probe;
    b[at] = v;
    return b;
  };
  Bytes longer = probe;
  longer.push_back(0);
  const Case cases[] = {
      {"the program's probe", probe, true},
      {"lower-case magic", with(0, 'c'), false},
      {"version 2", with(8, 2), false},
      {"announcement type", with(12, 0x05), false},
      {"15 bytes", Bytes(probe.begin(), probe.end() - 1), false},
      {"17 bytes", longer, false},
      {"an announcement", encode_announcement({"x", "", "", "", {}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_probe(c.bytes), c.answered) << c.what;
  }
}

// ---- configuration ---------------------------------------------------------------

TEST(Config, DefaultsFollowTheBoardsOwnFields) {
  // Gives board_type but no board_model, and a MAC in mixed case. The second board below does the
  // reverse with the model, so both directions of the defaults are exercised.
  const auto b = board_from(
      R"({"name":"lab-1","board_type":"Gorlen X2","firmware":"2.4.0","ip":"10.77.1.2",
          "mac":"00:1A:2b:3c:4d:5e","ota":{"available_firmware_version":"2.5.0"}})");
  EXPECT_EQ(b.board_model, "Gorlen X2");
  EXPECT_EQ(b.mac, (Mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  EXPECT_EQ(b.http_port, 80);
  EXPECT_TRUE(b.presence);
  // The current version inside the OTA block is filled from the board's own firmware, since the
  // configuration names only the available one.
  EXPECT_EQ(b.ota.value.current_firmware_version, "2.4.0");
  EXPECT_EQ(b.ota.value.available_firmware_version, "2.5.0");
  EXPECT_EQ(b.update.new_firmware, "2.5.0");  // installs what it offers
  EXPECT_EQ(b.update.steps, 10u);
  // The network block is built from the board's ip, so the reported address agrees with the one
  // the board is configured with.
  EXPECT_EQ(b.network.value["ethernet"]["ip_address"], "10.77.1.2");
  EXPECT_FALSE(b.lldp);

  // The lldp block names only its interface. The chassis MAC, management address, system name,
  // description and port id must then be derived from the board's other fields.
  const auto l = board_from(
      R"({"name":"lab-2","board_model":"Gorlen X2","firmware":"2.1.0","ip":"10.77.1.3",
          "mac":"00:1a:2b:3c:4d:5f","lldp":{"interface":"eth0"}})");
  ASSERT_TRUE(l.lldp);
  EXPECT_EQ(l.lldp->chassis_mac, l.mac);
  EXPECT_EQ(l.lldp->mgmt_ip, "10.77.1.3");
  EXPECT_EQ(l.lldp->system_name, "lab-2");
  EXPECT_EQ(l.lldp->system_description, "Gorlen X2, 2.1.0");
  EXPECT_EQ(l.lldp->port_id, "eth0");
}

TEST(Config, MistakesAreRefusedWithTheirPlace) {
  // The two fields a board cannot do without, both valid and without braces. Cases that include it
  // fail because of the one mistake added next to it, not because something required is absent.
  const std::string ok = R"("ip":"10.77.1.2","mac":"00:1a:2b:3c:4d:5e")";
  struct Case {
    std::string config;
    // Text the error must contain, so that the message leads the user to the field or value at
    // fault.
    std::string mentions;
  };
  const Case cases[] = {
      {"not json", "not JSON"},
      {R"({"boards":{}})", "boards"},
      {R"({"boards":[{"mac":"00:1a:2b:3c:4d:5e"}]})", "ip is required"},
      {R"({"boards":[{"ip":"10.77.1.2","mac":"00:1a:2b:3c:4d"}]})", "mac"},
      {R"({"boards":[{"ip":"10.77.1","mac":"00:1a:2b:3c:4d:5e"}]})", "ip"},
      {R"({"boards":[{)" + ok + R"(,"http_fault":"sometimes"}]})", "sometimes"},
      {R"({"boards":[{)" + ok + R"(,"update":{"fault":"nope"}}]})", "nope"},
      {R"({"boards":[{)" + ok + R"(,"update":{"steps":0}}]})", "steps"},
      {R"({"boards":[{)" + ok + R"(,"htpp_port":8080}]})", "htpp_port"},
      {R"({"boards":[{)" + ok + R"(,"http_port":70000}]})", "http_port"},
      {R"({"boards":[{)" + ok + R"(,"lldp":{"interface":""}}]})", "interface"},
      {R"({"boards":[{"name":"a",)" + ok + R"(},{"name":"a","ip":"10.77.1.3",)" +
           R"("mac":"00:1a:2b:3c:4d:5f"}]})",
       "named \"a\""},
      {R"({"boards":[{"name":"a",)" + ok + R"(},{"name":"b",)" + ok + "}]}", "10.77.1.2:80"},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.config);
    EXPECT_FALSE(r.config) << c.config;
    EXPECT_NE(r.error.find(c.mentions), std::string::npos) << c.config << " -> " << r.error;
  }
}

// ---- system state and update play -----------------------------------------------

TEST(SystemState, NullAndOmittedKeys) {
  // Time is handed to BoardState instead of being read inside the test's calls, so up times can be
  // checked exactly without sleeping.
  const auto t0 = Clock::now();
  BoardState plain(board_from(R"({"board_type":"G","ip":"10.77.1.2","mac":"00:1a:2b:3c:4d:5e",
                                  "uptime":null,"frame_rate":29.97,"ota":null,
                                  "omit":["network"]})"),
                   t0);
  const auto doc = plain.system_state(t0);
  // Compares the dumped text rather than single keys, which also fixes the key order and shows the
  // difference between a null value, which stays in the document, and an omitted key, which
  // disappears.
  EXPECT_EQ(doc.dump(), R"({"board_model":"G","uptime":null,"frame_rate":29.97,"ota":null})");

  BoardState no_model(
      board_from(R"({"ip":"10.77.1.2","mac":"00:1a:2b:3c:4d:5e","omit":["board_model","ota"]})"),
      t0);
  // An omitted key must be absent, not null, hence contains() rather than a comparison of the
  // value.
  EXPECT_FALSE(no_model.system_state(t0).contains("board_model"));
  EXPECT_FALSE(no_model.system_state(t0).contains("ota"));
}

TEST(SystemState, AnUpdateFromOfferToReturn) {
  const auto t0 = Clock::now();
  // Four steps over a total of 1024 make each step worth 256, which gives the progress numbers
  // below. The two checksums differ so that taking over the available one is visible after the
  // update.
  BoardState s(board_from(R"({"board_type":"G","firmware":"2.4.0","ip":"10.77.1.2",
                              "mac":"00:1a:2b:3c:4d:5e","uptime":3600,
                              "ota":{"available_firmware_version":"2.5.0",
                                     "current_bootloader_checksum":"aa",
                                     "available_bootloader_checksum":"bb"},
                              "update":{"steps":4,"total":1024}})"),
               t0);
  auto doc = s.system_state(t0 + 10s);
  // The configured up time is the value at t0 and grows with the clock: 3600 + 10 = 3610.
  EXPECT_EQ(doc["uptime"], 3610);
  EXPECT_EQ(doc["ota"]["updatable"][0]["available_firmware_version"], "2.5.0");
  // Before an update starts the document carries no state at all, rather than some idle value.
  EXPECT_FALSE(doc["ota"].contains("state"));

  ASSERT_TRUE(s.begin_update());
  EXPECT_FALSE(s.begin_update());  // one update at a time
  s.step(1);
  // One step of four: 1024 / 4 = 256. The same numbers must appear in the HTTP document checked
  // next, so a client sees one progress whichever way it asks.
  EXPECT_EQ(s.report_text(), R"({"ota":{"state":"updating","progress":256,"total":1024}})");
  doc = s.system_state(t0);
  EXPECT_EQ(doc["ota"]["state"], "updating");
  EXPECT_EQ(doc["ota"]["progress"], 256);
  EXPECT_EQ(doc["ota"]["total"], 1024);
  s.step(4);
  s.finish();
  EXPECT_EQ(s.report_text(), R"({"ota":{"state":"finished","progress":1024,"total":1024}})");
  s.go_offline();
  EXPECT_FALSE(s.online());

  // The moment passed here becomes the new origin of the up time: asked at t0 + 105 s, a board
  // that came back at t0 + 100 s reports 5.
  s.come_back(t0 + 100s);
  EXPECT_TRUE(s.online());
  doc = s.system_state(t0 + 105s);
  EXPECT_EQ(doc["uptime"], 5);  // restarted
  EXPECT_EQ(s.firmware(), "2.5.0");
  // The offer itself stays in the document; it no longer counts as one because the current and
  // available versions are now equal.
  const auto& u = doc["ota"]["updatable"][0];
  EXPECT_EQ(u["current_firmware_version"], "2.5.0");
  EXPECT_EQ(u["available_firmware_version"], "2.5.0");
  EXPECT_EQ(u["current_bootloader_checksum"], "bb");  // nothing left to offer
  EXPECT_FALSE(doc["ota"].contains("state"));
  // The presence announcement must follow the update as well, or discovery and HTTP would report
  // different firmware for the same board.
  EXPECT_EQ(s.announce().firmware, "2.5.0");
}

// What each update profile is once "finished" is over: its firmware, its
// offer, its up time and whether it still reports "finished".
TEST(SystemState, UpdateProfilesAfterFinished) {
  struct Case {
    const char* profile;
    // Chooses the path through BoardState: go_offline() and come_back() when true,
    // install_in_place() when false.
    bool restarts;
    const char* firmware;
    const char* available;
    std::uint64_t uptime;  // 5 s after the return
    bool reports_finished;
  };
  // The up time tells a restart from an installation in place: a restarted board counts from its
  // return and shows 5, while no_restart goes on counting from t0 and shows 3600 + 105 = 3705.
  // With same_firmware the board restarts but still runs 2.4.0, so 2.5.0 remains on offer.
  const std::vector<Case> cases = {
      {"restart", true, "2.5.0", "2.5.0", 5, false},
      {"keeps_finished", true, "2.5.0", "2.5.0", 5, true},
      {"same_firmware", true, "2.4.0", "2.5.0", 5, false},
      {"no_restart", false, "2.5.0", "2.5.0", 3705, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    const auto t0 = Clock::now();
    // The profile name is spliced into the middle of the JSON: the first raw string ends inside an
    // open quote, and the last one closes the quote and both objects.
    BoardState s(board_from(std::string(R"({"board_type":"G","firmware":"2.4.0","ip":"10.77.1.2",
                              "mac":"00:1a:2b:3c:4d:5e","uptime":3600,
                              "ota":{"available_firmware_version":"2.5.0"},
                              "update":{"profile":")") +
                            c.profile + R"("}})"),
                 t0);
    ASSERT_TRUE(s.begin_update());
    s.finish();
    if (c.restarts) {
      s.go_offline();
      s.come_back(t0 + 100s);
    } else {
      // No offline phase here: the firmware changes while the board stays reachable, and the up
      // time is not reset.
      s.install_in_place();
    }
    const auto doc = s.system_state(t0 + 105s);
    EXPECT_TRUE(s.online());
    EXPECT_EQ(doc["uptime"], c.uptime);
    EXPECT_EQ(s.firmware(), c.firmware);
    EXPECT_EQ(doc["ota"]["updatable"][0]["current_firmware_version"], c.firmware);
    EXPECT_EQ(doc["ota"]["updatable"][0]["available_firmware_version"], c.available);
    EXPECT_EQ(doc["ota"].contains("state"), c.reports_finished);
    if (c.reports_finished) {
      EXPECT_EQ(doc["ota"]["state"], "finished");
    }
    // This matters most for keeps_finished, whose document still says "finished": a leftover state
    // must not block the next start.
    ASSERT_TRUE(s.begin_update()) << "a new update can start";
    EXPECT_EQ(s.system_state(t0 + 106s)["ota"]["state"], "updating");
  }
}

// ---- LLDP frames ------------------------------------------------------------------

struct Tlv {
  // An LLDP TLV starts with two bytes that hold a 7-bit type and a 9-bit length; value holds what
  // follows them, without the header.
  int type;
  Bytes value;
};

// Splits the LLDP part of a frame into its TLVs, beginning at start, the offset just after the
// EtherType: 14 untagged, 18 with a VLAN tag. It is written apart from the frame builder, so a
// mistake in the builder's header packing is not mirrored here.
std::vector<Tlv> walk(const Bytes& f, std::size_t start) {
  std::vector<Tlv> out;
  std::size_t at = start;
  while (at + 2 <= f.size()) {
    int type = f[at] >> 1;
    // The lowest bit of the first byte is the top bit of the length. For example 0x02 0x07 gives
    // type 1 and length 7, which is the chassis TLV of a MAC address: one subtype byte and six
    // address bytes.
    std::size_t len = static_cast<std::size_t>((f[at] & 1) << 8 | f[at + 1]);
    at += 2;
    // A TLV that claims more bytes than the frame has is dropped and the walk ends, so a damaged
    // frame shows up as a wrong TLV count instead of a read past the end.
    if (at + len > f.size()) {
      break;
    }
    out.push_back(
        {type, Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + len))});
    at += len;
    // Type 0 ends the LLDP data. What follows can be padding up to the minimum frame size and must
    // not be read as TLVs. The end TLV is already stored at this point, so it counts among the
    // seven expected below.
    if (type == 0) {
      break;
    }
  }
  return out;
}

TEST(LldpFrame, UntaggedAndTagged) {
  LldpPlan plan;
  plan.interface = "veth0";
  plan.chassis_mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  plan.port_id = "eth0";
  plan.system_name = "lab-1";
  plan.system_description = "Gorlen X2, 2.1.0";
  plan.mgmt_ip = "10.77.1.2";
  // VLAN 0 stands for an untagged frame. Both runs expect the same TLVs and differ only in the
  // Ethernet header before them.
  for (std::uint16_t vlan : {std::uint16_t{0}, std::uint16_t{42}}) {
    plan.vlan = vlan;
    // The second argument is the interface number; it comes back as the bytes 0, 0, 0, 7 in the
    // management address TLV.
    const auto f = build_lldp_frame(plan, 7);
    ASSERT_GE(f.size(), kMinFrame);
    // The LLDP multicast address for the nearest bridge, which standard bridges do not forward, so
    // the frame reaches only the directly connected neighbour.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}));
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12),
              Bytes(plan.chassis_mac.begin(), plan.chassis_mac.end()));
    std::size_t start = 14;
    if (vlan != 0) {
      // The 802.1Q tag (0x8100, then VLAN 42) sits between the source MAC and the LLDP EtherType
      // 0x88cc, which moves the first TLV four bytes further on.
      EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 18), (Bytes{0x81, 0x00, 0x00, 42, 0x88, 0xcc}));
      start = 18;
    } else {
      EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 14), (Bytes{0x88, 0xcc}));
    }
    const auto tlvs = walk(f, start);
    ASSERT_EQ(tlvs.size(), 7u) << "vlan " << vlan;
    EXPECT_EQ(tlvs[0].type, 1);
    // Subtype 4 says that the chassis id is a MAC address.
    EXPECT_EQ(tlvs[0].value, (Bytes{4, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
    EXPECT_EQ(tlvs[1].type, 2);
    // Subtype 5 says that the port id is an interface name.
    EXPECT_EQ(tlvs[1].value, (Bytes{5, 'e', 't', 'h', '0'}));
    EXPECT_EQ(tlvs[2].type, 3);
    // The time to live in seconds, high byte first: a neighbour may forget the board 120 s after
    // its last frame.
    EXPECT_EQ(tlvs[2].value, (Bytes{0, 120}));
    EXPECT_EQ(tlvs[3].type, 5);
    EXPECT_EQ(std::string(tlvs[3].value.begin(), tlvs[3].value.end()), "lab-1");
    EXPECT_EQ(tlvs[4].type, 6);
    EXPECT_EQ(std::string(tlvs[4].value.begin(), tlvs[4].value.end()), "Gorlen X2, 2.1.0");
    EXPECT_EQ(tlvs[5].type, 8);
    EXPECT_EQ(tlvs[5].value, (Bytes{5, 1, 10, 77, 1, 2, 2, 0, 0, 0, 7, 0}));
    EXPECT_EQ(tlvs[6].type, 0);
    EXPECT_TRUE(tlvs[6].value.empty());
  }
}

// ---- the running program -------------------------------------------------------

// A board-sim process with a configuration file of its own, optionally inside a
// network namespace; what it prints on stderr goes to a file of its own.
class Sim {
 public:
  explicit Sim(const json& config, bool events = true, const std::string& netns = "") {
    // The process id keeps test programs running in parallel apart, and the counter keeps the Sims
    // within one program apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("board-sim-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    write(config);
    std::vector<std::string> argv{TOLVO_BOARD_SIM, "--config", path()};
    if (events) {
      argv.emplace_back("--events");
    }
    // The child inherits stderr: point it at the file only while it is started.
    const int saved = dup(STDERR_FILENO);
    // O_CLOEXEC keeps this extra descriptor out of the started program. The copy that dup2 places
    // on stderr does not inherit the flag, so the child still has its stderr.
    const int err = open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved >= 0 && err >= 0) {
      dup2(err, STDERR_FILENO);
    }
    auto p = tolvo::test::Process::start(argv, netns);
    // Puts the test's own stderr back right after the start; otherwise later test output would end
    // up in the simulator's file.
    if (saved >= 0) {
      dup2(saved, STDERR_FILENO);
      close(saved);
    }
    if (err >= 0) {
      close(err);
    }
    // If the start failed, process_ stays empty and ready_ false. process() dereferences without a
    // check, so tests assert ready() before they use it.
    if (p) {
      process_ = std::move(*p);
      ready_ = process_->wait_for_line("ready", 5s);
    }
  }
  ~Sim() {
    // The process handle goes first, because the directory removed below holds the program's
    // configuration and stderr files.
    process_.reset();
    std::error_code ec;
    // The overload with an error code does not throw on a file system error; an exception leaving
    // a destructor would end the whole test program.
    std::filesystem::remove_all(dir_, ec);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string path() const { return (dir_ / "boards.json").string(); }
  // The stream is a temporary, so the file is flushed and closed when this statement ends. A
  // reload signal sent afterwards therefore finds the complete text.
  void write(const json& config) const { std::ofstream(path()) << config.dump(2); }
  tolvo::test::Process& process() { return *process_; }
  [[nodiscard]] std::string stderr_text() const {
    std::ifstream in(stderr_path());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  [[nodiscard]] std::string stderr_path() const { return (dir_ / "stderr.txt").string(); }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<tolvo::test::Process> process_;
  bool ready_ = false;
};

// The values here are relied on elsewhere: port 8080 is fixed in the HTTP and WebSocket helpers,
// and the up time of 100 lets the update test recognise a restart by a smaller value.
json board_json(const std::string& name, const std::string& ip, const std::string& mac) {
  return {{"name", name},        {"board_type", "Gorlen X2"},
          {"firmware", "2.4.0"}, {"ip", ip},
          {"mac", mac},          {"http_port", 8080},
          {"uptime", 100},       {"ota", {{"available_firmware_version", "2.5.0"}}}};
}

struct HttpAnswer {
  bool connected = false;
  bool complete = false;  // the peer ended the answer within the bound
  // Stays 0 when no HTTP/1.1 status line arrived, which is how the hang cases are recognised.
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{0};
};

// A plain blocking HTTP/1.1 exchange with a receive bound, independent of the
// program's own client.
HttpAnswer http_exchange(const std::string& ip, int port, const std::string& request,
                         std::chrono::milliseconds bound) {
  HttpAnswer a;
  const auto t0 = std::chrono::steady_clock::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  // Nothing listens at the address: the answer goes back with connected still false, which the
  // refuse and restart checks look for.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return a;
  }
  a.connected = true;
  (void)!write(fd, request.data(), request.size());
  std::string raw;
  char buf[65536];
  for (;;) {
    // The time left is worked out anew before each read, so the bound covers the whole exchange.
    // With a fixed timeout per read, a peer that sends one byte at a time could keep this loop
    // going far beyond it.
    auto left = bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0);
    // This check must come before the timeout is set, because a zero SO_RCVTIMEO means waiting
    // without limit.
    if (left <= 0ms) {
      break;
    }
    // Splits milliseconds into seconds and microseconds: 1500 ms become 1 s and 500000 us.
    timeval tv{static_cast<time_t>(left.count() / 1000),
               static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = read(fd, buf, sizeof buf);
    // End of stream means that the peer closed the connection. The requests ask for this with
    // "Connection: close", so a normal answer ends here and not at the bound.
    if (n == 0) {
      a.complete = true;
      break;
    }
    // A timeout or a reset ends the exchange with complete still false; whatever arrived before is
    // still evaluated below.
    if (n < 0) {
      break;
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  a.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (raw.starts_with("HTTP/1.1 ")) {
    // Skips the nine characters of "HTTP/1.1 "; atoi then stops at the space after the status
    // code.
    a.status = std::atoi(raw.c_str() + 9);
  }
  if (auto sep = raw.find("\r\n\r\n"); sep != std::string::npos) {
    // The body is the raw remainder after the first blank line; it is not checked against
    // Content-Length, so a cut body shows up as invalid JSON.
    a.body = raw.substr(sep + 4);
  }
  return a;
}

HttpAnswer get_state(const std::string& ip, std::chrono::milliseconds bound = 2s) {
  return http_exchange(
      ip, 8080, "GET /system_state HTTP/1.1\r\nHost: " + ip + "\r\nConnection: close\r\n\r\n",
      bound);
}

HttpAnswer post_start(const std::string& ip, std::chrono::milliseconds bound = 2s) {
  // The simulator repeats this text in its "start" event line, which the update test compares
  // literally.
  const std::string body = R"({"format_storage":false})";
  return http_exchange(ip, 8080,
                       "POST /gorlen_ota/start_update HTTP/1.1\r\nHost: " + ip +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                       bound);
}

bool is_json(const std::string& s) {
  // accept() only validates and does not throw, so broken bodies can be tested without a try
  // block.
  return json::accept(s);
}

TEST(BoardSimProgram, AnswersEveryProbeWithOneAnnouncementPerPresentBoard) {
  json cfg = {{"presence_port", 22405}, {"presence_bind", "127.77.0.1"}};
  cfg["boards"] = {board_json("b1", "127.77.0.1", "00:1a:2b:3c:4d:01"),
                   board_json("b2", "127.77.0.2", "00:1a:2b:3c:4d:02"),
                   board_json("hidden", "127.77.0.3", "00:1a:2b:3c:4d:03")};
  // The third board is configured like the others apart from this flag, so its absence from the
  // answers can only come from it.
  cfg["boards"][2]["presence"] = false;
  Sim sim(cfg);
  ASSERT_TRUE(sim.ready());

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &me.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  // 300 ms of silence end a round of answers.
  timeval tv{0, 300'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(22405);
  inet_pton(AF_INET, "127.77.0.1", &to.sin_addr);

  // Collects host names until a receive times out. Because it waits for silence and does not stop
  // at an expected number, surplus answers are noticed as well.
  auto receive_all = [&] {
    std::vector<std::string> ids;
    std::uint8_t buf[2048];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        return ids;
      }
      auto a = tolvo::gorlen_network::parse_presence_announce(
          std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
      // A datagram that cannot be decoded still takes a place in the list, so it fails the
      // comparison instead of vanishing.
      ids.push_back(a ? a->hostname : "undecodable");
    }
  };
  const auto probe = tolvo::gorlen_network::probe_datagram();
  // The second round shows that the boards answer again and not just the first probe after the
  // start.
  for (int round = 0; round < 2; ++round) {
    sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_EQ(receive_all(), (std::vector<std::string>{"b1", "b2"})) << "round " << round;
  }
  // Something that is not a probe gets no answer.
  sendto(fd, probe.data(), probe.size() - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(receive_all().empty());
  close(fd);
  EXPECT_TRUE(tolvo::test::wait_for(
      [&] { return sim.process().lines_starting("probe 127.0.0.1:").size() == 2; }, 2s));
}

TEST(BoardSimProgram, HttpFaults) {
  struct Case {
    const char* fault;
    std::function<void(const HttpAnswer&)> check;
    // Bound of the whole exchange; a 20 MB body needs room on a loaded or
    // sanitizer-built machine.
    std::chrono::milliseconds bound = 3s;
  };
  const Case cases[] = {
      {"none",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 200);
         ASSERT_TRUE(is_json(a.body)) << a.body;
         EXPECT_EQ(json::parse(a.body)["board_model"], "Gorlen X2");
       }},
      {"status500", [](const HttpAnswer& a) { EXPECT_EQ(a.status, 500); }},
      {"garbage",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 200);
         EXPECT_FALSE(is_json(a.body));
       }},
      {"empty",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 200);
         EXPECT_EQ(a.body, "{}");
       }},
      {"duplicate_key",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 200);
         // Looks for the key in the raw text, since a parsed JSON object would keep a single entry
         // and hide the duplicate.
         auto first = a.body.find("\"board_model\"");
         ASSERT_NE(first, std::string::npos);
         EXPECT_NE(a.body.find("\"board_model\"", first + 1), std::string::npos) << a.body;
       }},
      {"huge",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 200);
         EXPECT_GE(a.body.size(), 20u * 1024 * 1024);
         EXPECT_TRUE(is_json(a.body));
       },
       30s},
      {"slow",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 200);
         // The configured delay is 600 ms; the check leaves 100 ms of slack.
         EXPECT_GE(a.took, 500ms);  // slow_ms below
       }},
      {"drip",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 200);
         EXPECT_TRUE(is_json(a.body));
         // With 2 ms for each byte, a body of 300 bytes must take at least 600 ms. The whole
         // answer has to fit into the 3 s bound, so this body must stay under 1500 bytes.
         EXPECT_GE(a.took, std::chrono::milliseconds(a.body.size() * 2));  // drip_ms 2
       }},
      {"hang",
       [](const HttpAnswer& a) {
         EXPECT_TRUE(a.connected);
         // The connection is accepted but nothing comes, so this case uses up its whole bound.
         EXPECT_FALSE(a.complete);
         EXPECT_EQ(a.status, 0);
       }},
      {"refuse", [](const HttpAnswer& a) { EXPECT_FALSE(a.connected); }},
  };
  json cfg = {{"presence_port", 22406}, {"presence_bind", "127.77.1.100"}};
  cfg["boards"] = json::array();
  int n = 1;
  for (const auto& c : cases) {
    // The last number of the address is the position of the case, starting at 1. The loop that
    // runs the checks counts the same way, so both must walk the cases in the same order.
    auto b = board_json(c.fault, "127.77.1." + std::to_string(n++), "00:1a:2b:3c:4e:01");
    b["http_fault"] = c.fault;
    b["slow_ms"] = 600;
    b["drip_ms"] = 2;
    cfg["boards"].push_back(b);
  }
  Sim sim(cfg);
  ASSERT_TRUE(sim.ready());
  n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    c.check(get_state("127.77.1." + std::to_string(n++), c.bound));
  }
}

// Follows an update the way a client does: WebSocket first, then the start.
struct WsWatch {
  // Must be declared before ws, which is constructed from it: members are initialised in
  // declaration order and destroyed in reverse.
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  std::string subprotocol;
  bool open = false;
  std::string error;

  // Connects and upgrades in one go and does not throw on failure of either step: open stays false
  // and error says why, so tests can expect a refusal as well as a success.
  WsWatch(const std::string& ip, bool ask_subprotocol = true) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(ip), 8080);
    ws.next_layer().connect(ep, ec);
    if (ec) {
      error = ec.message();
      return;
    }
    timeval tv{1, 0};
    setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::beast::websocket::response_type res;
    // Has to be set before the handshake, as it edits the upgrade request that the handshake
    // sends.
    ws.set_option(boost::beast::websocket::stream_base::decorator(
        [ask_subprotocol](boost::beast::websocket::request_type& req) {
          if (ask_subprotocol) {
            req.set(boost::beast::http::field::sec_websocket_protocol, "corvanel");
          }
        }));
    ws.handshake(res, ip, "/ws", ec);
    if (ec) {
      // The HTTP status is added because a refused upgrade is told apart by it; the no_ws case
      // looks for 404 in this text.
      error = ec.message() + " (" + std::to_string(res.result_int()) + ")";
      return;
    }
    // A missing header reads as an empty string, which is what the no_subprotocol case expects.
    subprotocol = std::string(res[boost::beast::http::field::sec_websocket_protocol]);
    open = true;
  }
  // Text messages until the connection ends or a message takes longer than 1 s.
  std::vector<std::string> read_all(std::string* ended = nullptr) {
    std::vector<std::string> out;
    for (;;) {
      // A new buffer for each message, because read() appends and would otherwise join messages
      // together.
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      ws.read(buf, ec);
      if (ec) {
        // Tells a proper WebSocket Close ("closed") from a connection that simply broke, a
        // difference the update tests rely on.
        if (ended) {
          *ended = ec == boost::beast::websocket::error::closed ? "closed" : ec.message();
        }
        return out;
      }
      // The prefix keeps a binary frame from passing as a valid report: "binary:{...}" is not
      // JSON, so reports_of skips it.
      out.push_back((ws.got_text() ? "" : "binary:") + boost::beast::buffers_to_string(buf.data()));
    }
  }
};

// One board named "u" with a short update: 400 ms of progress, 200 ms of "finished" and 600 ms
// offline, so a full run takes little more than a second. The events checked later carry that
// name.
json update_config(const std::string& ip, const std::string& fault, int port) {
  json cfg = {{"presence_port", port}, {"presence_bind", ip}};
  auto b = board_json("u", ip, "00:1a:2b:3c:4f:01");
  b["update"] = {{"steps", 4},        {"duration_ms", 400},      {"finished_ms", 200},
                 {"offline_ms", 600}, {"new_firmware", "2.5.0"}, {"fault", fault}};
  cfg["boards"] = {b};
  return cfg;
}

// Reduces messages to lines such as "updating 25/100" and leaves out everything that is not a
// report, so that the order and numbers of an update can be compared as one list.
std::vector<std::string> reports_of(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // The order of the tests matters: parse() throws on invalid JSON and get<std::string>() on a
    // state that is no string, so each condition protects the one after it. Messages that pass
    // must carry numeric progress and total values.
    if (is_json(m) && json::parse(m).contains("ota") && json::parse(m)["ota"].contains("state") &&
        json::parse(m)["ota"]["state"].is_string()) {
      auto o = json::parse(m)["ota"];
      out.push_back(o["state"].get<std::string>() + " " + std::to_string(o["progress"].get<int>()) +
                    "/" + std::to_string(o["total"].get<int>()));
    }
  }
  return out;
}

TEST(BoardSimProgram, UpdatePlaysOverTheWebSocketThenRestartsWithTheNewFirmware) {
  const std::string ip = "127.77.2.1";
  Sim sim(update_config(ip, "none", 22407));
  ASSERT_TRUE(sim.ready());
  // The socket is opened before the start is posted, so that the first report, "updating 0/100",
  // is not missed.
  WsWatch watch(ip);
  ASSERT_TRUE(watch.open) << watch.error;
  EXPECT_EQ(watch.subprotocol, "corvanel");
  auto start = post_start(ip);
  EXPECT_EQ(start.status, 200);
  EXPECT_TRUE(tolvo::test::wait_for(
      [&] { return !sim.process().lines_starting("start u {\"format_storage\":false}").empty(); },
      2s));
  std::string ended;
  auto messages = watch.read_all(&ended);
  // Four steps over a total of 100 give steps of 25, with a report at 0 before the first step and
  // one "finished" at the end.
  EXPECT_EQ(reports_of(messages),
            (std::vector<std::string>{"updating 0/100", "updating 25/100", "updating 50/100",
                                      "updating 75/100", "updating 100/100", "finished 100/100"}));
  EXPECT_EQ(messages.size(), 6u) << "no other messages";
  EXPECT_NE(ended, "closed") << "a restarting board drops the connection without a Close";

  // Restarting: nothing listens; then back with the new firmware and no offer.
  EXPECT_FALSE(get_state(ip).connected);
  // Polls because the board is offline for 600 ms; the 3 s leave room for a slow machine.
  ASSERT_TRUE(tolvo::test::wait_for([&] { return get_state(ip).status == 200; }, 3s));
  auto doc = json::parse(get_state(ip).body);
  EXPECT_EQ(doc["ota"]["updatable"][0]["current_firmware_version"], "2.5.0");
  EXPECT_EQ(doc["ota"]["updatable"][0]["available_firmware_version"], "2.5.0");
  EXPECT_FALSE(doc["ota"].contains("state"));
  // The board was configured with an up time of 100, so a smaller value proves that the count
  // began again.
  EXPECT_LT(doc["uptime"].get<int>(), 100);
}

TEST(BoardSimProgram, UpdateFaults) {
  struct Case {
    const char* fault;
    // Gets the running simulator as well, for cases that can only be judged by its event lines.
    std::function<void(const std::string& ip, Sim& sim)> check;
  };
  const Case cases[] = {
      {"no_ws",
       [](const std::string& ip, Sim&) {
         WsWatch w(ip);
         EXPECT_FALSE(w.open);
         EXPECT_NE(w.error.find("404"), std::string::npos) << w.error;
         // The missing WebSocket must not keep the update from starting.
         EXPECT_EQ(post_start(ip).status, 200);
         // Progress is still visible over HTTP.
         EXPECT_TRUE(tolvo::test::wait_for(
             [&] {
               auto a = get_state(ip);
               return a.status == 200 && a.body.find("\"state\":\"updating\"") != std::string::npos;
             },
             2s));
       }},
      {"no_subprotocol",
       [](const std::string& ip, Sim&) {
         WsWatch w(ip);
         ASSERT_TRUE(w.open) << w.error;
         EXPECT_EQ(w.subprotocol, "");
       }},
      {"http_only",
       [](const std::string& ip, Sim&) {
         WsWatch w(ip);
         ASSERT_TRUE(w.open) << w.error;
         EXPECT_EQ(post_start(ip).status, 200);
         std::string ended;
         EXPECT_TRUE(w.read_all(&ended).empty());
         // The socket accepts the client, sends no report and ends with a proper Close, unlike the
         // restarting board in the test above.
         EXPECT_EQ(ended, "closed");
       }},
      {"silent",
       [](const std::string& ip, Sim&) {
         WsWatch w(ip);
         ASSERT_TRUE(w.open) << w.error;
         EXPECT_EQ(post_start(ip).status, 200);
         EXPECT_TRUE(w.read_all().empty());
       }},
      {"bad_messages",
       [](const std::string& ip, Sim&) {
         WsWatch w(ip);
         ASSERT_TRUE(w.open) << w.error;
         EXPECT_EQ(post_start(ip).status, 200);
         auto messages = w.read_all();
         const auto reports = reports_of(messages);
         ASSERT_FALSE(reports.empty());
         // The true reports still come through among the bad messages, up to the last one.
         EXPECT_EQ(reports.back(), "finished 100/100");
         // Demands more than two other messages for each real report; with six reports that means
         // at least 19 messages.
         EXPECT_GT(messages.size(), reports.size() * 3);
         bool non_json = false;
         for (const auto& m : messages) {
           non_json = non_json || !is_json(m);
         }
         EXPECT_TRUE(non_json);
       }},
      {"start_500",
       [](const std::string& ip, Sim&) {
         WsWatch w(ip);
         ASSERT_TRUE(w.open) << w.error;
         // The answer claims a failure, yet the update runs and its reports arrive, so a client
         // cannot judge the update by this status alone.
         EXPECT_EQ(post_start(ip).status, 500);
         EXPECT_EQ(reports_of(w.read_all()).back(), "finished 100/100");
       }},
      {"start_hang",
       [](const std::string& ip, Sim&) {
         auto a = post_start(ip, 800ms);
         EXPECT_TRUE(a.connected);
         EXPECT_EQ(a.status, 0);
         // Asks again on a new connection: the board still serves its state although it left the
         // start request without an answer.
         auto doc = json::parse(get_state(ip).body);
         EXPECT_FALSE(doc["ota"].contains("state")) << "no update runs";
       }},
      {"start_503",
       [](const std::string& ip, Sim& sim) {
         EXPECT_EQ(post_start(ip).status, 503);
         EXPECT_TRUE(sim.process().wait_for_line("refused u", 3s));
         auto doc = json::parse(get_state(ip).body);
         EXPECT_FALSE(doc["ota"].contains("state")) << "no update runs";
       }},
      {"never_back",
       [](const std::string& ip, Sim& sim) {
         EXPECT_EQ(post_start(ip).status, 200);
         // Waiting for this line first is essential: before it the board still listens, and the
         // check below would connect at once.
         ASSERT_TRUE(sim.process().wait_for_line("offline u", 3s));
         // Well past offline_ms (600): still nothing listens.
         EXPECT_FALSE(tolvo::test::wait_for([&] { return get_state(ip).connected; }, 1500ms));
       }},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case has its own address and presence port. The nine cases use ports 22411 to 22419,
    // just below the 22420 of the reload test.
    const std::string ip = "127.77.3." + std::to_string(n);
    Sim sim(update_config(ip, c.fault, 22410 + n));
    ++n;
    ASSERT_TRUE(sim.ready());
    c.check(ip, sim);
  }
}

TEST(BoardSimProgram, ReloadOnHangupKeepsUnchangedBoardsAndDropsRemovedOnes) {
  json cfg = {{"presence_port", 22420}, {"presence_bind", "127.77.4.100"}};
  cfg["boards"] = {board_json("keep", "127.77.4.1", "00:1a:2b:3c:50:01"),
                   board_json("drop", "127.77.4.2", "00:1a:2b:3c:50:02")};
  // Two steps over 4 s keep this update running while the file is changed and reloaded, which is
  // what makes a restart of the board visible.
  cfg["boards"][0]["update"] = {{"steps", 2}, {"duration_ms", 4000}};
  Sim sim(cfg);
  ASSERT_TRUE(sim.ready());
  ASSERT_EQ(post_start("127.77.4.1").status, 200);
  ASSERT_EQ(get_state("127.77.4.2").status, 200);

  cfg["boards"].erase(1);
  cfg["boards"].push_back(board_json("new", "127.77.4.3", "00:1a:2b:3c:50:03"));
  // The file has to be complete before the signal, since the signal is what makes the program read
  // it again.
  sim.write(cfg);
  sim.process().signal(SIGHUP);
  ASSERT_TRUE(sim.process().wait_for_line("reloaded", 3s));

  EXPECT_FALSE(get_state("127.77.4.2").connected);
  EXPECT_EQ(get_state("127.77.4.3").status, 200);
  // The unchanged board went on with its update.
  EXPECT_NE(get_state("127.77.4.1").body.find("\"state\":\"updating\""), std::string::npos);

  // A broken file keeps the boards running.
  std::ofstream(sim.path()) << "{ broken";
  sim.process().signal(SIGHUP);
  ASSERT_TRUE(sim.process().wait_for_line("reloaded", 3s));
  EXPECT_EQ(get_state("127.77.4.3").status, 200);
}

// Sends signo and expects the process to end by itself, with status 0 and
// nothing on stderr about a broken heap.
void expect_clean_stop(Sim& sim, int signo) {
  sim.process().signal(signo);
  // The process must have ended by itself before stop() is called, so the wait status below comes
  // from its own exit and not from being stopped by the test.
  EXPECT_TRUE(tolvo::test::wait_for([&] { return !sim.process().running(); }, 5s))
      << "board-sim did not end on signal " << signo;
  const int status = sim.process().stop();
  const auto err = sim.stderr_text();
  // A process killed by a signal fails WIFEXITED, so a crash during shutdown is caught here even
  // if it printed nothing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "signal " << signo << ": wait status " << status << ", stderr:\n"
      << err;
  // Fragments of what the C library prints on a damaged heap and of sanitizer reports, so a
  // sanitizer build gets a stricter check from the same test.
  for (const char* bad : {"corrupted", "free()", "Abort", "AddressSanitizer", "runtime error"}) {
    EXPECT_EQ(err.find(bad), std::string::npos) << "signal " << signo << ":\n" << err;
  }
}

// A request whose answer is left unread, so the board stays busy with it.
int send_request(const std::string& ip, const std::string& path) {
  // Returns the open socket, which the caller has to close, or -1 if the connection failed.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + ip + "\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  return fd;
}

TEST(BoardSimProgram, EndsCleanlyOnTermOrInterruptWhileBusy) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    json cfg = {{"presence_port", 22430}, {"presence_bind", "127.77.9.100"}};
    auto updating = board_json("u", "127.77.9.1", "00:1a:2b:3c:59:01");
    // 20 s of progress, far longer than the test runs, so the signal arrives in the middle of the
    // update.
    updating["update"] = {{"steps", 4}, {"duration_ms", 20000}};
    auto hang = board_json("hang", "127.77.9.2", "00:1a:2b:3c:59:02");
    hang["http_fault"] = "hang";
    auto drip = board_json("drip", "127.77.9.3", "00:1a:2b:3c:59:03");
    drip["http_fault"] = "drip";
    // At 200 ms a piece the answer is still being sent when the signal arrives.
    drip["drip_ms"] = 200;
    cfg["boards"] = {updating, hang, drip};
    Sim sim(cfg);
    ASSERT_TRUE(sim.ready());

    WsWatch watch("127.77.9.1");
    ASSERT_TRUE(watch.open) << watch.error;
    ASSERT_EQ(post_start("127.77.9.1").status, 200);
    const int hanging = send_request("127.77.9.2", "/system_state");
    const int dripping = send_request("127.77.9.3", "/system_state");
    ASSERT_GE(hanging, 0);
    ASSERT_GE(dripping, 0);
    // The drip has begun once its header arrived.
    timeval tv{2, 0};
    setsockopt(dripping, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char head[64];
    EXPECT_GT(read(dripping, head, sizeof head), 0);
    // These two events confirm that the socket is open and the update under way; a signal sent
    // earlier could meet an idle program and prove little.
    ASSERT_TRUE(sim.process().wait_for_line("ws u open", 2s));
    ASSERT_TRUE(sim.process().wait_for_line("update u begins", 2s));

    expect_clean_stop(sim, signo);
    // The sockets are closed only after the program has ended, since closing them earlier would
    // free it from the very work it should be interrupted in.
    close(hanging);
    close(dripping);
  }
}

TEST(BoardSimProgram, EndsCleanlyWithItsLldpSenderRunning) {
  auto check = tolvo::test::lab_available();
  if (!check.ok) {
    GTEST_SKIP() << "lab not available (LLDP is only sent inside a namespace): " << check.why;
  }
  // Declared outside the loop, so both signal runs use the same namespaces and link.
  tolvo::test::Lab lab("simstop");
  auto board_ns = lab.add_namespace();
  auto peer_ns = lab.add_namespace();
  ASSERT_TRUE(board_ns && peer_ns);
  ASSERT_TRUE(lab.link(*board_ns, "eth0", "10.77.9.2/24", *peer_ns, "eth0", "10.77.9.1/24"));
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    auto board = board_json("l", "10.77.9.2", "00:1a:2b:3c:59:11");
    // A frame every 50 ms makes it likely that the sender has a timer pending when the signal
    // comes.
    board["lldp"] = {{"interface", "eth0"}, {"interval_ms", 50}};
    json cfg = {{"presence_port", 22431}, {"presence_bind", "10.77.9.2"}, {"boards", {board}}};
    Sim sim(cfg, true, *board_ns);
    ASSERT_TRUE(sim.ready()) << sim.stderr_text();
    expect_clean_stop(sim, signo);
  }
}

TEST(BoardSimProgram, OutsideALabNamespaceBoardsStayOnLoopback) {
  // The refusal depends on the namespace the test runs in: in a private one other addresses are
  // allowed, so there would be nothing to check.
  if (in_private_netns()) {
    GTEST_SKIP() << "runs in a private network namespace already";
  }
  json cfg = {{"presence_port", 22421}, {"presence_bind", "127.77.5.100"}};
  cfg["boards"] = {board_json("real-net", "10.77.5.1", "00:1a:2b:3c:51:01")};
  Sim sim(cfg);
  // The program must give up before it prints "ready".
  EXPECT_FALSE(sim.ready());
  EXPECT_TRUE(tolvo::test::wait_for([&] { return !sim.process().running(); }, 3s))
      << "board-sim must refuse a board on a non-loopback address";
}

TEST(BoardSimProgram, LldpIsRefusedOutsideAPrivateNamespace) {
  if (in_private_netns()) {
    GTEST_SKIP() << "runs in a private network namespace already";
  }
  // No event loop is needed, because open() is expected to refuse before any sending starts.
  LldpSender sender(boost::asio::system_executor{});
  LldpPlan plan;
  // Even the loopback interface is refused: the namespace decides, not the interface.
  plan.interface = "lo";
  plan.mgmt_ip = "127.0.0.1";
  EXPECT_NE(sender.open(plan).find("refusing"), std::string::npos);
  // After a refused open() the sender must stay unable to send, even if the caller ignores the
  // error text.
  EXPECT_FALSE(sender.send_once());
}

}  // namespace
}  // namespace board_sim
