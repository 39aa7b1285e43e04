// Captured Ethernet frames: the LLDP decoder against a small reference walk of
// the same TLV rules, plus the VLAN-tag equivalence (a tagged copy of an
// untagged frame yields the same sighting).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/text.hpp"
#include "discovery/lldp/frame.hpp"
#include "fuzz_support.hpp"

namespace {

using tolvo::fuzz::check_text;
using tolvo::lldp::LldpAnnounce;

// The TLV walk written out independently of the decoder: texts stay raw bytes
// here and go through the shared UTF-8 helper only at the end.
std::optional<LldpAnnounce> reference_decode(std::span<const std::uint8_t> f) {
  // Twelve address bytes and the two-byte type must be there before f[12] and f[13] are read.
  if (f.size() < 14) {
    return std::nullopt;
  }
  std::size_t at = 0;
  const unsigned type = unsigned(f[12]) << 8 | f[13];
  if (type == 0x8100) {
    // Behind a tag the real type sits four bytes later, at 16 and 17, so the TLVs start at 18
    // instead of 14.
    if (f.size() < 18 || (unsigned(f[16]) << 8 | f[17]) != 0x88cc) {
      return std::nullopt;
    }
    at = 18;
  } else if (type == 0x88cc) {
    at = 14;
  } else {
    return std::nullopt;
  }
  std::optional<std::span<const std::uint8_t>> name, description;
  std::string address;
  std::optional<std::array<std::uint8_t, 6>> mac;
  // The subtraction cannot wrap: the size checks above cover both starting offsets, and a length
  // is checked against the remaining bytes before it is added.
  while (f.size() - at >= 2) {
    const unsigned tlv = f[at] >> 1;
    // Seven bits of type, then nine of length: bytes 0x03 0x04 give type 1 and length 256 + 4 =
    // 260.
    const std::size_t len = std::size_t(f[at] & 1) << 8 | f[at + 1];
    at += 2;
    if (tlv == 0 && len == 0) {
      break;
    }
    // A TLV that overruns the frame ends the walk, but the fields gathered before it still count.
    if (len > f.size() - at) {
      break;
    }
    const auto v = f.subspan(at, len);
    // Seven bytes are the subtype and a six-byte MAC. When a TLV repeats, the last one that
    // qualifies wins, here and below.
    if (tlv == 1 && len >= 7 && v[0] == 4) {
      mac.emplace();
      std::copy(v.begin() + 1, v.begin() + 7, mac->begin());
    } else if (tlv == 5) {
      name = v;
    } else if (tlv == 6) {
      description = v;
    } else if (tlv == 8 && len >= 6 && v[1] == 1) {
      // v[1] == 1 marks IPv4, and six bytes are enough to reach v[5]; the length byte v[0] is not
      // compared.
      address = std::to_string(v[2]) + "." + std::to_string(v[3]) + "." + std::to_string(v[4]) +
                "." + std::to_string(v[5]);
    }
    at += len;
  }
  if (address.empty()) {
    return std::nullopt;
  }
  LldpAnnounce out;
  // Trimmed again after the cap, since a cut can leave a space at the end; the description is not
  // capped.
  out.system_name = name ? tolvo::board::trim_unicode_space(tolvo::board::cap_peer_text(
                               tolvo::board::decode_utf8_trimmed(*name)))
                         : std::string{};
  out.system_description =
      description ? tolvo::board::decode_utf8_trimmed(*description) : std::string{};
  out.management_address = address;
  out.chassis_mac = mac;
  return out;
}

bool is_dotted_quad(const std::string& s) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = i;
    unsigned value = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) {
      value = value * 10 + unsigned(s[j] - '0');
      ++j;
    }
    if (j == i || value > 255 || (j - i > 1 && s[i] == '0')) {
      return false;
    }
    ++parts;
    if (j == s.size()) {
      return parts == 4;
    }
    if (s[j] != '.') {
      return false;
    }
    i = j + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  const auto got = tolvo::lldp::parse_lldp_frame(frame);
  const auto want = reference_decode(frame);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (got) {
    FUZZ_CHECK(*got == *want);
    FUZZ_CHECK(is_dotted_quad(got->management_address));
    check_text(got->system_name, size);
    check_text(got->system_description, size);
  }

  // An untagged frame behind one 802.1Q tag decodes to the same sighting.
  if (size >= 14 && size < 4096 && data[12] == 0x88 && data[13] == 0xcc) {
    // The tag goes between the addresses and the type, which moves 0x88cc from offset 12 to 16.
    std::vector<std::uint8_t> tagged(data, data + 12);
    const std::uint8_t tag[] = {0x81, 0x00, 0x00, 0x05};
    tagged.insert(tagged.end(), std::begin(tag), std::end(tag));
    tagged.insert(tagged.end(), data + 12, data + size);
    const auto via_vlan = tolvo::lldp::parse_lldp_frame(tagged);
    FUZZ_CHECK(via_vlan.has_value() == got.has_value());
    if (got) {
      FUZZ_CHECK(*via_vlan == *got);
    }
  }
  return 0;
}
