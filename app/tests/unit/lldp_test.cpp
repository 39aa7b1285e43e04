#include "discovery/lldp/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tolvo::lldp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Destination (LLDP nearest-bridge group) and source MAC, then EtherType 0x88cc.
const Bytes kPlainHeader = {
    0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e,  // destination
    0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e,  // source
    0x88, 0xcc,                          // EtherType LLDP
};
// Same addresses, one 802.1Q tag (VLAN 7), then the inner EtherType 0x88cc.
const Bytes kTaggedHeader = {
    0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e,  // destination
    0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e,  // source
    0x81, 0x00,                          // EtherType 802.1Q
    0x00, 0x07,                          // tag control: VLAN 7
    0x88, 0xcc,                          // inner EtherType LLDP
};
const Bytes kChassisMac = {
    0x02, 0x07,                          // type 1 (chassis id), length 7
    0x04,                                // subtype 4: MAC address
    0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e,  // the MAC
};
const Bytes kChassisLocal = {
    0x02, 0x07,                          // type 1 (chassis id), length 7
    0x07,                                // subtype 7: locally assigned
    0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e,  // not a MAC here
};
const Bytes kPortId = {
    0x04, 0x03,       // type 2 (port id), length 3: skipped
    0x05, 'p',  '1',  // subtype 5 interface name "p1"
};
const Bytes kTtl = {
    0x06, 0x02,  // type 3 (TTL), length 2: skipped
    0x00, 0x78,  // 120 s
};
const Bytes kName = {
    0x0a, 0x07,                           // type 5 (system name), length 7
    ' ',  'l',  'a', 'b', '-', '7', ' ',  // " lab-7 ", trimmed
};
const Bytes kSpacesName = {
    0x0a, 0x03,       // type 5 (system name), length 3
    ' ',  ' ',  ' ',  // only spaces
};
const Bytes kDescription = {
    0x0c, 0x10,  // type 6 (system description), length 16
    'G',  'o',  'r', 'l', 'e', 'n', ' ', 'X', '2', ',', ' ', '2', '.', '1', '.', '0',
};
const Bytes kMgmt10007 = {
    0x10, 0x0c,                    // type 8 (management address), length 12
    0x05,                          // address string length
    0x01,                          // family 1: IPv4
    10,   0,    0,    7,           // 10.0.0.7
    0x02, 0x00, 0x00, 0x00, 0x01,  // interface numbering: ifIndex 1
    0x00,                          // OID length 0
};
const Bytes kMgmt10008 = {
    0x10, 0x06,        // type 8 (management address), length 6: the shortest usable
    0x05,              // address string length
    0x01,              // family 1: IPv4
    10,   0,    0, 8,  // 10.0.0.8
};
const Bytes kMgmtIpv6 = {
    0x10, 0x12,  // type 8 (management address), length 18
    0x11,        // address string length 17
    0x02,        // family 2: IPv6
    0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07,  // fe80::7
};
const Bytes kEnd = {0x00, 0x00};  // type 0, length 0: end of LLDPDU
const Bytes kRunsPast = {
    0x0c, 0x40,  // type 6 (system description), length 64 — more than remains
    'c',  'u',  't',
};
const Bytes kZeroLengthName = {0x0a, 0x00};  // type 5 (system name), length 0

const std::array<std::uint8_t, 6> kMac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

struct FrameCase {
  const char* what;
  Bytes frame;
  std::optional<LldpAnnounce> expected;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.what;
}

class ParseLldpFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ParseLldpFrame, YieldsTheSighting) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(parse_lldp_frame(c.frame), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ParseLldpFrame,
    ::testing::Values(
        FrameCase{"plain frame with every TLV",
                  concat({kPlainHeader, kChassisMac, kPortId, kTtl, kName, kDescription, kMgmt10007,
                          kEnd}),
                  LldpAnnounce{"lab-7", "Gorlen X2, 2.1.0", "10.0.0.7", kMac}},
        FrameCase{"VLAN-tagged frame is read from offset 18",
                  concat({kTaggedHeader, kChassisMac, kName, kMgmt10007, kEnd}),
                  LldpAnnounce{"lab-7", "", "10.0.0.7", kMac}},
        FrameCase{"tagged frame shorter than 18 bytes",
                  Bytes(kTaggedHeader.begin(), kTaggedHeader.begin() + 17), std::nullopt},
        FrameCase{"tagged frame whose inner EtherType is not LLDP",
                  concat({Bytes(kTaggedHeader.begin(), kTaggedHeader.begin() + 16),
                          {0x08, 0x00},
                          kMgmt10007}),
                  std::nullopt},
        FrameCase{"not an LLDP EtherType",
                  concat({Bytes(kPlainHeader.begin(), kPlainHeader.begin() + 12),
                          {0x08, 0x00},
                          kMgmt10007}),
                  std::nullopt},
        FrameCase{"shorter than an Ethernet header",
                  Bytes(kPlainHeader.begin(), kPlainHeader.begin() + 13), std::nullopt},
        FrameCase{"header only, no LLDP data", kPlainHeader, std::nullopt},
        FrameCase{"only an IPv6 management address",
                  concat({kPlainHeader, kChassisMac, kName, kMgmtIpv6, kEnd}), std::nullopt},
        FrameCase{"chassis subtype 7 gives no MAC",
                  concat({kPlainHeader, kChassisLocal, kName, kMgmt10007, kEnd}),
                  LldpAnnounce{"lab-7", "", "10.0.0.7", std::nullopt}},
        FrameCase{"a name of only spaces is empty",
                  concat({kPlainHeader, kSpacesName, kMgmt10007, kEnd}),
                  LldpAnnounce{"", "", "10.0.0.7", std::nullopt}},
        FrameCase{"a TLV running past the end stops decoding; the address before it counts",
                  concat({kPlainHeader, kName, kMgmt10007, kRunsPast}),
                  LldpAnnounce{"lab-7", "", "10.0.0.7", std::nullopt}},
        FrameCase{"a TLV running past the end hides the address after it",
                  concat({kPlainHeader, kName, kRunsPast, kMgmt10007}), std::nullopt},
        FrameCase{"two IPv4 management addresses: the second wins",
                  concat({kPlainHeader, kMgmt10007, kMgmtIpv6, kMgmt10008, kEnd}),
                  LldpAnnounce{"", "", "10.0.0.8", std::nullopt}},
        FrameCase{"a later zero-length name replaces an earlier one",
                  concat({kPlainHeader, kName, kMgmt10007, kZeroLengthName, kEnd}),
                  LldpAnnounce{"", "", "10.0.0.7", std::nullopt}},
        FrameCase{"nothing after the End TLV is read",
                  concat({kPlainHeader, kMgmt10007, kEnd, kMgmt10008}),
                  LldpAnnounce{"", "", "10.0.0.7", std::nullopt}},
        FrameCase{"a header cut to one byte at the end is ignored",
                  concat({kPlainHeader, kMgmt10007, {0x0a}}),
                  LldpAnnounce{"", "", "10.0.0.7", std::nullopt}},
        FrameCase{"a management TLV shorter than 6 bytes is not an address",
                  concat({kPlainHeader, {0x10, 0x05, 0x05, 0x01, 10, 0, 0}, kEnd}), std::nullopt}),
    test::NamedBy<&FrameCase::what>());

TEST(ParseLldpFrame, InvalidUtf8BecomesReplacementCharacter) {
  const Bytes frame = concat({kPlainHeader,
                              {0x0a, 0x04, 'a', 0xff, 'b', ' '},  // system name "a\xffb "
                              kMgmt10007,
                              kEnd});
  const auto announce = parse_lldp_frame(frame);
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->system_name,
            "a\xef\xbf\xbd"
            "b");
}

// The longest system name a TLV can carry (511 bytes) is cut when decoded;
// the description is kept whole, for the firmware version at its end.
TEST(ParseLldpFrame, TheSystemNameIsCapped) {
  Bytes name = {0x0b, 0xff};  // type 5 (system name), length 511
  name.push_back('a');
  for (int i = 0; i < 255; ++i) {
    name.insert(name.end(), {0xc3, 0xa9});  // é
  }
  Bytes description = {0x0d, 0xff};  // type 6 (system description), length 511
  description.insert(description.end(), 501, 'd');
  for (char c : std::string(",  2.4.0  ")) {
    description.push_back(static_cast<std::uint8_t>(c));
  }
  const auto announce =
      parse_lldp_frame(concat({kPlainHeader, name, description, kMgmt10007, kEnd}));
  ASSERT_TRUE(announce);
  // "a" and 127 é: byte 256 would be the second half of an é.
  EXPECT_EQ(announce->system_name.size(), 255u);
  EXPECT_EQ(announce->system_name.substr(0, 3), "a\xc3\xa9");
  EXPECT_EQ(announce->system_description.size(), 509u);  // less the two trailing spaces

  // A cut that ends on white space is trimmed like the rest of the name.
  Bytes spaced = {0x0b, 0xff};
  spaced.insert(spaced.end(), 255, 'n');
  spaced.insert(spaced.end(), 256, ' ');
  const auto trimmed = parse_lldp_frame(concat({kPlainHeader, spaced, kMgmt10007, kEnd}));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->system_name, std::string(255, 'n'));
}

TEST(ParseLldpFrame, EveryTruncationOfAFrameIsSafe) {
  // Each prefix of a full frame either yields nothing or a sighting; the
  // sanitizer build catches any read past the end.
  const Bytes full =
      concat({kTaggedHeader, kChassisMac, kPortId, kTtl, kName, kDescription, kMgmt10007, kEnd});
  for (std::size_t n = 0; n <= full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const auto announce = parse_lldp_frame(prefix);
    const std::size_t mgmt_end = full.size() - kEnd.size();
    EXPECT_EQ(announce.has_value(), n >= mgmt_end) << "prefix of " << n << " bytes";
  }
}

}  // namespace
}  // namespace tolvo::lldp
