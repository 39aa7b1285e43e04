// Presence announcement datagrams as a board sends them, for tests, benchmarks
// and fuzz targets alike (header only: it needs nothing but the standard library).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvo::test {

// The fields of one announcement; the defaults make a valid one.
struct Announcement {
  std::string hostname = "lab-1";
  std::string board_type = "Gorlen X2";
  std::string firmware = "2.4.0";
  std::string ip = "10.0.0.5";
  std::array<std::uint8_t, 6> mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::uint32_t version = 1;
  std::uint32_t type = 0x1005;
  std::array<std::uint8_t, 3> unused{};  // between the address and the MAC
  std::size_t size = 137;                // padded with zeros, or cut
};

// Offsets and widths of the fixed layout.
inline constexpr std::size_t kAnnounceHostAt = 16, kAnnounceTypeAt = 48, kAnnounceFirmwareAt = 80,
                             kAnnounceIpAt = 112, kAnnounceMacAt = 131;
inline constexpr std::size_t kAnnounceTextWidth = 32, kAnnounceIpWidth = 16;

// "CORVANEL", version, type (both little-endian), host name (32 bytes), board
// type (32), firmware (32), IPv4 text (16), three unused bytes, the MAC. Texts
// are NUL-padded; one longer than its field is cut to it without a terminator.
inline std::vector<std::uint8_t> announcement_datagram(const Announcement& a = {}) {
  std::vector<std::uint8_t> d(std::max<std::size_t>(a.size, 137), 0);
  const auto put_text = [&](std::size_t at, std::size_t width, const std::string& text) {
    std::memcpy(d.data() + at, text.data(), std::min(width, text.size()));
  };
  const auto put_u32 = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
      d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  };
  put_text(0, 8, "CORVANEL");
  put_u32(8, a.version);
  put_u32(12, a.type);
  put_text(kAnnounceHostAt, kAnnounceTextWidth, a.hostname);
  put_text(kAnnounceTypeAt, kAnnounceTextWidth, a.board_type);
  put_text(kAnnounceFirmwareAt, kAnnounceTextWidth, a.firmware);
  put_text(kAnnounceIpAt, kAnnounceIpWidth, a.ip);
  std::copy(a.unused.begin(), a.unused.end(), d.begin() + 128);
  std::copy(a.mac.begin(), a.mac.end(), d.begin() + kAnnounceMacAt);
  d.resize(a.size);
  return d;
}

}  // namespace tolvo::test
