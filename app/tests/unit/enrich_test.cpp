#include "enrich/enrich.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/json.hpp"
#include "board/text.hpp"
#include "http_server.hpp"
#include "loopback_board.hpp"
#include "raw_peer.hpp"
#include "registry/registry.hpp"
#include "test_support.hpp"

namespace tolvo::enrich {
namespace {

using namespace std::chrono_literals;

using board::Board;
using board::EnrichmentStatus;
using test::answer;
using test::LoopbackBoard;
using test::ServerReply;

// ---------------------------------------------------------------------------
// Decoding

const char* const kFullState = R"({
  "board_model": "Gorlen X2",
  "uptime": 7200,
  "frame_rate": 29.97,
  "serial": "ignored",
  "network": {
    "ethernet": {"connected": true, "ip_address": "10.0.0.5", "speed": 1000},
    "wifi": {"connected": false, "ip_address": ""}
  },
  "ota": {"updatable": [
    {"current_firmware_version": "2.4.0", "available_firmware_version": "2.5.0",
     "current_factory_version": "f1", "available_factory_version": "f1",
     "current_bootloader_checksum": "b1", "available_bootloader_checksum": "b1",
     "current_partition_checksum": "p1", "available_partition_checksum": "p1"},
    {"current_firmware_version": "not used"}
  ]}
})";

// The input also carries a member the decoder does not know ("serial") and a second updatable
// entry with a single member. Both have to be tolerated: the list is expected to hold two entries,
// so a partly filled one is kept rather than dropped.
TEST(DecodeSystemState, FullDocument) {
  const auto s = decode_system_state(kFullState);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->board_model, "Gorlen X2");
  EXPECT_EQ(s->uptime, 7200u);
  EXPECT_DOUBLE_EQ(*s->frame_rate, 29.97);
  // These are ASSERTs because the lines below dereference the optionals, and dereferencing an
  // empty one is undefined. Stopping here turns an absent part into a plain test failure.
  ASSERT_TRUE(s->network && s->network->ethernet && s->network->wifi);
  EXPECT_TRUE(s->network->ethernet->connected);
  EXPECT_EQ(s->network->ethernet->ip_address, "10.0.0.5");
  EXPECT_FALSE(s->network->wifi->connected);
  ASSERT_TRUE(s->ota);
  ASSERT_EQ(s->ota->updatable.size(), 2u);
  EXPECT_EQ(s->ota->updatable[0].available_firmware_version, "2.5.0");
  EXPECT_EQ(s->ota->updatable[0].available_partition_checksum, "p1");
}

// Each row is a whole document and whether it may yield a state. One bad member anywhere makes the
// whole document unusable; there is no partial result.
TEST(DecodeSystemState, AcceptsAndRejects) {
  struct Case {
    const char* text;
    bool usable;
  };
  // The uptime rows mark the edges of an unsigned 64-bit integer: 18446744073709551615 is 2^64 - 1
  // and passes, one more does not fit and is refused. 1e3 is refused although it equals 1000,
  // since an exponent makes it a floating-point number in JSON. Unknown members are skipped, yet a
  // duplicate key inside one still spoils the document. Null counts as absent for uptime,
  // frame_rate, network, ota and the two interfaces, but not for texts, flags or the updatable
  // list.
  const std::vector<Case> cases = {
      {R"({})", true},
      {" \n{\"board_model\": \"X\"}\t\r\n ", true},
      {R"({"unknown": [1, {"deep": null}], "board_model": "X"})", true},
      {R"({"uptime": null, "frame_rate": null, "network": null, "ota": null})", true},
      {R"({"uptime": 0, "frame_rate": 30})", true},
      {R"({"uptime": 18446744073709551615})", true},
      {R"({"frame_rate": -1.5e3})", true},
      {R"({"network": {"ethernet": null, "wifi": null}})", true},
      {R"({"network": {}, "ota": {}})", true},
      {R"({"ota": {"updatable": []}})", true},
      // duplicate keys, at any level
      {R"({"board_model": "X", "board_model": "Y"})", false},
      {R"({"network": {"ethernet": {"connected": true, "connected": false}}})", false},
      {R"({"ota": {"updatable": [{"current_firmware_version": "1", "current_firmware_version": "2"}]}})",
       false},
      {R"({"extra": {"a": 1, "a": 2}})", false},
      // wrong types, null where not allowed
      {R"({"board_model": null})", false},
      {R"({"board_model": 5})", false},
      {R"({"uptime": 12.5})", false},
      {R"({"uptime": -1})", false},
      {R"({"uptime": "12"})", false},
      {R"({"uptime": 1e3})", false},
      {R"({"uptime": 18446744073709551616})", false},
      {R"({"frame_rate": "30"})", false},
      {R"({"frame_rate": true})", false},
      {R"({"network": []})", false},
      {R"({"network": {"ethernet": {"connected": null}}})", false},
      {R"({"network": {"ethernet": {"connected": 1}}})", false},
      {R"({"network": {"wifi": {"ip_address": null}}})", false},
      {R"({"ota": {"updatable": null}})", false},
      {R"({"ota": {"updatable": {}}})", false},
      {R"({"ota": {"updatable": [null]}})", false},
      {R"({"ota": {"updatable": [{"available_firmware_version": 2}]}})", false},
      {R"({"ota": {"updatable": [{}, {"current_factory_version": null}]}})", false},
      // not one object
      {R"({"board_model": "X"} x)", false},
      {R"({"board_model": "X"}{})", false},
      {R"([])", false},
      {R"(null)", false},
      {R"("text")", false},
      {R"({"board_model": "X")", false},
      {"", false},
      {"<html>Not JSON</html>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_system_state(c.text).has_value(), c.usable) << c.text;
  }
}

// Every text of a system state is cut when decoded, so that one board adds at
// most a few hundred bytes per text to every list push.
TEST(DecodeSystemState, TextsAreCappedWhenDecoded) {
  const std::string e = "\xc3\xa9";  // é: a cut at an even offset would split it
  // The single leading byte puts the first byte of each two-byte character at an odd offset (1, 3,
  // 5 and so on) and its second byte at an even one. Growing in steps of two from 1, the text ends
  // at 200,001 bytes.
  std::string long_text = "v";
  while (long_text.size() < 200'000) {
    long_text += e;
  }
  // The two firmware versions get a different first character because a cap keeps only the
  // beginning of a text. If they differed only at the end, they would be equal once cut and no
  // update would be offered below. The extra byte also shifts the characters by one, so for these
  // two texts an even cut falls between characters instead of inside one.
  const std::string doc =
      R"({"board_model":")" + long_text + R"(","network":{"ethernet":{"connected":true,)" +
      R"("ip_address":")" + long_text + R"("}},"ota":{"updatable":[{)" +
      R"("current_firmware_version":"1)" + long_text + R"(",)" +
      R"("available_firmware_version":"2)" + long_text + R"(",)" +
      R"("current_factory_version":")" + long_text + R"(","available_factory_version":")" +
      long_text + R"(","current_bootloader_checksum":")" + long_text +
      R"(","available_bootloader_checksum":")" + long_text + R"(","current_partition_checksum":")" +
      long_text + R"(","available_partition_checksum":")" + long_text + R"("}]}})";
  const auto state = decode_system_state(doc);
  ASSERT_TRUE(state);
  const std::string capped = board::cap_peer_text(long_text);
  // One byte less than the maximum: a cut at the full, even length would leave the first half of a
  // two-byte character at the end, so that byte has to go too. This pins the length itself,
  // because the other expectations use cap_peer_text on both sides and would accept any cap.
  EXPECT_EQ(capped.size(), board::kPeerTextMax - 1);
  // The checked access throws if the list came out empty, where an index would read past the end.
  const auto& u = state->ota->updatable.at(0);
  EXPECT_EQ(u.current_firmware_version, board::cap_peer_text("1" + long_text));
  EXPECT_EQ(u.available_firmware_version, board::cap_peer_text("2" + long_text));
  for (const std::string* text : {&state->board_model, &state->network->ethernet->ip_address,
                                  &u.current_factory_version, &u.available_factory_version,
                                  &u.current_bootloader_checksum, &u.available_bootloader_checksum,
                                  &u.current_partition_checksum, &u.available_partition_checksum}) {
    EXPECT_EQ(*text, capped);
  }

  // The board the list shows carries each text once, capped: a list push with
  // this board stays a few KiB however long the board's texts were.
  Board b;
  b.id = "001a2b3c4d5e";
  b.hostname = "lab-7";
  apply_system_state(b, *state);
  // The capped versions still differ in their first character, so the offer is made and its texts
  // are part of the list measured next.
  EXPECT_TRUE(b.update_available);
  const std::size_t list = board::boards_json_text({b}).size();
  std::printf("list text with one board of %zu-byte texts: %zu bytes\n", long_text.size(), list);
  EXPECT_LT(list, 4096u);
}

