/*
 * Decides which addresses and host names may stand for a board. Texts are parsed first and then
 * meet the same range check as parsed addresses, so the ranges stand in one place.
 */
#include "board/address.hpp"

#include "board/text.hpp"

namespace tolvo::board {

bool is_board_address(const boost::asio::ip::address& address, AddressRule rule) {
  if (!address.is_v4()) {
    return false;
  }
  const auto v4 = address.to_v4();
  const auto first = v4.to_bytes()[0];
  if (first == 0 || first >= 224) {
    return false;  // "this network", multicast, 240/4 and 255.255.255.255
  }
  return rule.loopback || !v4.is_loopback();
}

bool is_board_address(std::string_view ip, AddressRule rule) {
  boost::system::error_code ec;
  // inet_pton: four decimal parts, nothing before, between or after them.
  const auto address = boost::asio::ip::make_address_v4(std::string(ip), ec);
  return !ec && is_board_address(boost::asio::ip::address(address), rule);
}

bool is_host_name(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  // The loop finds nothing to refuse in an empty name, so emptiness needs its own check.
  return !name.empty();
}

Result<std::string> board_address(std::string_view text, AddressRule rule) {
  std::string ip = trim_unicode_space(text);
  if (ip.empty()) {
    return Error{"No IP address"};
  }
  if (!is_board_address(ip, rule)) {
    return Error{"Not a board address: " + ip};
  }
  return ip;
}

}  // namespace tolvo::board
