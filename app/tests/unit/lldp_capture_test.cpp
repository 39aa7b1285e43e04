/*
 * Tests LLDP capture against a scripted packet library, so no real interface or privilege is
 * needed. A test gives FakeLibrary the interface lists and, per interface name, the steps its
 * handles play; the capture code lists, opens and reads through it, and the sightings come out of
 * a queue that drain() reads. FakeLibrary also notes which thread listed, opened and read, and
 * counts open handles under one mutex, because capture may run on a thread other than the test's.
 * Further tests check the status texts, the shell command that grants the permission, and the
 * record stream when it arrives in arbitrary pieces.
 */
#include "capture_helper/follow.hpp"
#include "capture_helper/library.hpp"
#include "capture_helper/record.hpp"
#include "capture_helper/status.hpp"
#include "discovery/lldp/capture.hpp"
#include "discovery/lldp/sighting_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace tolvo::lldp::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// An LLDP frame from 10.0.0.N: header, then one management address TLV.
Bytes lldp_frame(std::uint8_t last_octet) {
  // The first two bytes of a TLV pack a 7-bit type and a 9-bit length: 0x1006 is type 8 with
  // length 6. Those 6 bytes are 0x05, 0x01 and the four octets, and 0x05 in turn counts the
  // subtype byte plus the octets. Changing the address to another size means changing both
  // lengths.
  return {
      0x01, 0x80, 0xc2, 0x00,       0x00, 0x0e,  // destination
      0x00, 0x1a, 0x2b, 0x3c,       0x4d, 0x5e,  // source
      0x88, 0xcc,                                // EtherType LLDP
      0x10, 0x06, 0x05, 0x01,                    // management address, length 6, IPv4
      10,   0,    0,    last_octet,              // the address
      0x00, 0x00,                                // end of LLDPDU
  };
}

// What one capture handle returns from next(), step by step.
struct Step {
  // 1 delivers the frame, 0 brings none and reading goes on, -1 is a read error whose text travels
  // in frame, and -2 ends the capture with "no more packets".
  int rc;
  Bytes frame;
};

// The buffer is zeroed first, so a failed lookup gives an empty name. Linux limits a thread name
// to 15 characters plus the terminator, so 32 bytes hold it whole.
std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Plays one script from its first step to its end, then fails on every further read. The closed
// callback runs in the destructor without a check, so it must be set; the reading callback is
// optional.
class FakeHandle final : public CaptureHandle {
 public:
  FakeHandle(std::vector<Step> steps, std::function<void()> closed,
             std::function<void()> reading = {})
      : steps_(std::move(steps)), closed_(std::move(closed)), reading_(std::move(reading)) {}
  // A copy would run closed_ a second time on destruction, and the library's count of open handles
  // would drop below the true number.
  FakeHandle(const FakeHandle&) = delete;
  FakeHandle& operator=(const FakeHandle&) = delete;
  ~FakeHandle() override { closed_(); }
  int next(std::span<const std::uint8_t>& frame) override {
    // at_ is still 0 on the first call, so the reading thread is reported once per handle. With an
    // empty script at_ stays 0 and every call reports.
    if (at_ == 0 && reading_) {
      reading_();
    }
    if (at_ == steps_.size()) {
      return -1;  // "script ended", unless the last step set another text
    }
    const Step& step = steps_[at_++];
    // The span points into steps_, which does not change after construction, so the bytes stay
    // readable until the handle is destroyed.
    frame = step.frame;
    // An error step without text keeps the earlier one. The span still covers the text bytes here,
    // so a caller has to look at the return code before it treats them as a frame.
    if (step.rc == -1 && !step.frame.empty()) {
      error_.assign(step.frame.begin(), step.frame.end());
    }
    return step.rc;
  }
  [[nodiscard]] std::string error() const override { return error_; }

 private:
  std::vector<Step> steps_;
  std::size_t at_ = 0;
  std::string error_ = "script ended";
  std::function<void()> closed_;
  std::function<void()> reading_;
};

// A read error with the library's text.
Step read_error(std::string_view text) {
  // The text rides in the frame bytes and FakeHandle::next() moves it into error(). An empty text
  // would therefore show up as "script ended".
  return {-1, Bytes(text.begin(), text.end())};
}

// One call of open(), recorded whether or not it succeeded.
struct OpenCall {
  std::string name;
  std::thread::id thread;
  std::string thread_name;
};