// ---------------------------------------------------------------------------
// Address choice

SystemState with_network(std::optional<InterfaceState> ethernet,
                         std::optional<InterfaceState> wifi) {
  // Everything but the network part keeps its default, so whatever a test sees from this state
  // comes from the two interfaces. Passing nullopt for one stands for an interface the board did
  // not report, which is distinct from one reported as not connected.
  SystemState s;
  s.network = NetworkState{std::move(ethernet), std::move(wifi)};
  return s;
}

// The address that answered the read, whatever the state names: a state
// cannot move a row onto another board's address. A board read by name takes
// its state's connected interface's address.
TEST(BestIpFromState, TheAddressThatAnsweredElseEthernetThenWifi) {
  const InterfaceState eth_up{true, "10.0.0.5"};
  const InterfaceState eth_down{false, "10.0.0.5"};
  const InterfaceState eth_no_ip{true, ""};
  const InterfaceState wifi_up{true, "10.0.0.6"};
  const InterfaceState wifi_down{false, "10.0.0.6"};
  struct Case {
    SystemState state;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {with_network(eth_up, wifi_up), "10.0.0.5"},
      {with_network(eth_down, wifi_up), "10.0.0.6"},
      {with_network(eth_no_ip, wifi_up), "10.0.0.6"},
      {with_network(std::nullopt, wifi_up), "10.0.0.6"},
      {with_network(eth_down, wifi_down), ""},
      {with_network(std::nullopt, std::nullopt), ""},
      {SystemState{}, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(best_ip_from_state(cases[i].state, ""), cases[i].expect) << i;
    EXPECT_EQ(best_ip_from_state(cases[i].state, "192.168.1.9"), "192.168.1.9") << i;
  }
}

TEST(BestIpFromState, AnAddressNoBoardMayHaveIsNeverTaken) {
  const InterfaceState wifi_up{true, "10.0.0.6"};
  for (const std::string lie :
       {"127.0.0.1", "0.0.0.0", "0.1.2.3", "224.0.0.251", "239.255.255.250", "240.0.0.1",
        "255.255.255.255", "javascript:alert(document.domain)", "10.0.0.5:8080", "10.0.0.5/x",
        "10.0.0", "10.0.0.256", " 10.0.0.5", "board.local", "::1"}) {
    EXPECT_EQ(best_ip_from_state(with_network(InterfaceState{true, lie}, wifi_up), ""), "10.0.0.6")
        << lie;
    EXPECT_EQ(best_ip_from_state(with_network(std::nullopt, InterfaceState{true, lie}), ""), "")
        << lie;
  }
  // Boards without DHCP keep their link-local address.
  EXPECT_EQ(best_ip_from_state(with_network(InterfaceState{true, "169.254.7.9"}, wifi_up), ""),
            "169.254.7.9");
  // Loopback only where the rule lets tests have boards there.
  EXPECT_EQ(best_ip_from_state(with_network(InterfaceState{true, "127.0.0.5"}, std::nullopt), "",
                               board::AddressRule{.loopback = true}),
            "127.0.0.5");
}

// ---------------------------------------------------------------------------
// Applying a state

OtaUpdatable same_everywhere(std::string firmware) {
  // Every current and available pair starts out equal, so a test that changes one member creates
  // exactly one difference and knows what caused the offer.
  OtaUpdatable u;
  u.current_firmware_version = firmware;
  u.available_firmware_version = firmware;
  u.current_factory_version = u.available_factory_version = "f1";
  u.current_bootloader_checksum = u.available_bootloader_checksum = "b1";
  u.current_partition_checksum = u.available_partition_checksum = "p1";
  return u;
}

// An empty vector gives a state whose ota part is present but lists nothing. That is a different
// input from a state without ota, and the tests use both.
SystemState with_ota(std::vector<OtaUpdatable> updatable) {
  SystemState s;
  s.ota = OtaState{std::move(updatable)};
  return s;
}

// A board as it stands before its first answer: identity and address, with no type, uptime,
// firmware or offer. Tests add an earlier value only where they check that it is kept or replaced.
Board found_board() {
  Board b;
  b.id = "001a2b3c4d5e";
  b.hostname = "lab-1";
  b.ip = "127.0.0.2";
  return b;
}

// The installed and available versions are compared for equality, not for order, so 2.3.0 over
// 2.4.0 is an offer as well. Only when the firmware versions agree do the factory version and the
// two checksums decide, and a difference there gives a system update, which names no firmware
// version.
TEST(ApplySystemState, UpdateOffer) {
  struct Case {
    std::string what;
    OtaUpdatable entry;
    std::string label;
    bool available;
    bool system;
    std::optional<std::string> available_firmware;
  };
  // Builds a row's entry from the all-equal one and lets the lambda change just the members under
  // test, so each row shows its difference and nothing else.
  auto entry = [](auto change) {
    OtaUpdatable u = same_everywhere("2.4.0");
    change(u);
    return u;
  };
  const std::vector<Case> cases = {
      {"newer firmware", entry([](OtaUpdatable& u) { u.available_firmware_version = "2.4.1"; }),
       "Update to 2.4.1", true, false, "2.4.1"},
      {"older firmware is an offer too",
       entry([](OtaUpdatable& u) { u.available_firmware_version = "2.3.0"; }), "Update to 2.3.0",
       true, false, "2.3.0"},
      {"all equal", entry([](OtaUpdatable&) {}), "", false, false, std::nullopt},
      {"boot loader differs",
       entry([](OtaUpdatable& u) { u.available_bootloader_checksum = "b2"; }), "System update",
       true, true, std::nullopt},
      {"factory differs", entry([](OtaUpdatable& u) { u.available_factory_version = "f2"; }),
       "System update", true, true, std::nullopt},
      {"partition differs", entry([](OtaUpdatable& u) { u.current_partition_checksum = "p0"; }),
       "System update", true, true, std::nullopt},
      {"no available firmware ends the comparison", entry([](OtaUpdatable& u) {
         // The boot loader is made to differ as well. With an empty available version the result
         // must still be no offer, which shows that the later comparisons are not reached.
         u.available_firmware_version = "";
         u.available_bootloader_checksum = "b2";
       }),
       "", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Board b = found_board();
    // A stale offer from an earlier answer must be replaced.
    b.update_label = "Update to 9.9.9";
    b.update_available = true;
    b.available_firmware = "9.9.9";
    // The list has a single entry. The expectations cover each part of the offer, since a label
    // replaced without its flag or version would leave the list contradicting itself.
    apply_system_state(b, with_ota({c.entry}));
    EXPECT_EQ(b.update_label, c.label) << c.what;
    EXPECT_EQ(b.update_available, c.available) << c.what;
    EXPECT_EQ(b.is_system_update, c.system) << c.what;
    EXPECT_EQ(b.available_firmware, c.available_firmware) << c.what;
    EXPECT_EQ(b.firmware_version, "2.4.0") << c.what;
    EXPECT_EQ(b.enrichment_status, EnrichmentStatus::ok) << c.what;
  }
}

// The facts about the board go on being refreshed during an update while its offer stays put.
// Firmware goes from 2.3.0 to 2.4.0 and 120 seconds become "2 minutes", yet the label keeps naming
// 2.5.0 although the answer now offers 2.6.0.
TEST(ApplySystemState, OfferIsFrozenWhileUpdating) {
  OtaUpdatable u = same_everywhere("2.4.0");
  u.available_firmware_version = "2.6.0";
  SystemState s = with_ota({u});
  s.uptime = 120;
  // Each of these four states counts as an update in progress. Code that introduces another such
  // state has to be matched here, because a state outside the set lets the offer be overwritten,
  // as the "finished" case below shows.
  for (const char* state : {"starting", "started", "updating", "reconnecting"}) {
    Board b = found_board();
    b.firmware_version = "2.3.0";
    b.update_state = state;
    b.update_label = "Update to 2.5.0";
    b.update_available = true;
    b.available_firmware = "2.5.0";
    apply_system_state(b, s);
    EXPECT_EQ(b.firmware_version, "2.4.0") << state;
    EXPECT_EQ(b.uptime, "2 minutes") << state;
    EXPECT_EQ(b.update_label, "Update to 2.5.0") << state;
    EXPECT_TRUE(b.update_available) << state;
    EXPECT_FALSE(b.is_system_update) << state;
    EXPECT_EQ(b.available_firmware, "2.5.0") << state;
  }
  // Any other update state is not an update in progress.
  Board done = found_board();
  done.update_state = "finished";
  apply_system_state(done, s);
  EXPECT_EQ(done.update_label, "Update to 2.6.0");
}

// A state without update data says nothing about updates, so the earlier offer stays. This differs
// from a list whose entry has all versions equal, which clears the offer. The status still becomes
// ok, since the board did answer.
TEST(ApplySystemState, AbsentOtaOrEmptyListKeepsThePreviousOffer) {
  for (const SystemState& s : {SystemState{}, with_ota({})}) {
    Board b = found_board();
    b.firmware_version = "2.4.0";
    b.update_label = "Update to 2.5.0";
    b.update_available = true;
    b.available_firmware = "2.5.0";
    apply_system_state(b, s);
    EXPECT_EQ(b.firmware_version, "2.4.0");
    EXPECT_EQ(b.update_label, "Update to 2.5.0");
    EXPECT_TRUE(b.update_available);
    EXPECT_EQ(b.available_firmware, "2.5.0");
    EXPECT_EQ(b.enrichment_status, EnrichmentStatus::ok);
  }
  // An empty installed version does not wipe the known one.
  Board b = found_board();
  b.firmware_version = "2.4.0";
  // Only the available firmware is set. The installed version is empty and so differs from 2.5.0,
  // which makes an offer, while the empty text must not overwrite the 2.4.0 already known.
  OtaUpdatable u;
  u.available_firmware_version = "2.5.0";
  apply_system_state(b, with_ota({u}));
  EXPECT_EQ(b.firmware_version, "2.4.0");
  EXPECT_EQ(b.update_label, "Update to 2.5.0");
}

// Receiving data means a frame rate above zero after the conversion to float. A negative rate is
// stored as given but does not count as receiving.
TEST(ApplySystemState, FrameRateAndReceivingData) {
  struct Case {
    std::optional<double> rate;
    std::optional<float> frame_rate;
    std::optional<bool> receiving;
  };
  // 1e-50 is positive as a double but smaller than the smallest float, so it is stored as 0 and
  // must give false. Testing the double instead would show a rate of 0 together with data being
  // received.
  const std::vector<Case> cases = {
      {0.0, 0.0F, false},
      {29.97, 29.97F, true},
      {-5.0, -5.0F, false},
      {1e-50, 0.0F, false},  // rounds to zero in single precision
      {60, 60.0F, true},
      {std::nullopt, std::nullopt, std::nullopt},  // a new board shows neither
  };
  for (const auto& c : cases) {
    Board b = found_board();
    SystemState s;
    s.frame_rate = c.rate;
    apply_system_state(b, s);
    EXPECT_EQ(b.frame_rate, c.frame_rate) << c.rate.value_or(-1);
    EXPECT_EQ(b.receiving_data, c.receiving) << c.rate.value_or(-1);
  }
  // Absent keeps what an earlier answer said.
  Board b = found_board();
  b.frame_rate = 25.0F;
  b.receiving_data = true;
  apply_system_state(b, SystemState{});
  EXPECT_EQ(b.frame_rate, 25.0F);
  EXPECT_EQ(b.receiving_data, true);
  // Beyond single precision: infinite, still receiving, no undefined conversion.
  SystemState huge;
  // The largest float is about 3.4e38. Converting a larger double directly is undefined in C++, so
  // the range has to be checked first and infinity stored for values beyond it.
  huge.frame_rate = 1e300;
  apply_system_state(b, huge);
  EXPECT_TRUE(std::isinf(*b.frame_rate));
  EXPECT_EQ(b.receiving_data, true);
}

TEST(ApplySystemState, TypeAddressAndUptime) {
  SystemState s = with_network(InterfaceState{true, "10.0.0.5"}, std::nullopt);
  s.board_model = "Gorlen X2";
  s.uptime = 3 * 86400 + 5;

  Board fresh = found_board();
  apply_system_state(fresh, s);
  EXPECT_EQ(fresh.board_type, "Gorlen X2");
  EXPECT_EQ(fresh.ip, "127.0.0.2");  // where it answered, not where its state says
  EXPECT_EQ(fresh.uptime, "3 days");
  Board by_name = found_board();
  by_name.ip.clear();
  apply_system_state(by_name, s);
  EXPECT_EQ(by_name.ip, "10.0.0.5");

  Board known = found_board();
  known.board_type = "Gorlen X1";
  known.uptime = "5 hours";
  SystemState no_uptime;
  no_uptime.board_model = "Gorlen X2";
  apply_system_state(known, no_uptime);
  EXPECT_EQ(known.board_type, "Gorlen X1");  // a known type is never replaced
  EXPECT_EQ(known.ip, "127.0.0.2");
  EXPECT_EQ(known.uptime, "5 hours");
}

// ---------------------------------------------------------------------------
// Against boards on loopback (127.201.0.x, 127.202.0.x and 127.203.0.x, used by no other test)

std::string state_json(const std::string& model, const std::string& ip, std::uint64_t uptime,
                       const std::string& current, const std::string& available) {
  // The texts are pasted in without escaping, so callers must not pass quotes or backslashes.
  // Ethernet is reported as connected even when ip is empty, in which case the board's present
  // address is kept. Factory version and checksums are left out and therefore equal on both sides,
  // so the firmware pair alone decides about an offer: "2.4.0" with "2.5.0" makes one, two equal
  // versions make none.
  return R"({"board_model":")" + model + R"(","uptime":)" + std::to_string(uptime) +
         R"(,"frame_rate":29.97,"network":{"ethernet":{"connected":true,"ip_address":")" + ip +
         R"("}},"ota":{"updatable":[{"current_firmware_version":")" + current +
         R"(","available_firmware_version":")" + available + R"("}]}})";
}

