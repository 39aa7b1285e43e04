// A hostile peer for bound tests: on every TCP connection it reads the
// request head, then writes a fixed head, a filler repeated until a byte cap
// (or until the client hangs up) and a tail, and closes. The cap keeps a
// client that lacks its bound from taking the test machine down with it.
// Also: the process's peak resident memory, to show what such a peer cost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvo::test {

struct RawAnswer {
  std::string head;            // status line, header fields, anything at all
  std::string filler;          // repeated after the head
  std::size_t filler_cap = 0;  // bytes of filler at most
  std::string tail;            // after the filler, when the client still reads
};

class RawPeer {
 public:
  // Listens on address:port (port 0: any free port); throws std::runtime_error
  // when it cannot.
  RawPeer(const std::string& address, std::uint16_t port, RawAnswer answer);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string url(const std::string& path) const;
  // Filler bytes the clients took, over all connections.
  [[nodiscard]] std::size_t filler_sent() const;
  [[nodiscard]] int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Peak resident memory of this process since the last reset, in KiB.
class PeakRss {
 public:
  // Resets the kernel's high-water mark to the current resident size.
  PeakRss();
  // Growth of the peak over the resident size at construction.
  [[nodiscard]] long growth_kib() const;

 private:
  long start_kib_ = 0;
};

}  // namespace tolvo::test
