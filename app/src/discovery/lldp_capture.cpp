/*
 * Captures LLDP frames with libpcap on threads and passes the decoded sightings to an asynchronous
 * reader. start_capture makes a queue, gives its sender to a detached thread running capture_loop
 * and returns the receiver. The loop picks the interfaces and reads each one until an error, on
 * its own thread when there is only one and on a thread each when there are several. Senders and
 * receiver share one mutex-guarded state: a count of writers, the queued items, a waiting reader
 * and a flag that the reader has gone. When the last writer leaves an empty queue, a waiting
 * reader is answered with nothing, which marks the end.
 */
#include "discovery/lldp_capture.hpp"

#include <pcap/pcap.h>
#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvo::lldp::capture {

// ---- The sighting queue -------------------------------------------------------

namespace detail {

// The posted function owns both handler and value, as the waiter is gone by the time it runs. The
// handler is called as an rvalue because it may be used only once.
void deliver(Waiter waiter, std::optional<LldpAnnounce> value) {
  // Runs the reader's continuation on its own executor, never on a capture thread.
  boost::asio::post(waiter.executor,
                    [h = std::move(waiter.handler), v = std::move(value)]() mutable {
                      std::move(h)(std::move(v));
                    });
}

}  // namespace detail

// Each sender with a state counts as one writer from construction to release; state must not be
// null here.
SightingSender::SightingSender(std::shared_ptr<detail::QueueState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->writers;
}

SightingSender::SightingSender(const SightingSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->writers;
  }
}

SightingSender::~SightingSender() {
  release();
}

// Gives up this sender's place in the count; a sender without a state has none. For example, with
// two writers the first release only lowers the count to 1, and the second wakes a waiting reader.
// The lock's scope must close before state_ is reset, since that may destroy the mutex.
void SightingSender::release() {
  if (!state_) {
    return;
  }
  std::unique_ptr<detail::Waiter> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->writers == 0 && state_->items.empty() && state_->waiting) {
      wake = std::move(state_->waiting);
    }
  }
  if (wake) {
    detail::deliver(std::move(*wake), std::nullopt);
  }
  state_.reset();
}

// Hands the sighting straight to a waiting reader, otherwise queues it. Taking the waiter out
// under the mutex ensures that only one sender, or the closing receiver, gets it. Returns false
// once the reader has closed, and the sighting is then dropped.
bool SightingSender::send(LldpAnnounce announce) const {
  std::unique_ptr<detail::Waiter> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reader_gone) {
      return false;
    }
    if (state_->waiting) {
      wake = std::move(state_->waiting);
    } else {
      state_->items.push_back(std::move(announce));
    }
  }
  if (wake) {
    detail::deliver(std::move(*wake), std::move(announce));
  }
  return true;
}

SightingReceiver::SightingReceiver(std::shared_ptr<detail::QueueState> state)
    : state_(std::move(state)) {}