// GoogleTest builds a new fixture object for each test, so the port, the pool and the sink's
// recorded events are not shared between tests. Servers are locals of the test body and are
// therefore gone before these members are destroyed.
class BoardsOnLoopback : public ::testing::Test {
 protected:
  // Bridges the synchronous test body and the coroutines: the task runs on the pool and its result
  // is handed back to the test thread. Work that a task or a spawn function leaves running on its
  // own is not covered by this and needs a wait of its own.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test::run_async(pool.get_executor(), std::move(task));
  }
  // What a spawned enrichment needs: the boards' port, the pushes to the
  // sink, the pool to run on.
  AppHandle app_handle() {
    // Each call makes a new handle. A test that needs state to last over several calls, such as
    // the record of hosts already checked, has to keep one handle and use it throughout.
    AppHandle app;
    app.targets.board_port = port;
    app.targets.board_addresses.loopback = true;
    app.schedule = unlimited_rechecks;
    app.sink = sink;
    app.executor = pool.get_executor();
    return app;
  }
  // The same host probed case after case.
  const std::shared_ptr<const Schedule> unlimited_rechecks = [] {
    // With a period of zero a host may be probed again at once. Without this, the second and later
    // probes of one address in a test would be skipped as just checked, and would look like
    // failures.
    auto s = std::make_shared<Schedule>();
    s->host_recheck = std::chrono::milliseconds{0};
    return s;
  }();
  // Several threads, so enrichments of different boards really overlap and the merge into the
  // registry is exercised from more than one thread.
  boost::asio::thread_pool pool{4};
  // The one port of every board of a test, as in the program.
  const std::uint16_t port = test::free_tcp_port("127.201.0.1");
  const std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
};

