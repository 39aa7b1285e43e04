/*
 * Captures LLDP frames through libpcap, with one reading thread per open interface, and packs
 * frames and states into byte records for a pipe. The thread that calls follow_interfaces lists
 * and opens interfaces pass after pass, starts the readers, joins those that ended and reports
 * changes of state. The readers call the frame callback directly and share with the listing thread
 * only a small mutex-guarded set of names and the last error. On the other side of the pipe,
 * RecordReader takes bytes through feed, next cuts out whole records, and parse_status turns a
 * status payload back into a state.
 */
#include "discovery/lldp_interfaces.hpp"

#include <pcap/pcap.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvo::lldp::capture {

// ---- libpcap -------------------------------------------------------------------

namespace {

// Sole owner of the pcap_t: copying is deleted because a second owner would call pcap_close on it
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
      // caplen counts the bytes actually captured, which may be fewer than the frame had on the
      // wire, so the span never runs past the data. For other return codes frame is left as it
      // was.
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
    // The names are copied into strings here because freeing the list below invalidates every dev
    // pointer. A machine without devices leaves all null and gives an empty list, not an error.
    std::vector<Interface> out;
    for (pcap_if_t* dev = all; dev != nullptr; dev = dev->next) {
      out.push_back({dev->name, dev->addresses != nullptr, (dev->flags & PCAP_IF_LOOPBACK) != 0,
                     (dev->flags & PCAP_IF_UP) != 0});
    }
    pcap_freealldevs(all);
    return out;
  }

  Result<std::unique_ptr<CaptureHandle>> open(const std::string& name) override {
    // c_str() would end at the NUL, so libpcap would silently be asked for a different, shorter
    // name.
    if (name.find('\0') != std::string::npos) {
      return Error{"interface name contains a NUL byte"};
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* raw = pcap_create(name.c_str(), errbuf);
    if (raw == nullptr) {
      return Error{errbuf};
    }
    auto handle = std::make_unique<PcapHandle>(raw);  // closes raw on every path
    // These settings must come between pcap_create and pcap_activate, since libpcap refuses them
    // on an active handle. Immediate mode delivers a frame as it arrives instead of holding it
    // until the buffer fills or the time-out passes.
    pcap_set_promisc(raw, 0);
    pcap_set_timeout(raw, kReadTimeoutMs);
    pcap_set_immediate_mode(raw, 1);
    // Warnings count as failure too: capture must be exactly as configured.
    if (const int rc = pcap_activate(raw); rc != 0) {
      return Error{status_text(raw, rc)};
    }
    bpf_program program{};
    // pcap_compile needs a terminated string, which a string_view does not promise.
    const std::string filter(kCaptureFilter);
    if (pcap_compile(raw, &program, filter.c_str(), 1, 0) != 0) {
      return Error{pcap_geterr(raw)};
    }
    const int set = pcap_setfilter(raw, &program);
    // Freed before the result is tested, so success and failure both release the compiled program.
    // The error text below is still readable because handle keeps raw open.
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

std::vector<Interface> usable_interfaces(const std::vector<Interface>& all) {
  std::vector<Interface> out;
  for (const Interface& itf : all) {
    if (itf.has_address && !itf.loopback && itf.up) {
      out.push_back(itf);
    }
  }
  return out;
}

bool is_permission_error(std::string_view text) {
  // libpcap's texts for a refused activation: "You don't have permission to
  // capture on that device", "... (socket: Operation not permitted)".
  return text.find("permission") != std::string_view::npos ||
         text.find("not permitted") != std::string_view::npos;
}

// ---- What the capture reports --------------------------------------------------

std::string status_line(const CaptureStatus& status) {
  using Kind = CaptureStatus::Kind;
  switch (status.kind) {
    case Kind::capturing:
      return {};
    case Kind::list_failed:
      return std::string(messages::kUnableToList) + status.detail;
    case Kind::no_interface:
      return std::string(messages::kNoInterface);
    case Kind::stopped:
      return std::string(messages::kCaptureStopped) + status.detail;
    case Kind::not_permitted:
      // The grant hint appears only if the caller filled grant_command; nothing in this function
      // or the status records supplies it.
      return std::string(messages::kCaptureStopped) + status.detail +
             (status.grant_command.empty()
                  ? ""
                  : "; grant the permission with: " + status.grant_command);
  }
  return {};
}

std::string off_reason(const CaptureStatus& status) {
  using Kind = CaptureStatus::Kind;
  switch (status.kind) {
    case Kind::capturing:
      return {};
    case Kind::not_permitted:
      return std::string(messages::kNotPermittedReason) +
             (status.grant_command.empty() ? "" : " (grant it with: " + status.grant_command + ")");
    case Kind::list_failed:
    case Kind::no_interface:
    case Kind::stopped:
      return std::string(messages::kNoInterfaceReason);
  }
  return {};
}

// ---- Following the interfaces --------------------------------------------------

Status capture_frames(CaptureHandle& handle, const FrameFn& frame) {
  // Only an error or the end of packets leaves this loop. A read time-out just reads again, and no
  // stop flag is looked at, so whoever joins a reading thread waits until its handle fails or
  // ends.
  for (;;) {
    std::span<const std::uint8_t> data;
    switch (handle.next(data)) {
      case 1:
        frame(data);
        break;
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

// What the reading threads share with the thread that lists.
struct Following {
  std::mutex mutex;
  // Names with a running capture. The listing thread inserts a name when it starts a reader and
  // the reader erases it on ending, which is what lets a later pass open the interface again.
  std::set<std::string> active;
  std::string last_end_error;
};

// One reading thread; done is set under the mutex as its last step.
struct Reader {
  std::thread thread;
  bool done = false;
};

}  // namespace

void follow_interfaces(const FrameFn& frame, const StatusFn& status,
                       const std::shared_ptr<CaptureLibrary>& library,
                       const FollowOptions& options) {
  using Kind = CaptureStatus::Kind;
  // The reading threads hold references to shared and to their own list element, so both must
  // outlive them; that is why all readers are joined before returning. A std::list keeps element
  // addresses stable while others are added or erased.
  Following shared;
  std::list<Reader> readers;
  std::optional<CaptureStatus> reported;
  auto report = [&](const CaptureStatus& now) {
    // Only the kind is compared: a second stopped state with a different error text is not
    // reported.
    if (!reported || reported->kind != now.kind) {
      reported = now;
      if (status) {
        status(now);
      }
    }
  };

  for (std::size_t pass = 0; options.passes == 0 || pass < options.passes; ++pass) {
    if (options.keep_going && !options.keep_going()) {
      break;
    }
    CaptureStatus now;
    auto listed = library->list_interfaces();
    if (!listed) {
      now = {Kind::list_failed, listed.error(), {}};
    } else {
      std::optional<CaptureStatus> open_failure;
      bool opened_now = false;  // even if its capture has ended already
      const std::vector<Interface> usable = usable_interfaces(*listed);
      for (const Interface& itf : usable) {
        {
          // The lock covers just this lookup and is released before open, so a slow open does not
          // hold up readers that are ending.
          std::lock_guard lock(shared.mutex);
          if (shared.active.contains(itf.name)) {
            continue;
          }
        }
        auto opened = library->open(itf.name);
        if (!opened) {
          // The first refusal of permission wins over other failures.
          const bool refused = is_permission_error(opened.error());
          // For example, if the first interface fails with some other error and the second is
          // refused permission, the refusal replaces it; a later ordinary failure or second
          // refusal then changes nothing.
          if (!open_failure || (refused && open_failure->kind != Kind::not_permitted)) {
            open_failure = {refused ? Kind::not_permitted : Kind::stopped, opened.error(), {}};
          }
          continue;
        }
        // Held until the thread is started and stored. A capture that fails at once must wait for
        // this mutex, so it cannot erase its name before the insert or set done before
        // reader.thread is assigned.
        std::lock_guard lock(shared.mutex);
        shared.active.insert(itf.name);
        shared.last_end_error.clear();
        Reader& reader = readers.emplace_back();
        try {
          reader.thread =
              std::thread([&shared, &frame, &reader, name = itf.name,
                           handle = std::shared_ptr<CaptureHandle>(std::move(*opened))] {
                // Runs without the mutex, so frame may be called from several reading threads at
                // the same time and must cope with that.
                Status end = capture_frames(*handle, frame);
                std::lock_guard done(shared.mutex);
                shared.active.erase(name);
                shared.last_end_error = end.ok() ? std::string() : end.error();
                reader.done = true;
              });
          opened_now = true;
        } catch (const std::system_error& e) {
          // The element just added has no running thread, so it can be destroyed without a join;
          // the name goes too, so that the next pass tries again.
          readers.pop_back();
          shared.active.erase(itf.name);
          open_failure = {Kind::stopped, std::string(messages::kSpawnFailed) + e.what(), {}};
        }
      }
      std::lock_guard lock(shared.mutex);
      // A running capture outweighs any failure. If the sole interface opens but its capture ends
      // before this point, active is empty yet opened_now still gives capturing; should the next
      // pass no longer list it, last_end_error turns the state into stopped.
      if (!shared.active.empty() || opened_now) {
        now = {Kind::capturing, {}, {}};
      } else if (open_failure) {
        now = *open_failure;
      } else if (!shared.last_end_error.empty()) {
        now = {Kind::stopped, shared.last_end_error, {}};
      } else {
        now = {Kind::no_interface, {}, {}};
      }
    }
    report(now);

    // Threads that ended are joined; their interfaces are opened again by a
    // later pass that lists them.
    for (auto it = readers.begin(); it != readers.end();) {
      bool done = false;
      {
        std::lock_guard lock(shared.mutex);
        done = it->done;
      }
      if (done) {
        // Once done is set the thread has only to unlock and clean up, so this join is short and
        // does not stall the listing.
        it->thread.join();
        it = readers.erase(it);
      } else {
        ++it;
      }
    }
    // The last pass skips the sleep: with passes at 1, pass 0 already satisfies 0 + 1 == 1.
    if (options.passes != 0 && pass + 1 == options.passes) {
      break;
    }
    std::this_thread::sleep_for(options.relist_period);
  }

  // This blocks for as long as any handle keeps reading, even after keep_going has returned false.
  for (Reader& reader : readers) {
    reader.thread.join();
  }
  // Capture that was running has ended with the last pass behind it.
  if (reported && reported->kind == Kind::capturing) {
    std::lock_guard lock(shared.mutex);
    report({Kind::stopped, shared.last_end_error, {}});
  }
}

// ---- Records on the pipe from the capture helper -------------------------------

namespace {

std::vector<std::uint8_t> record(RecordType type, std::span<const std::uint8_t> payload) {
  // The length field has two bytes, so longer payloads are cut. A payload of 300 bytes is written
  // as the type, then 0x01 and 0x2c, then the 300 bytes.
  const std::size_t n = std::min(payload.size(), kMaxRecordPayload);
  std::vector<std::uint8_t> out;
  out.reserve(kRecordHeader + n);
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n & 0xff));
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace

std::vector<std::uint8_t> frame_record(std::span<const std::uint8_t> frame) {
  return record(RecordType::frame, frame);
}

std::vector<std::uint8_t> status_record(const CaptureStatus& status) {
  std::vector<std::uint8_t> payload;
  // The kind travels as its number, followed by the detail text without a terminator. The grant
  // command is not sent, so parse_status leaves it empty.
  payload.push_back(static_cast<std::uint8_t>(status.kind));
  payload.insert(payload.end(), status.detail.begin(), status.detail.end());
  return record(RecordType::status, payload);
}

void RecordReader::feed(std::span<const std::uint8_t> bytes) {
  // start_ marks how much next has consumed. The buffer is emptied when all of it is used, and
  // otherwise shifted only after more than 65535 consumed bytes, so unread bytes are not moved on
  // every call.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > kMaxRecordPayload) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<RecordReader::Record> RecordReader::next() {
  for (;;) {
    const std::size_t available = buffer_.size() - start_;
    if (available < kRecordHeader) {
      return std::nullopt;
    }
    const std::uint8_t* head = buffer_.data() + start_;
    const std::size_t length = (std::size_t{head[1]} << 8) | head[2];
    // An incomplete record consumes nothing and waits for more bytes. Length bytes 0x01 and 0x2c
    // give 256 + 44 = 300, so 303 bytes must be available.
    if (available < kRecordHeader + length) {
      return std::nullopt;
    }
    const auto type = static_cast<RecordType>(head[0]);
    std::vector<std::uint8_t> payload(head + kRecordHeader, head + kRecordHeader + length);
    // Advanced before the type is checked, so an unknown record is stepped over and the loop goes
    // on to the one behind it.
    start_ += kRecordHeader + length;
    if (type == RecordType::frame || type == RecordType::status) {
      return Record{type, std::move(payload)};
    }
  }
}

std::optional<CaptureStatus> parse_status(std::span<const std::uint8_t> payload) {
  // The kinds run from 0 to not_permitted without gaps, so one upper bound is enough; a kind added
  // after it would be rejected here until the bound moves.
  if (payload.empty() ||
      payload[0] > static_cast<std::uint8_t>(CaptureStatus::Kind::not_permitted)) {
    return std::nullopt;
  }
  CaptureStatus status;
  status.kind = static_cast<CaptureStatus::Kind>(payload[0]);
  status.detail.assign(payload.begin() + 1, payload.end());
  return status;
}

}  // namespace tolvo::lldp::capture
