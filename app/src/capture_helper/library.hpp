// The capture library, as a seam: interfaces and activated capture handles.
// Nothing here needs more than libpcap and the C++ library: the capture helper
// is built from it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tolvo::lldp::capture {

struct Interface {
  std::string name;
  bool has_address = false;
  bool loopback = false;  // the interface's loopback flag, whatever its name
  bool up = true;
};

// One activated, non-blocking capture handle with the LLDP filter installed.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  // pcap_next_ex: 1 a frame (in frame, valid until the next call), 0 nothing
  // waiting, -1 error (see error()), -2 no more packets.
  virtual int next(std::span<const std::uint8_t>& frame) = 0;
  [[nodiscard]] virtual std::string error() const = 0;
  // A descriptor that poll() finds readable when next() has something to
  // say; -1: none, next() is asked on every round.
  [[nodiscard]] virtual int selectable_fd() const { return -1; }
};

class CaptureLibrary {
 public:
  virtual ~CaptureLibrary() = default;
  // Every interface, in the library's order.
  [[nodiscard]] virtual Result<std::vector<Interface>> list_interfaces() = 0;
  // Create, apply the capture settings, activate, install the filter.
  [[nodiscard]] virtual Result<std::unique_ptr<CaptureHandle>> open(const std::string& name) = 0;
};

// libpcap.
[[nodiscard]] std::shared_ptr<CaptureLibrary> pcap_library();

// The capture settings, the same for every interface.
inline constexpr std::string_view kCaptureFilter = "ether proto 0x88cc";
inline constexpr int kReadTimeoutMs = 500;
// An LLDP frame is at most an Ethernet frame with one VLAN tag: 1522 bytes.
inline constexpr int kSnapLength = 1522;
// The kernel's buffer per interface: room for dozens of LLDP frames, where the
// library's default (2 MiB) would cost a container host with 200 interfaces
// 400 MiB.
inline constexpr int kKernelBufferBytes = 64 * 1024;

// Interfaces worth capturing on: up, at least one address, not loopback.
[[nodiscard]] std::vector<Interface> usable_interfaces(const std::vector<Interface>& all);

// Whether a library error says that capture is not permitted.
[[nodiscard]] bool is_permission_error(std::string_view text);

}  // namespace tolvo::lldp::capture