// Hands out scripted handles and records who called what. The handles call back into this object
// through a plain pointer, so it has to outlive them. Fill listings and scripts before capture
// starts: they are read under the mutex, but a test writes them without it.
class FakeLibrary final : public CaptureLibrary {
 public:
  // One listing per pass; the last one stays.
  std::vector<Result<std::vector<Interface>>> listings = {std::vector<Interface>{}};
  // Every open of a name gets the same script.
  std::map<std::string, Result<std::vector<Step>>> scripts;

  Result<std::vector<Interface>> list_interfaces() override {
    std::lock_guard lock(mutex_);
    list_thread_ = std::this_thread::get_id();
    list_thread_name_ = current_thread_name();
    // With three listings the calls get entries 0, 1, 2, 2, 2 and so on. listings must not be
    // empty: size() - 1 would wrap around and the index would run past the end.
    return listings[std::min(lists_++, listings.size() - 1)];
  }

  Result<std::unique_ptr<CaptureHandle>> open(const std::string& name) override {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so refused and unknown interfaces count as opened too; the cases
    // below expect that.
    opens_.push_back({name, std::this_thread::get_id(), current_thread_name()});
    auto it = scripts.find(name);
    if (it == scripts.end()) {
      return Error{"no such device"};
    }
    if (!it->second) {
      return Error{it->second.error()};
    }
    // Raised under the same lock that wait_all_closed() takes, so a waiter can't see zero between
    // this open and its handle. The script is copied into the handle, which makes each open play
    // it from the start.
    ++open_handles_;
    return std::unique_ptr<CaptureHandle>(std::make_unique<FakeHandle>(
        *it->second,
        [this] {
          // Runs in the handle's destructor and takes the library's mutex, so a handle must not be
          // destroyed by code that already holds that mutex.
          std::lock_guard closing(mutex_);
          --open_handles_;
          cv_.notify_all();
        },
        [this] {
          std::lock_guard reading(mutex_);
          read_threads_.push_back(std::this_thread::get_id());
        }));
  }

  // Waits until every handle opened so far is closed again.
  bool wait_all_closed() {
    std::unique_lock lock(mutex_);
    // True at once when nothing is open, which covers a pass that opened no interface. A handle
    // that stays open gives false after 5 s instead of a hang.
    return cv_.wait_for(lock, 5s, [&] { return open_handles_ == 0; });
  }

  std::vector<OpenCall> opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  std::vector<std::thread::id> read_threads() {
    std::lock_guard lock(mutex_);
    return read_threads_;
  }
  std::thread::id list_thread() {
    std::lock_guard lock(mutex_);
    return list_thread_;
  }
  std::string list_thread_name() {
    std::lock_guard lock(mutex_);
    return list_thread_name_;
  }

 private:
  // Guards the fields below. The getters return copies so that a test can inspect them while
  // capture goes on.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<OpenCall> opens_;
  std::vector<std::thread::id> read_threads_;
  std::size_t lists_ = 0;
  int open_handles_ = 0;
  // Holds the thread of the latest listing. Before the first one it is the default id, which
  // matches no running thread.
  std::thread::id list_thread_;
  std::string list_thread_name_;
};