// port: the boards' port, where the redirect points.
ServerReply fault(const std::string& kind, std::uint16_t port) {
  // Starts from a good answer and spoils one thing for the kind asked for, so a failure can be put
  // down to that one fault. A kind not listed below, such as "ok", leaves the good answer
  // untouched.
  ServerReply r = answer(200, state_json("Gorlen X2", "127.201.0.2", 3600, "2.4.0", "2.5.0"));
  if (kind == "hang") {
    r.hang = true;
  } else if (kind == "slow") {
    // The answer itself is valid and would be accepted if it came in time, so only the time limit
    // can make this case fail.
    r.delay = 1000ms;  // past the 750 ms bound
  } else if (kind == "drip") {
    // Data keeps arriving, so a limit on the silence between two reads would not end this request.
    // The limit has to cover the whole exchange.
    r.drip = 10ms;  // about 2.5 s for the whole body
  } else if (kind == "status500") {
    r.status = 500;
  } else if (kind == "garbage") {
    r.body = "\x01\x02 this is not JSON {";
  } else if (kind == "empty") {
    r.body = "{}";
  } else if (kind == "huge") {
    // The text of "pad" is left open and 8u << 20, or 8,388,608, bytes of filler follow. The
    // client has to give up on size, as the JSON offers no end to wait for.
    r.body = R"({"board_model":"Gorlen X2","pad":")";
    r.filler_bytes = 8u << 20;  // the document never ends within any sane limit
  } else if (kind == "duplicate_key") {
    r.body = R"({"board_model":"Gorlen X2","uptime":1,"uptime":2})";
  } else if (kind == "close") {
    r.close_without_answer = true;
  } else if (kind == "redirect") {
    // To a board that would answer: the request must not go there.
    r.status = 302;
    // The body is emptied so that nothing in the redirect itself could be decoded as a state.
    r.body.clear();
    r.headers = {{"Location", "http://127.201.0.9:" + std::to_string(port) + "/system_state"}};
  }
  return r;
}