SightingReceiver& SightingReceiver::operator=(SightingReceiver&& other) noexcept {
  // Closing first tells the senders of the old queue that its reader is gone. Without the self
  // check, an assignment to itself would close the queue it means to keep.
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

SightingReceiver::~SightingReceiver() {
  close();
}

void SightingReceiver::close() {
  if (!state_) {
    return;
  }
  // Moved out under the mutex but destroyed after it is released, because destroying a handler can
  // run code that does not belong to the queue.
  std::unique_ptr<detail::Waiter> abandoned;
  {
    std::lock_guard lock(state_->mutex);
    state_->reader_gone = true;
    state_->items.clear();
    abandoned = std::move(state_->waiting);
  }
  state_.reset();
  // A receive still pending is dropped unanswered; this releases its executor.
  abandoned.reset();
}

SightingQueue new_sighting_queue() {
  auto state = std::make_shared<detail::QueueState>();
  return SightingQueue{SightingSender(state), SightingReceiver(state)};
}

// ---- libpcap -------------------------------------------------------------------

namespace {

// Owns the pcap handle and closes it exactly once, hence no copying.
class PcapHandle final : public CaptureHandle {
 public:
  explicit PcapHandle(pcap_t* handle) : handle_(handle) {}
  ~PcapHandle() override { pcap_close(handle_); }
  PcapHandle(const PcapHandle&) = delete;
  PcapHandle& operator=(const PcapHandle&) = delete;

  int next(std::span<const std::uint8_t>& frame) override {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    // libpcap returns 1 for a frame, 0 when the read timeout passed without one, and a negative
    // value for an error or the end of input. The frame points into libpcap's buffer and is valid
    // only until the next read, so it must be decoded before then. Its length is caplen, the bytes
    // really captured, which may be fewer than were on the wire.
    const int rc = pcap_next_ex(handle_, &header, &data);
    if (rc == 1) {
      frame = std::span<const std::uint8_t>(data, header->caplen);
    }
    return rc;
  }
  [[nodiscard]] std::string error() const override { return pcap_geterr(handle_); }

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
    if (pcap_findalldevs(&all, errbuf) != 0) {
      return Error{errbuf};
    }
    std::vector<Interface> out;
    // The names are copied out here, before the list that holds them is freed.
    for (pcap_if_t* dev = all; dev != nullptr; dev = dev->next) {
      out.push_back({dev->name, dev->addresses != nullptr});
    }
    pcap_freealldevs(all);
    return out;
  }

  Result<std::unique_ptr<CaptureHandle>> open(const std::string& name) override {
    // c_str() would end at the NUL, and a different interface from the one named could be opened.
    if (name.find('\0') != std::string::npos) {
      return Error{"interface name contains a NUL byte"};
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* raw = pcap_create(name.c_str(), errbuf);
    if (raw == nullptr) {
      return Error{errbuf};
    }
    auto handle = std::make_unique<PcapHandle>(raw);  // closes raw on every path
    // These options must be set between pcap_create and pcap_activate; libpcap refuses them on an
    // active handle. Immediate mode delivers a frame as it arrives instead of waiting for a buffer
    // to fill.
    pcap_set_promisc(raw, 0);
    pcap_set_timeout(raw, kReadTimeoutMs);
    pcap_set_immediate_mode(raw, 1);
    // Warnings count as failure too: capture must be exactly as configured.
    if (const int rc = pcap_activate(raw); rc != 0) {
      return Error{status_text(raw, rc)};
    }
    bpf_program program{};
    const std::string filter(kCaptureFilter);
    if (pcap_compile(raw, &program, filter.c_str(), 1, 0) != 0) {
      return Error{pcap_geterr(raw)};
    }
    // The result is kept so that the compiled program is freed on success and on failure alike;
    // the handle keeps its own copy of the filter.
    const int set = pcap_setfilter(raw, &program);
    pcap_freecode(&program);
    if (set != 0) {
      return Error{pcap_geterr(raw)};
    }
    return std::unique_ptr<CaptureHandle>(std::move(handle));
  }
};

}  // namespace

std::shared_ptr<CaptureLibrary> pcap_library() {
  return std::make_shared<Libpcap>();
}

void log_to_stderr(const std::string& line) {
  // Text and newline go out in one call, so lines from several threads do not mix.
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// ---- Capture -------------------------------------------------------------------

std::vector<Interface> usable_interfaces(const std::vector<Interface>& all) {
  std::vector<Interface> out;
  for (const Interface& itf : all) {
    if (itf.has_address && itf.name.find("lo") == std::string::npos) {
      out.push_back(itf);
    }
  }
  return out;
}

Status run_capture_on_device(const std::string& interface, const SightingSender& sender,
                             CaptureLibrary& library) {
  auto opened = library.open(interface);
  if (!opened) {
    return Error{opened.error()};
  }
  // Refers into opened, which must therefore live as long as the loop.
  CaptureHandle& handle = **opened;
  for (;;) {
    std::span<const std::uint8_t> frame;
    switch (handle.next(frame)) {
      case 1:
        // Frames that give no announcement, such as those without a management IPv4 address, are
        // passed over.
        if (auto announce = parse_lldp_frame(frame)) {
          (void)sender.send(std::move(*announce));  // reader gone: keep capturing
        }
        break;
      // A timeout only means that the line was quiet, so reading goes on.
      case 0:
        break;
      case -2:
        return Error{"no more packets"};
      default:
        return Error{handle.error()};
    }
  }
}

namespace {

void capture_on_this_thread(const std::string& interface, const SightingSender& sender,
                            CaptureLibrary& library, const Log& log) {
  if (Status status = run_capture_on_device(interface, sender, library); !status) {
    log(std::string(messages::kCaptureStopped) + status.error());
  }
}

}  // namespace

// Returns at once when there is nothing to capture on, otherwise once capture has ended or a
// thread could not be started. Its own sender counts as a writer until then, so the queue cannot
// end while threads are still being started.
void capture_loop(SightingSender sender, std::shared_ptr<CaptureLibrary> library, const Log& log) {
  auto listed = library->list_interfaces();
  if (!listed) {
    log(std::string(messages::kUnableToList) + listed.error());
    return;
  }
  const std::vector<Interface> usable = usable_interfaces(*listed);
  if (usable.size() == 1) {
    capture_on_this_thread(usable.front().name, sender, *library, log);
    return;
  }
  if (usable.empty()) {
    // The library's default interface: the first one it lists, unfiltered.
    if (listed->empty()) {
      log(std::string(messages::kNoInterface));
      return;
    }
    capture_on_this_thread(listed->front().name, sender, *library, log);
    return;
  }
  std::vector<std::thread> threads;
  for (const Interface& itf : usable) {
    try {
      // Each thread has its own name, sender and share of the library, because a detached one can
      // outlive this call and its local variables.
      threads.emplace_back([name = itf.name, own = sender, library] {
        (void)run_capture_on_device(name, own, *library);  // an error ends this thread quietly
      });
    } catch (const std::system_error& e) {
      log(std::string(messages::kSpawnFailed) + e.what());
      // Destroying a std::thread that is neither joined nor detached ends the program. The
      // interfaces not yet reached stay without capture.
      for (std::thread& t : threads) {
        t.detach();  // the threads already running go on
      }
      return;
    }
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

std::optional<SightingReceiver> start_capture() {
  return start_capture(pcap_library(), log_to_stderr);
}

// Sightings that arrive before the caller begins to receive wait in the queue.
std::optional<SightingReceiver> start_capture(std::shared_ptr<CaptureLibrary> library, Log log) {
  SightingQueue queue = new_sighting_queue();
  try {
    // The closure keeps log alive for as long as capture_loop refers to it.
    std::thread([sender = std::move(queue.sender), library = std::move(library),
                 log = std::move(log)]() mutable {
      // Linux allows 15 characters in a thread name; this one has 12.
      pthread_setname_np(pthread_self(), kThreadName);
      capture_loop(std::move(sender), std::move(library), log);
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return std::move(queue.receiver);
}

}  // namespace tolvo::lldp::capture
