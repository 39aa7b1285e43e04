// The capture library, as a seam: interfaces and activated capture handles.
// Nothing here needs more than libpcap and the C++ library: the capture helper
// is built from it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tolvo::lldp::capture {

struct Interface {
  std::string name;
  bool has_address = false;
  bool loopback = false;  // the interface's loopback flag, whatever its name
  bool up = true;
};

// One activated capture handle with the LLDP filter installed.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  // pcap_next_ex: 1 a frame (in frame, valid until the next call), 0 read
  // time-out, -1 error (see error()), -2 no more packets.
  virtual int next(std::span<const std::uint8_t>& frame) = 0;
  [[nodiscard]] virtual std::string error() const = 0;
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

// Interfaces worth capturing on: up, at least one address, not loopback.
[[nodiscard]] std::vector<Interface> usable_interfaces(const std::vector<Interface>& all);

// Whether a library error says that capture is not permitted.
[[nodiscard]] bool is_permission_error(std::string_view text);

}  // namespace tolvo::lldp::capture