// Runs each fault through the three entry points in turn: the plain fetch, the enrichment of a
// known board and the probe of a new host. A failure must come out as an empty result or false,
// never as a partly filled board.
TEST_F(BoardsOnLoopback, EveryFailureMeansNoState) {
  for (const std::string kind :
       {"hang", "slow", "drip", "status500", "garbage", "empty", "huge", "duplicate_key", "close",
        "nobody", "redirect", "endless_chunk_extension"}) {
    // Both servers are optional and are rebuilt in each round, because every kind uses the same
    // address and port and the previous listener has to be gone first. For "nobody" both stay
    // empty, so nothing listens there.
    std::optional<LoopbackBoard> board;
    std::optional<test::RawPeer> raw;
    if (kind == "endless_chunk_extension") {
      // At most 64 MiB, far past what the client may hold.
      raw.emplace("127.201.0.2", port,
                  test::RawAnswer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=",
                                  std::string(4096, 'x'), 64u << 20, ""});
    } else if (kind != "nobody") {
      board.emplace("127.201.0.2", fault(kind, port), port);
    }
    // This one answers properly. Had the client followed the redirect, it would have come back
    // with a valid state and the request count here would not be zero.
    LoopbackBoard elsewhere("127.201.0.9", fault("ok", port), port);
    // Has to exist before the fetch, since the growth checked at the end of the round is measured
    // from here.
    const test::PeakRss peak;
    const auto start = std::chrono::steady_clock::now();
    auto state = run(fetch_system_state(app_handle(), "127.201.0.2"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (kind == "empty") {
      // Decodes, but names no model: no board.
      ASSERT_TRUE(state) << kind;
      EXPECT_EQ(state->board_model, "");
    } else {
      EXPECT_FALSE(state) << kind;
    }
    // Wide enough for a loaded machine, but below the roughly 2.5 s that the dripping body needs
    // to arrive in full.
    EXPECT_LT(elapsed, 2500ms) << kind;

    // The address is set to the faulty server's, since found_board points elsewhere and would fail
    // for the wrong reason.
    Board b = found_board();
    b.ip = "127.201.0.2";
    EXPECT_FALSE(run(enrich_board(app_handle(), b))) << kind;
    EXPECT_EQ(b.enrichment_status, EnrichmentStatus::failed) << kind;
    EXPECT_FALSE(run(probe_corvanel_at(app_handle(), "127.201.0.2", "x"))) << kind;
    EXPECT_EQ(elsewhere.requests(), 0u) << kind;
    if (raw) {
      // Far less than the 64 MiB the peer offers, with room for a sanitizer's bookkeeping.
      EXPECT_LT(peak.growth_kib(), 32 * 1024) << kind;
    }
  }
}

TEST_F(BoardsOnLoopback, FetchAndProbe) {
  LoopbackBoard board("127.201.0.3",
                      answer(200, state_json("Gorlen X2", "127.201.0.33", 7200, "2.4.0", "2.5.0")),
                      port);
  auto state = run(fetch_system_state(app_handle(), "127.201.0.3"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->board_model, "Gorlen X2");

  for (const std::string name : {"", "studio-board"}) {
    auto probed = run(probe_corvanel_at(app_handle(), "127.201.0.3", name));
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->id, "mdns-127.201.0.3");
    EXPECT_EQ(probed->hostname, name.empty() ? "127.201.0.3" : name);
    EXPECT_EQ(probed->board_type, "Gorlen X2");
    EXPECT_EQ(probed->ip, "127.201.0.3");  // where it answered, not where its state says
    EXPECT_EQ(probed->firmware_version, "2.4.0");
    EXPECT_EQ(probed->uptime, "2 hours");
    EXPECT_EQ(probed->update_label, "Update to 2.5.0");
    EXPECT_TRUE(probed->update_available);
    EXPECT_EQ(probed->available_firmware, "2.5.0");
    EXPECT_EQ(probed->frame_rate, 29.97F);
    EXPECT_EQ(probed->receiving_data, true);
    EXPECT_FALSE(probed->update_state);
    EXPECT_FALSE(probed->update_progress);
    EXPECT_EQ(probed->enrichment_status, EnrichmentStatus::ok);
  }
}

// The host becomes part of a URL, so text with a meaning there could redirect or reshape the
// request. "/other?" would set another path and push the real one into the query, "user@" would be
// read as user information, "#" would cut the path off, and a port would clash with the one
// appended.
TEST_F(BoardsOnLoopback, HostsThatCouldChangeTheRequestAreNotAsked) {
  LoopbackBoard board("127.201.0.4", answer(200, state_json("Gorlen X2", "", 1, "1", "1")), port);
  const std::string with_port = "127.201.0.4:" + std::to_string(port);
  for (const std::string& host : {std::string(), std::string("127.201.0.4/other?"), with_port,
                                  std::string("user@127.201.0.4"), std::string("127.201.0.4 "),
                                  std::string("127.201.0.4#")}) {
    EXPECT_FALSE(run(fetch_system_state(app_handle(), host))) << host;
  }
  EXPECT_EQ(board.requests(), 0u);
  // The same server does answer when given the bare address. This shows that the refusals above
  // came from the host text and not from a server that was down.
  EXPECT_TRUE(run(fetch_system_state(app_handle(), "127.201.0.4")));
}

TEST_F(BoardsOnLoopback, AddressesNoBoardMayHaveAreNeverAsked) {
  // 127.201.0.7 answers as a board; with loopback refused, as in the
  // program, neither it nor any other of these is asked.
  LoopbackBoard board("127.201.0.7", answer(200, state_json("Gorlen X2", "", 1, "1", "1")), port);
  AppHandle program_rule = app_handle();
  program_rule.targets.board_addresses.loopback = false;
  for (const std::string ip : {"127.201.0.7", "127.0.0.1", "0.0.0.0", "224.0.0.251",
                               "255.255.255.255", "localhost", "javascript:alert(1)"}) {
    EXPECT_FALSE(run(probe_corvanel_at(program_rule, ip, "x"))) << ip;
    Board b = found_board();
    b.ip = ip;
    EXPECT_FALSE(run(enrich_board(program_rule, b))) << ip;
  }
  // Known by name only, a board is asked where the name leads, and only there.
  Board by_name = found_board();
  // With no address the host name is used instead. "localhost" resolves to a loopback address, so
  // the rule has to be applied to the result of the lookup as well as to addresses given as text.
  by_name.ip.clear();
  by_name.hostname = "localhost";
  EXPECT_FALSE(run(enrich_board(program_rule, by_name)));
  EXPECT_EQ(board.requests(), 0u);
}

TEST_F(BoardsOnLoopback, AHostNamedOverAndOverIsCheckedOnce) {
  // Accepts, reads the request and never answers, like the LLDP flood's target.
  LoopbackBoard silent("127.201.0.20", fault("hang", port), port);
  AppHandle app = app_handle();
  // Replaces the zero recheck period of the fixture, with which the last probe of this test would
  // ask the host again.
  app.schedule = std::make_shared<const Schedule>();  // the program's recheck period
  constexpr int kSightings = 500;
  std::atomic<int> done{0};
  std::atomic<int> found{0};
  for (int i = 0; i < kSightings; ++i) {
    // Each coroutine holds its own copy of app, so the single request expected below depends on
    // the copies sharing one record of host checks. The counters are captured by reference, and
    // they are atomic because four threads update them.
    boost::asio::co_spawn(
        pool,
        [app, &done, &found]() -> boost::asio::awaitable<void> {
          if (co_await probe_corvanel_at(app, "127.201.0.20", "flood")) {
            ++found;
          }
          // Counted after the probe has returned, whatever its result, so reaching 500 means that
          // no probe is still under way when the checks below are made.
          ++done;
        },
        boost::asio::detached);
  }
  ASSERT_TRUE(test::wait_for([&] { return done == kSightings; }, 20s));
  EXPECT_EQ(found, 0);
  EXPECT_EQ(silent.requests(), 1u);
  // A finished check must be taken off the in-flight record even when it failed. Otherwise entries
  // for silent hosts would pile up.
  EXPECT_EQ(app.host_checks.in_flight(), 0u);
  // Just checked: the next sighting asks nobody either.
  EXPECT_FALSE(run(probe_corvanel_at(app, "127.201.0.20", "flood")));
  EXPECT_EQ(silent.requests(), 1u);
}

TEST_F(BoardsOnLoopback, StatusTransitions) {
  LoopbackBoard good("127.201.0.5", answer(200, state_json("Gorlen X2", "", 60, "2.4.0", "2.4.0")),
                     port);
  struct Case {
    std::string ip;
    std::string hostname;
    EnrichmentStatus before;
    bool applied;
    EnrichmentStatus after;
  };
  const std::vector<Case> cases = {
      {"127.201.0.5", "", EnrichmentStatus::pending, true, EnrichmentStatus::ok},
      {"127.201.0.5", "", EnrichmentStatus::failed, true, EnrichmentStatus::ok},
      {"", "127.201.0.5", EnrichmentStatus::pending, true, EnrichmentStatus::ok},  // by host name
      {"127.201.0.6", "", EnrichmentStatus::pending, false, EnrichmentStatus::failed},
      {"127.201.0.6", "", EnrichmentStatus::ok, false, EnrichmentStatus::ok},
      {"127.201.0.6", "", EnrichmentStatus::failed, false, EnrichmentStatus::failed},
      {"", "", EnrichmentStatus::pending, false, EnrichmentStatus::failed},  // nothing to ask
  };
  for (const auto& c : cases) {
    Board b;
    b.ip = c.ip;
    b.hostname = c.hostname;
    b.uptime = "5 hours";
    b.enrichment_status = c.before;
    const Board before = b;
    EXPECT_EQ(run(enrich_board(app_handle(), b)), c.applied) << c.ip << "|" << c.hostname;
    EXPECT_EQ(b.enrichment_status, c.after) << c.ip << "|" << c.hostname;
    if (c.applied) {
      EXPECT_EQ(b.uptime, "1 minute");
    } else {
      EXPECT_TRUE(b.last_read_failed) << "its values are no longer live";
      EXPECT_FALSE(board::is_live(b));
      b.enrichment_status = before.enrichment_status;
      b.last_read_failed = before.last_read_failed;
      EXPECT_EQ(b, before) << "a failed enrichment changes nothing but the status and liveness";
    }
  }
}

// The registries here hold boards of the program's stale window.
const registry::RegistryLimits kRegistryLimits = registry::registry_limits(Schedule{});

// Each board under its own id, seen now (boards may share an address).
registry::SharedRegistry registry_with(const std::vector<Board>& boards) {
  registry::BoardMap map;
  for (const Board& b : boards) {
    map.insert_or_assign(b.id, registry::BoardEntry{b, registry::Clock::now()});
  }
  return std::make_shared<registry::Registry>(std::move(map), kRegistryLimits);
}

// The host name is set to the id, so a board with an empty address still has a name to be asked
// by. A test that wants a board with nothing to ask must clear the host name as well.
Board pending_at(const std::string& id, const std::string& ip) {
  Board b;
  b.id = id;
  b.hostname = id;
  b.ip = ip;
  return b;
}

// The spawn call returns before the work is done. The pushed list is the signal to wait for: it
// already carries the merged board, so the registry can be read after it.
TEST_F(BoardsOnLoopback, SpawnedEnrichmentMergesAndPushes) {
  LoopbackBoard board("127.201.0.7", answer(200, state_json("Gorlen X2", "", 60, "2.4.0", "2.5.0")),
                      port);
  auto registry = registry_with({pending_at("b7", "127.201.0.7")});
  // Taken before the spawn, so that the strict comparison at the end can only hold if the answer
  // itself renewed the time.
  const auto seen = registry->entry("b7")->last_seen;
  const AppHandle app = app_handle();

  spawn_enrich_board(app, registry, "b7");
  ASSERT_TRUE(test::wait_for([&] { return sink->count(events::kBoardsUpdated) == 1; }));
  const auto pushed = nlohmann::json::parse(sink->named(events::kBoardsUpdated)[0].json);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["id"], "b7");
  EXPECT_EQ(pushed[0]["enrichment_status"], "ok");
  EXPECT_EQ(pushed[0]["update_label"], "Update to 2.5.0");
  EXPECT_EQ(registry->entry("b7")->board.board_type, "Gorlen X2");
  EXPECT_GT(registry->entry("b7")->last_seen, seen) << "an answer is a sighting";
}

