/*
 * Puts libpcap behind the CaptureLibrary and CaptureHandle interfaces, so that callers see no pcap
 * types. Opening runs in a fixed order: create, settings, activation, filter, then non-blocking
 * mode. A failure at any step returns libpcap's text as the error, and the half-made handle is
 * closed on the way out. Since errors travel as text, a refused permission is told from other
 * failures by its wording.
 */
#include "capture_helper/library.hpp"

#include <pcap/pcap.h>

#include <utility>

namespace tolvo::lldp::capture {

// ---- libpcap -------------------------------------------------------------------

namespace {

// Owns the pcap_t: the destructor closes it, and copying is deleted so that it cannot be closed
// twice.
class PcapHandle final : public CaptureHandle {
 public:
  explicit PcapHandle(pcap_t* handle) : handle_(handle) {}
  ~PcapHandle() override { pcap_close(handle_); }
  PcapHandle(const PcapHandle&) = delete;
  PcapHandle& operator=(const PcapHandle&) = delete;

  int next(std::span<const std::uint8_t>& frame) override {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(handle_, &header, &data);
    if (rc == 1) {
      // The span points into libpcap's own buffer and covers the bytes captured, which can be
      // fewer than the frame had on the wire. On other results frame is left as it was.
      frame = std::span<const std::uint8_t>(data, header->caplen);
    }
    return rc;
  }
  [[nodiscard]] std::string error() const override { return pcap_geterr(handle_); }
  [[nodiscard]] int selectable_fd() const override { return pcap_get_selectable_fd(handle_); }

 private:
  pcap_t* handle_;
};

// The handle's own error text, or the library's text for the status code.
std::string status_text(pcap_t* handle, int status) {
  std::string text = pcap_geterr(handle);
  if (text.empty()) {
    text = pcap_statustostr(status);
  }
  return text;
}

class Libpcap final : public CaptureLibrary {
 public:
  Result<std::vector<Interface>> list_interfaces() override {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    // Finding no interfaces is a success with a null list, which gives an empty vector.
    if (pcap_findalldevs(&all, errbuf) != 0) {
      return Error{errbuf};
    }
    std::vector<Interface> out;
    for (pcap_if_t* dev = all; dev != nullptr; dev = dev->next) {
      out.push_back({dev->name, dev->addresses != nullptr, (dev->flags & PCAP_IF_LOOPBACK) != 0,
                     (dev->flags & PCAP_IF_UP) != 0});
    }
    // The names were copied into strings above, so the list can go.
    pcap_freealldevs(all);
    return out;
  }

  Result<std::unique_ptr<CaptureHandle>> open(const std::string& name) override {
    // c_str() would end at the NUL and a different, shorter name would be opened.
    if (name.find('\0') != std::string::npos) {
      return Error{"interface name contains a NUL byte"};
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* raw = pcap_create(name.c_str(), errbuf);
    if (raw == nullptr) {
      return Error{errbuf};
    }
    auto handle = std::make_unique<PcapHandle>(raw);  // closes raw on every path
    // These settings only take effect before activation. Immediate mode hands over each frame as
    // it arrives, without waiting for the buffer to fill or the time-out to pass.
    pcap_set_promisc(raw, 0);
    pcap_set_timeout(raw, kReadTimeoutMs);
    pcap_set_immediate_mode(raw, 1);
    pcap_set_snaplen(raw, kSnapLength);
    pcap_set_buffer_size(raw, kKernelBufferBytes);
    // Warnings count as failure too: capture must be exactly as configured.
    if (const int rc = pcap_activate(raw); rc != 0) {
      return Error{status_text(raw, rc)};
    }
    bpf_program program{};
    const std::string filter(kCaptureFilter);
    // Compiling needs the activated handle, because the filter code depends on its link type.
    if (pcap_compile(raw, &program, filter.c_str(), 1, 0) != 0) {
      return Error{pcap_geterr(raw)};
    }
    const int set = pcap_setfilter(raw, &program);
    // The handle keeps its own copy of the filter; freeing before the check covers the failure
    // path too.
    pcap_freecode(&program);
    if (set != 0) {
      return Error{pcap_geterr(raw)};
    }
    // One thread polls every handle: none may block it.
    if (pcap_setnonblock(raw, 1, errbuf) != 0 || pcap_get_selectable_fd(raw) < 0) {
      // errbuf is still empty when only the descriptor is missing, hence the fixed text.
      return Error{errbuf[0] != '\0' ? std::string(errbuf) : "no selectable descriptor"};
    }
    return std::unique_ptr<CaptureHandle>(std::move(handle));
  }
};

}  // namespace

std::shared_ptr<CaptureLibrary> pcap_library() {
  return std::make_shared<Libpcap>();
}

std::vector<Interface> usable_interfaces(const std::vector<Interface>& all) {
  std::vector<Interface> out;
  for (const Interface& itf : all) {
    if (itf.has_address && !itf.loopback && itf.up) {
      out.push_back(itf);
    }
  }
  return out;
}

// The match is case-sensitive, and both words are needed: "Operation not permitted" does not
// contain "permission".
bool is_permission_error(std::string_view text) {
  // libpcap's texts for a refused activation: "You don't have permission to
  // capture on that device", "... (socket: Operation not permitted)".
  return text.find("permission") != std::string_view::npos ||
         text.find("not permitted") != std::string_view::npos;
}

}  // namespace tolvo::lldp::capture
