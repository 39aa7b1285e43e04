/*
 * Turns the records that tests compare into readable text for gtest's failure messages. Each
 * PrintTo writes straight to the stream gtest passes in and keeps no state; the presence and LLDP
 * printers share one helper for MAC addresses, and a board is printed through the program's own
 * JSON writer.
 */
#include "test_support.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "board/board.hpp"
#include "board/json.hpp"
#include "board/text.hpp"
#include "discovery/gorlen_network/codec.hpp"
#include "discovery/lldp/frame.hpp"
#include "update/report.hpp"

namespace {

// The span has a fixed extent of six, so an array of another length would not compile here.
void print_mac(const std::array<std::uint8_t, 6>& mac, std::ostream* os) {
  *os << tolvo::board::mac_to_id(std::span<const std::uint8_t, 6>(mac));
}

}  // namespace

namespace tolvo::board {

// The writer takes a list, so the board is printed as a list of one.
void PrintTo(const Board& board, std::ostream* os) {
  *os << boards_json_text({board});
}

void PrintTo(const UpdateProgress& progress, std::ostream* os) {
  *os << progress.progress << "/" << progress.total;
}

}  // namespace tolvo::board

namespace tolvo::gorlen_network {

void PrintTo(const PresenceAnnounce& announce, std::ostream* os) {
  *os << "{host '" << announce.hostname << "', type '" << announce.board_type << "', firmware '"
      << announce.firmware_version << "', ip '" << announce.ip << "', mac ";
  print_mac(announce.mac, os);
  *os << "}";
}

}  // namespace tolvo::gorlen_network

namespace tolvo::lldp {

void PrintTo(const LldpAnnounce& announce, std::ostream* os) {
  *os << "{name '" << announce.system_name << "', description '" << announce.system_description
      << "', address '" << announce.management_address << "', chassis ";
  // The chassis MAC is optional and may be dereferenced only when present; without one the text
  // reads "chassis none".
  if (announce.chassis_mac) {
    print_mac(*announce.chassis_mac, os);
  } else {
    *os << "none";
  }
  *os << "}";
}

}  // namespace tolvo::lldp

namespace tolvo::update {

void PrintTo(const OtaProgress& progress, std::ostream* os) {
  *os << "{'" << progress.state << "', " << progress.progress << "/" << progress.total << "}";
}

}  // namespace tolvo::update