// A board found once (by mDNS, say) and never announced again: every answer
// to its read counts as a sighting, so it outlives the pruning limit as long
// as it answers; a silent one does not.
TEST_F(BoardsOnLoopback, AnAnsweringBoardIsNeverPruned) {
  LoopbackBoard board("127.201.0.8", answer(200, state_json("Gorlen X2", "", 60, "2.4.0", "2.4.0")),
                      port);
  const auto long_ago = registry::Clock::now() - std::chrono::minutes(5);
  registry::BoardMap map;
  map.insert_or_assign("mdns-127.201.0.8",
                       {pending_at("mdns-127.201.0.8", "127.201.0.8"), long_ago});
  map.insert_or_assign("mdns-127.201.0.9",
                       {pending_at("mdns-127.201.0.9", "127.201.0.9"), long_ago});  // silent
  auto registry = std::make_shared<registry::Registry>(std::move(map), kRegistryLimits);

  run(enrich_all(app_handle(), registry));
  EXPECT_GT(registry->entry("mdns-127.201.0.8")->last_seen, long_ago + std::chrono::minutes(4));
  EXPECT_EQ(registry->entry("mdns-127.201.0.9")->last_seen, long_ago);
  (void)registry::prune_stale_boards(*registry, registry::Clock::now(), std::chrono::seconds(60));
  EXPECT_EQ(registry->keys(), std::vector<std::string>{"mdns-127.201.0.8"});
}