// The lines live as long as the last sink: a capture thread may still write
// one after the test is done with it.
class RecordingLog {
 public:
  Log sink() {
    return [state = state_](const std::string& line) {
      std::lock_guard lock(state->mutex);
      state->lines.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Drained {
  std::vector<std::string> addresses;
  // Tells the two ways drain() can end apart: true when the queue closed, false when the wanted
  // count was reached first.
  bool closed = false;
};

// Reads the queue until it closes or `count` sightings arrived, within a bound.
Drained drain(SightingReceiver& receiver, std::size_t count = SIZE_MAX) {
  // The coroutine refers to the lambda's captures, not to copies of them. That works because the
  // lambda object is a temporary of this whole expression and lives until run_async has returned
  // the result.
  return test::run_async(
      [&]() -> boost::asio::awaitable<Drained> {
        Drained out;
        while (out.addresses.size() < count) {
          auto sighting = co_await receiver.async_receive(boost::asio::use_awaitable);
          // An empty result means that the queue has ended, and what arrived before it is still
          // returned.
          if (!sighting) {
            out.closed = true;
            break;
          }
          out.addresses.push_back(sighting->management_address);
        }
        co_return out;
      }(),
      5s);
}

// The combination of flags that usable_interfaces() keeps, as the next test shows for eth0.
Interface up(std::string name) {
  return {std::move(name), true, false, true};
}

// Each interface left out fails on a flag: lo and mylink have the loopback flag set, while any,
// veth-x and enp3s0 have one of the other two unset. The order of the input is kept.
TEST(UsableInterfaces, SkipsLoopbackByItsFlagAndInterfacesDownOrWithoutAddress) {
  const std::vector<Interface> all = {
      {"lo", true, true, true},         {"wlo1", true, false, true},
      {"any", false, false, true},      {"eth0", true, false, true},
      {"enp3s0", true, false, false},   {"veth-x", false, false, true},
      {"lo-bridge", true, false, true}, {"mylink", true, true, true},
  };
  std::vector<std::string> kept;
  for (const Interface& itf : usable_interfaces(all)) {
    kept.push_back(itf.name);
  }
  // The name says nothing: wlo1 (a laptop's Wi-Fi) and lo-bridge stay, a
  // loopback named mylink goes.
  EXPECT_THAT(kept, ElementsAre("wlo1", "eth0", "lo-bridge"));
}

// Each handle reports its thread on its first read, so two interfaces give two or more entries to
// compare with the listing thread. The eth0 script also has a step without a frame and a one-byte
// frame; neither may add a sighting.
TEST(StartCapture, ListsAndReadsEveryInterfaceOnTheNamedThread) {
  auto library = std::make_shared<FakeLibrary>();
  library->listings = {std::vector<Interface>{{"lo", true, true, true}, up("eth0"), up("eth1")}};
  library->scripts.emplace("eth0", std::vector<Step>{{1, lldp_frame(1)}, {0, {}}, {1, {0x00}}});
  library->scripts.emplace("eth1", std::vector<Step>{{1, lldp_frame(2)}});
  RecordingLog log;

  auto receiver = start_capture(library, log.sink(), FollowOptions(Schedule{}.capture_relist));
  ASSERT_TRUE(receiver);
  Drained drained = drain(*receiver, 2);

  // Sorted because the order in which the two interfaces are heard is not part of what is tested.
  std::sort(drained.addresses.begin(), drained.addresses.end());
  EXPECT_THAT(drained.addresses, ElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_EQ(library->list_thread_name(), "lldp-capture");
  const auto opens = library->opens();
  // Only a lower bound, because an interface whose script has ended may have been opened again by
  // now.
  ASSERT_GE(opens.size(), 2u);
  EXPECT_EQ(opens[0].name, "eth0");
  EXPECT_EQ(opens[1].name, "eth1");
  EXPECT_EQ(opens[0].thread, library->list_thread()) << "opened where the list is read";
  // One thread however many interfaces there are.
  const auto readers = library->read_threads();
  ASSERT_GE(readers.size(), 2u);
  for (const auto& reader : readers) {
    EXPECT_EQ(reader, library->list_thread());
  }

  // Dropping the reader ends the following; every writer then lets go.
  receiver.reset();
  // The test's own pointer is the one left at a count of 1, so reaching it shows that the capture
  // side has released the library.
  EXPECT_TRUE(test::wait_for([&] { return library.use_count() == 1; }, 10s))
      << "the capture thread still runs after its reader is gone";
}

TEST(StartCapture, AnInterfaceThatEndsIsOpenedAgainAndHeardAgain) {
  auto library = std::make_shared<FakeLibrary>();
  library->listings = {std::vector<Interface>{up("eth0")}};
  library->scripts.emplace(
      "eth0", std::vector<Step>{{1, lldp_frame(9)}, read_error("The interface disappeared")});
  RecordingLog log;

  auto receiver = start_capture(library, log.sink(), FollowOptions(Schedule{}.capture_relist));
  ASSERT_TRUE(receiver);
  const Drained drained = drain(*receiver, 2);
  receiver.reset();

  EXPECT_THAT(drained.addresses, ElementsAre("10.0.0.9", "10.0.0.9"));
  // More relists may have happened before the receiver was dropped, so the number of opens has no
  // fixed value.
  EXPECT_GE(library->opens().size(), 2u);
  EXPECT_TRUE(test::wait_for([&] { return library.use_count() == 1; }, 10s))
      << "the capture thread still runs after its reader is gone";
}

// A run of passes over the interface list: what was opened, heard and said.
struct FollowCase {
  // Also becomes the name of the generated test, so it has to differ from case to case.
  const char* what;
  std::vector<Result<std::vector<Interface>>> listings;  // one per pass
  std::map<std::string, Result<std::vector<Step>>> scripts;
  // In call order, with failed opens included.
  std::vector<std::string> opened;
  std::vector<std::string> heard;
  std::vector<std::string> lines;
  std::vector<CaptureStatus::Kind> states;
};

// GoogleTest finds this by name lookup and prints the case through it; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const FollowCase& c, std::ostream* os) {
  *os << c.what;
}

class FollowInterfaces : public ::testing::TestWithParam<FollowCase> {};

// Runs capture_loop for exactly as many passes as the case has listings and compares opens,
// addresses, log lines and states with the expected ones, order included.
TEST_P(FollowInterfaces, OpensWhatIsListedAndSaysOneLineWhenLldpIsOff) {
  const FollowCase& c = GetParam();
  auto library = std::make_shared<FakeLibrary>();
  library->listings = c.listings;
  library->scripts = c.scripts;
  RecordingLog log;
  std::vector<CaptureStatus::Kind> states;
  SightingQueue queue = new_sighting_queue();

  FollowOptions options(1ms);
  // One pass per listing, so FakeLibrary does not have to repeat its last entry.
  options.passes = c.listings.size();
  // Each pass begins once the captures of the one before have ended, so that
  // every pass sees the same thing on every machine.
  options.keep_going = [&] { return library->wait_all_closed(); };
  // The loop has the only sending end: the queue closes once it returns.
  capture_loop(
      std::move(queue.sender), library, log.sink(),
      [&](const CaptureStatus& status) { states.push_back(status.kind); }, options);
  // Draining after the loop works because the sightings wait in the queue. With no count given it
  // reads until the queue closes, so a sender kept alive somewhere would make this run into the 5
  // s bound.
  const Drained drained = drain(queue.receiver);

  std::vector<std::string> opened;
  for (const OpenCall& call : library->opens()) {
    opened.push_back(call.name);
  }
  EXPECT_EQ(opened, c.opened);
  EXPECT_EQ(drained.addresses, c.heard);
  EXPECT_EQ(log.lines(), c.lines);
  EXPECT_EQ(states, c.states);
}

using Kind = CaptureStatus::Kind;
// The text of a refused activation. Prefixed with the interface name it must be reported as
// not_permitted, where a plain read error gives stopped.
const std::string kRefused =
    "You don't have permission to perform this capture on that device (socket: Operation not "
    "permitted)";

// The cases show when a line is due. Two passes with eth0 and wlo1 both refused make four opens
// but one line, since nothing changed. If eth0 fails while eth1 captures, eth0's error is not
// logged at all. For the interface that is removed and created again, pass 1 captures and stops,
// pass 2 finds an empty list and adds neither line nor state, and pass 3 captures and stops again,
// which makes four states. An empty list on the first pass does give a line.
INSTANTIATE_TEST_SUITE_P(
    Passes, FollowInterfaces,
    ::testing::Values(
        FollowCase{"the list fails",
                   {Error{"socket: Address family not supported by protocol"}},
                   {},
                   {},
                   {},
                   {"LLDP: unable to list interfaces: socket: Address family not supported by "
                    "protocol"},
                   {Kind::list_failed}},
        FollowCase{"no interface at all",
                   {std::vector<Interface>{}},
                   {},
                   {},
                   {},
                   {"LLDP: no suitable network interface (capture disabled)"},
                   {Kind::no_interface}},
        FollowCase{"loopback, down and address-less interfaces are not opened",
                   {std::vector<Interface>{{"lo", true, true, true},
                                           {"any", false, false, true},
                                           {"eth1", true, false, false}}},
                   {{"lo", std::vector<Step>{}}, {"any", std::vector<Step>{}}},
                   {},
                   {},
                   {"LLDP: no suitable network interface (capture disabled)"},
                   {Kind::no_interface}},
        FollowCase{"an interface named wlo1 is captured",
                   {std::vector<Interface>{{"lo", true, true, true}, up("wlo1")}},
                   {{"wlo1",
                     std::vector<Step>{{1, lldp_frame(1)}, read_error("The interface went down")}}},
                   {"wlo1"},
                   {"10.0.0.1"},
                   {"LLDP: capture stopped: The interface went down"},
                   {Kind::capturing, Kind::stopped}},
        FollowCase{"activation refused",
                   {std::vector<Interface>{up("eth0")}},
                   {{"eth0", Error{"eth0: " + kRefused}}},
                   {"eth0"},
                   {},
                   {"LLDP: capture stopped: eth0: " + kRefused},
                   {Kind::not_permitted}},
        FollowCase{"every one of several interfaces refused gives one line",
                   {std::vector<Interface>{up("eth0"), up("wlo1")},
                    std::vector<Interface>{up("eth0"), up("wlo1")}},
                   {{"eth0", Error{"eth0: " + kRefused}}, {"wlo1", Error{"wlo1: " + kRefused}}},
                   {"eth0", "wlo1", "eth0", "wlo1"},
                   {},
                   {"LLDP: capture stopped: eth0: " + kRefused},
                   {Kind::not_permitted}},
        FollowCase{"one of several failing is quiet while another captures",
                   {std::vector<Interface>{up("eth0"), up("eth1")}},
                   {{"eth0", Error{"eth0: No such device exists"}},
                    {"eth1", std::vector<Step>{{1, lldp_frame(2)}}}},
                   {"eth0", "eth1"},
                   {"10.0.0.2"},
                   {"LLDP: capture stopped: script ended"},
                   {Kind::capturing, Kind::stopped}},
        FollowCase{"an interface removed and created again is heard again",
                   {std::vector<Interface>{up("eth0")}, std::vector<Interface>{},
                    std::vector<Interface>{up("eth0")}},
                   {{"eth0", std::vector<Step>{{1, lldp_frame(3)},
                                               read_error("The interface disappeared")}}},
                   {"eth0", "eth0"},
                   {"10.0.0.3", "10.0.0.3"},
                   {"LLDP: capture stopped: The interface disappeared",
                    "LLDP: capture stopped: The interface disappeared"},
                   {Kind::capturing, Kind::stopped, Kind::capturing, Kind::stopped}},
        FollowCase{"an interface without an address at first is captured once it has one",
                   {std::vector<Interface>{{"eth0", false, false, true}},
                    std::vector<Interface>{up("eth0")}},
                   {{"eth0", std::vector<Step>{{1, lldp_frame(4)}}}},
                   {"eth0"},
                   {"10.0.0.4"},
                   {"LLDP: no suitable network interface (capture disabled)",
                    "LLDP: capture stopped: script ended"},
                   {Kind::no_interface, Kind::capturing, Kind::stopped}},
        FollowCase{"a list that fails once is read again",
                   {Error{"getifaddrs: Too many open files"}, std::vector<Interface>{up("eth0")}},
                   {{"eth0", std::vector<Step>{{1, lldp_frame(5)}, {-2, {}}}}},
                   {"eth0"},
                   {"10.0.0.5"},
                   {"LLDP: unable to list interfaces: getifaddrs: Too many open files",
                    "LLDP: capture stopped: no more packets"},
                   {Kind::list_failed, Kind::capturing, Kind::stopped}}),
    test::NamedBy<&FollowCase::what>());

// One status with its two texts: the line for standard error and the shorter reason for the page.
struct LineCase {
  CaptureStatus status;
  std::string line;
  std::string reason;
};

// Capturing gives two empty texts, since there is nothing to explain. The grant command is shown
// for not_permitted alone: the stopped case carries one too and leaves it out. When a group is set
// as the fourth field, both texts speak of joining the group and logging in again rather than of
// granting a permission.
TEST(CaptureStatusText, OneLineForStandardErrorAndTheReasonForThePage) {
  const std::string grant = "sudo setcap cap_net_raw+ep /usr/libexec/x/helper";
  const std::vector<LineCase> cases = {
      {{Kind::capturing, "", grant}, "", ""},
      {{Kind::list_failed, "boom", ""},
       "LLDP: unable to list interfaces: boom",
       "no interface can be captured"},
      {{Kind::no_interface, "", ""},
       "LLDP: no suitable network interface (capture disabled)",
       "no interface can be captured"},
      {{Kind::stopped, "The interface disappeared", grant},
       "LLDP: capture stopped: The interface disappeared",
       "no interface can be captured"},
      {{Kind::not_permitted, "eth0: denied", grant},
       "LLDP: capture stopped: eth0: denied; grant the permission with: " + grant,
       "capture not permitted (grant it with: " + grant + ")"},
      {{Kind::not_permitted, "eth0: denied", ""},
       "LLDP: capture stopped: eth0: denied",
       "capture not permitted"},
      {{Kind::not_permitted, "cannot start the capture helper /h: Permission denied",
        "sudo adduser $USER corvanel-tolvo", "corvanel-tolvo"},
       "LLDP: capture stopped: cannot start the capture helper /h: Permission denied; only members "
       "of the group corvanel-tolvo may capture; join it with: sudo adduser $USER corvanel-tolvo, "
       "then log in again",
       "capture not permitted: only for the group corvanel-tolvo (join it with: sudo adduser $USER "
       "corvanel-tolvo, then log in again)"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(status_line(c.status), c.line) << c.status.detail;
    EXPECT_EQ(off_reason(c.status), c.reason) << c.status.detail;
  }
}

// A path of plain characters stays unquoted. One with a space or an apostrophe goes into single
// quotes, and each apostrophe inside becomes '\'' : close the quote, add an escaped apostrophe,
// open it again.
TEST(GrantCommand, NamesTheHelperQuotedForTheShell) {
  EXPECT_EQ(grant_command("/usr/libexec/corvanel-tolvo/corvanel-tolvo-capture"),
            "sudo setcap cap_net_raw+ep /usr/libexec/corvanel-tolvo/corvanel-tolvo-capture");
  EXPECT_EQ(grant_command("/home/me/my build/it's/helper"),
            "sudo setcap cap_net_raw+ep '/home/me/my build/it'\\''s/helper'");
}

// Joins a frame record, one of an unknown type and a status record, then feeds the stream in
// pieces of 1, 2 and 5 bytes and as a whole. Each time two records must come out, because the
// reader passes over the unknown one.
TEST(Records, ArriveWholeAndInOrderWhateverPiecesTheyComeIn) {
  const Bytes frame = lldp_frame(7);
  Bytes stream = frame_record(frame);
  // The type byte is followed by a two-byte length, high byte first: 0x0002 covers 0xaa and 0xbb.
  // The length is what lets a reader step over a type it can't interpret.
  const Bytes unknown = {'X', 0x00, 0x02, 0xaa, 0xbb};  // a type this reader does not know
  stream.insert(stream.end(), unknown.begin(), unknown.end());
  const Bytes status = status_record({Kind::not_permitted, "eth0: denied", "not sent"});
  stream.insert(stream.end(), status.begin(), status.end());

  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, stream.size()}) {
    RecordReader reader;
    std::vector<RecordReader::Record> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // The last piece may be shorter than the others, so its size is capped at what remains.
      reader.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
      // One piece can complete several records, the whole stream above all, so next() is called
      // until it has nothing more.
      while (auto record = reader.next()) {
        got.push_back(std::move(*record));
      }
    }
    ASSERT_EQ(got.size(), 2u) << "pieces of " << piece;
    EXPECT_EQ(got[0].type, RecordType::frame);
    EXPECT_EQ(got[0].payload, frame);
    EXPECT_EQ(got[1].type, RecordType::status);
    const auto parsed = parse_status(got[1].payload);
    ASSERT_TRUE(parsed);
    // The third field was "not sent" when written and comes back empty: the record carries the
    // kind and the detail, not the grant command.
    EXPECT_EQ(*parsed, (CaptureStatus{Kind::not_permitted, "eth0: denied", ""}));
  }
}

// The 100 extra bytes are dropped when the record is written. If they stayed in the stream, the
// reader would take them for the start of another record, so the second next() must be empty.
TEST(Records, AnOversizedFrameIsCutAndABadStatusIsRefused) {
  const Bytes huge(kMaxRecordPayload + 100, 0x5a);
  RecordReader reader;
  reader.feed(frame_record(huge));
  const auto record = reader.next();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->payload.size(), kMaxRecordPayload);
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(parse_status(Bytes{}));
  EXPECT_FALSE(parse_status(Bytes{9, 'x'}));
}

// The receiver is destroyed before capture begins, so the sightings have nowhere to go. The handle
// says "script ended" only once all three steps have been read, so that error shows that neither
// the failed sends nor the step without a frame ended the loop.
TEST(RunCaptureOnDevice, KeepsCapturingWhenTheReaderIsGone) {
  FakeLibrary library;
  library.scripts.emplace("eth0",
                          std::vector<Step>{{1, lldp_frame(1)}, {0, {}}, {1, lldp_frame(2)}});
  SightingQueue queue = new_sighting_queue();
  { SightingReceiver gone = std::move(queue.receiver); }
  const Status status = run_capture_on_device("eth0", queue.sender, library);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "script ended") << "every step was consumed before the error";
}

}  // namespace
}  // namespace tolvo::lldp::capture
