// Which addresses a board may have: every IP a peer names (presence, system
// state, mDNS, LLDP) and every address a command is given goes through here
// before anything is sent to it or shown as a board's IP.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tolvo::board {

struct AddressRule {
  // Boards on 127.0.0.0/8 count as boards. Only tests that run simulated
  // boards on loopback set it: in the program a peer naming loopback would
  // steer requests at the user's own machine.
  bool loopback = false;
};

// A unicast IPv4 address on the LAN: not 0.0.0.0/8, loopback (unless the rule
// allows it), multicast, 240.0.0.0/4 or the limited broadcast. Link-local is
// fine: boards without DHCP use it.
[[nodiscard]] bool is_board_address(const boost::asio::ip::address& address, AddressRule rule);
// The same for a text, which must be dotted decimal and nothing else.
[[nodiscard]] bool is_board_address(std::string_view ip, AddressRule rule);

// A board known by name only (an announcement without an address): letters,
// digits, '.', '-' and '_', so that nothing in it can add a port, a path or a
// user to a URL. Where it leads is checked once it is resolved.
[[nodiscard]] bool is_host_name(std::string_view name);

// A command's address argument: white space trimmed once, then the rule.
// "No IP address" when nothing is left, "Not a board address: " and the text
// when the rule refuses it.
[[nodiscard]] Result<std::string> board_address(std::string_view text, AddressRule rule);

}  // namespace tolvo::board