// Counts the entries of /proc/self/fd, so it works on Linux only. Reading the directory takes a
// descriptor of its own, which is in every count and cancels out when two counts are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

bool enrichments_idle(registry::Registry& registry) {
  const auto n = registry.enrichment_counts();
  return n.active == 0 && n.waiting == 0 && n.runners == 0;
}

// A flood of one spoofed announcement: every copy asks for an enrichment of
// the same board while the first is still waiting on it.
TEST_F(BoardsOnLoopback, OneEnrichmentPerBoardInFlightAndOneMoreForWhatCameMeanwhile) {
  ServerReply slow = answer(200, state_json("Gorlen X2", "", 60, "2.4.0", "2.5.0"));
  // Keeps the first request open while the loop below makes its calls. If the answer came sooner,
  // later copies could start a further request and the count of two would not hold.
  slow.delay = 300ms;
  LoopbackBoard board("127.201.0.13", slow, port);
  auto registry = registry_with({pending_at("b13", "127.201.0.13")});
  const AppHandle app = app_handle();

  const auto fds_before = open_descriptors();
  std::size_t fds_peak = fds_before;
  for (int i = 0; i < 20000; ++i) {
    spawn_enrich_board(app, registry, "b13");
    // Sampled at every 1000th call, 20 times in all, because listing the directory each time would
    // slow the loop down and let the first answer arrive midway.
    if (i % 1000 == 0) {
      fds_peak = std::max(fds_peak, open_descriptors());
    }
  }
  ASSERT_TRUE(test::wait_for([&] { return enrichments_idle(*registry); }, 5s));
  // The 19,999 repeats collapse into a single further read. That one is needed because the board
  // may have changed after the first read began, and each of the two finished reads pushes one
  // list.
  EXPECT_EQ(board.requests(), 2u) << "the first, and one more for the copies that came meanwhile";
  EXPECT_EQ(sink->count(events::kBoardsUpdated), 2u);
  // One request's sockets (the board's end is in this process too), not one per copy.
  EXPECT_LE(fds_peak, fds_before + 8);
  EXPECT_EQ(registry->board("b13")->enrichment_status, EnrichmentStatus::ok);
}

// Many spoofed boards at once, none of which answers: the enrichments wait
// for a free runner instead of each opening its connection.
TEST_F(BoardsOnLoopback, EnrichmentsOfManyBoardsRunAFewAtATime) {
  ServerReply hang;
  hang.hang = true;
  std::vector<Board> records;
  std::vector<std::unique_ptr<LoopbackBoard>> silent;
  for (int i = 1; i <= 40; ++i) {
    const std::string ip = "127.203.0." + std::to_string(i);
    silent.push_back(std::make_unique<LoopbackBoard>(ip, hang, port));
    records.push_back(pending_at("s" + std::to_string(i), ip));
  }
  auto registry = registry_with(records);
  const AppHandle app = app_handle();
  for (int round = 0; round < 3; ++round) {
    for (const auto& b : records) {
      spawn_enrich_board(app, registry, b.id);
    }
  }
  EXPECT_EQ(registry->enrichment_counts().runners, kMaxEnrichmentRunners);
  EXPECT_EQ(registry->enrichment_counts().waiting, records.size() - kMaxEnrichmentRunners);
  ASSERT_TRUE(test::wait_for([&] { return enrichments_idle(*registry); }, 20s));
  for (const auto& b : registry::get_boards(*registry)) {
    EXPECT_EQ(b.enrichment_status, EnrichmentStatus::failed) << b.id;
  }
  // Each board once, and once more where copies came while it ran.
  for (const auto& board : silent) {
    EXPECT_GE(board->requests(), 1u);
    EXPECT_LE(board->requests(), 2u);
  }
}

TEST_F(BoardsOnLoopback, BoardRemovedWhileItsRequestWaits) {
  ServerReply slow = answer(200, state_json("Gorlen X2", "", 60, "2.4.0", "2.5.0"));
  slow.delay = 300ms;
  LoopbackBoard board("127.201.0.8", slow, port);
  // b8 is due for pruning, other was seen just now.
  registry::BoardMap map;
  map.insert_or_assign("b8", {pending_at("b8", "127.201.0.8"), registry::Clock::now() - 1h});
  map.insert_or_assign("other", {pending_at("other", ""), registry::Clock::now()});
  auto registry = std::make_shared<registry::Registry>(std::move(map), kRegistryLimits);
  const AppHandle app = app_handle();

  spawn_enrich_board(app, registry, "b8");
  ASSERT_TRUE(test::wait_for([&] { return board.requests() == 1; }));
  EXPECT_FALSE(
      registry::prune_stale_boards(*registry, registry::Clock::now(), Schedule{}.stale_after));
  ASSERT_TRUE(test::wait_for([&] { return sink->count(events::kBoardsUpdated) == 1; }));
  const auto pushed = nlohmann::json::parse(sink->named(events::kBoardsUpdated)[0].json);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["id"], "other");
  EXPECT_EQ(registry::board_count(*registry), 1u);
}

TEST_F(BoardsOnLoopback, EnrichByIdOfAnUnknownKeyAsksNoOne) {
  LoopbackBoard board("127.201.0.9", answer(200, state_json("Gorlen X2", "", 60, "1", "1")), port);
  auto registry = registry_with({pending_at("b9", "127.201.0.9")});
  // run returns when the coroutine has finished, so a request count of zero right afterwards is
  // final. The second call, with a known key, shows that the server was reachable all along.
  run(enrich_board_by_id(app_handle(), registry, "missing"));
  EXPECT_EQ(board.requests(), 0u);
  run(enrich_board_by_id(app_handle(), registry, "b9"));
  EXPECT_EQ(board.requests(), 1u);
  EXPECT_EQ(registry->board("b9")->enrichment_status, EnrichmentStatus::ok);
}

TEST_F(BoardsOnLoopback, EnrichAllOverSeveralBoards) {
  LoopbackBoard a("127.201.0.10", answer(200, state_json("Gorlen X2", "", 60, "2.4.0", "2.5.0")),
                  port);
  LoopbackBoard b("127.201.0.11", answer(200, state_json("Gorlen X3", "", 7200, "3.0.0", "3.0.0")),
                  port);
  ServerReply hang;
  hang.hang = true;
  LoopbackBoard silent("127.201.0.12", hang, port);
  Board ok_before = pending_at("silent-ok", "127.201.0.12");
  ok_before.enrichment_status = EnrichmentStatus::ok;
  ok_before.uptime = "4 days";
  Board updating = pending_at("updating", "127.201.0.10");
  updating.update_state = "updating";
  updating.update_progress = board::UpdateProgress{3, 10};
  updating.update_available = true;  // the offer it was started from
  updating.update_label = "Update to 2.5.0";
  Board no_address = pending_at("no-address", "");
  no_address.hostname.clear();
  auto registry =
      registry_with({pending_at("a", "127.201.0.10"), pending_at("b", "127.201.0.11"),
                     pending_at("silent", "127.201.0.12"), ok_before, updating, no_address});

  run(enrich_all(app_handle(), registry));

  std::map<std::string, registry::BoardEntry> m;
  for (const auto& key : registry->keys()) {
    m[key] = *registry->entry(key);
  }
  EXPECT_EQ(m["a"].board.enrichment_status, EnrichmentStatus::ok);
  EXPECT_EQ(m["a"].board.update_label, "Update to 2.5.0");
  EXPECT_EQ(m["b"].board.enrichment_status, EnrichmentStatus::ok);
  EXPECT_EQ(m["b"].board.board_type, "Gorlen X3");
  EXPECT_EQ(m["b"].board.uptime, "2 hours");
  EXPECT_EQ(m["silent"].board.enrichment_status, EnrichmentStatus::failed);
  EXPECT_EQ(m["silent-ok"].board.enrichment_status, EnrichmentStatus::ok);
  EXPECT_EQ(m["silent-ok"].board.uptime, "4 days");
  EXPECT_EQ(m["no-address"].board.enrichment_status, EnrichmentStatus::failed);
  // The board that is being updated keeps its update state through the merge.
  EXPECT_EQ(m["updating"].board.update_state, "updating");
  EXPECT_EQ(m["updating"].board.update_progress, (board::UpdateProgress{3, 10}));

  // A pass over an empty registry starts no worker and ends at once, rather
  // than waiting for workers that never come.
  auto empty = registry::new_registry(kRegistryLimits);
  const auto start = std::chrono::steady_clock::now();
  run(enrich_all(app_handle(), empty));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(registry::board_count(*empty), 0u);
}

// One enrich_all pass over 50 boards of which 10 never answer: the silent
// ones cost about one time-out, not ten, and every answering board is read.
// The pass runs with a time-out far above what an answer on loopback takes
// even in a sanitizer build beside other tests (32 requests at once and the
// 50 boards share this process's cores), so that only silence makes a read
// fail; ten time-outs one after another would still be far past the bound of
// three. The figure itself is printed for perf-lab's record.
TEST_F(BoardsOnLoopback, PassOverFiftyBoardsWithTenSilent) {
  std::vector<std::unique_ptr<LoopbackBoard>> boards;
  std::vector<Board> records;
  for (int i = 1; i <= 50; ++i) {
    const std::string ip = "127.202.0." + std::to_string(i);
    ServerReply r = answer(200, state_json("Gorlen X2", ip, 60u * i, "2.4.0", "2.5.0"));
    r.hang = i % 5 == 0;
    boards.push_back(std::make_unique<LoopbackBoard>(ip, r, port));
    records.push_back(pending_at("board-" + std::to_string(i), ip));
  }
  auto registry = registry_with(records);
  constexpr auto timeout = 3s;
  const auto start = std::chrono::steady_clock::now();
  run(enrich_all(app_handle(), registry));
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  std::cout << "[ figure ] enrich_all over 50 boards (10 silent, " << timeout.count()
            << " s time-out): " << elapsed.count() << " s\n";
  // Asked a few dozen at a time: about one time-out; one after another: ten.
  EXPECT_LT(elapsed, std::chrono::duration<double>(3 * timeout));
  int ok = 0;
  for (const auto& b : registry::get_boards(*registry)) {
    ok += b.enrichment_status == EnrichmentStatus::ok ? 1 : 0;
  }
  EXPECT_EQ(ok, 40);
}

}  // namespace
}  // namespace tolvo::enrich
