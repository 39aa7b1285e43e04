// The whole program in a lab network: the real binary (built with the test-only
// automation control) in its own network namespace, simulated boards in
// others, its real window on a private Xvfb. The tests act on the page as a
// user would (clicks) and read what the window shows from its DOM.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lab.hpp"
#include "schedule.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"

namespace tolvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Every period of the program runs at this fraction: the 60 s pruning takes 12 s.
constexpr double kTimeScale = 0.2;

// Gone, or a zombie that has run all of its own cleanup.
bool process_ended(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) {
    return true;
  }
  const auto after_name = stat.rfind(')');
  return after_name == std::string::npos || after_name + 2 >= stat.size() ||
         stat[after_name + 2] == 'Z' || stat[after_name + 2] == 'X';
}

json board(const std::string& name, const std::string& ip, int n) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:00:0a:4d:02:%02x", static_cast<unsigned>(n & 0xff));
  return {{"name", name},        {"board_type", "Gorlen X2"},
          {"firmware", "2.5.0"}, {"ip", ip},
          {"mac", mac},          {"uptime", 3600},
          {"frame_rate", 0}};
}

json updatable(json b, const std::string& fault = "none") {
  b["firmware"] = "2.4.0";
  b["ota"] = {{"current_firmware_version", "2.4.0"}, {"available_firmware_version", "2.5.0"}};
  b["update"] = {{"steps", 5},         {"duration_ms", 2500},     {"finished_ms", 300},
                 {"offline_ms", 1500}, {"new_firmware", "2.5.0"}, {"fault", fault}};
  return b;
}

// One request to the program's control socket.
Result<json> control(const std::string& path, const json& request,
                     std::chrono::milliseconds bound = 10s) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return Error{"cannot connect to " + path};
  }
  timeval tv{static_cast<time_t>(bound.count() / 1000),
             static_cast<suseconds_t>((bound.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string line = request.dump() + "\n";
  // MSG_NOSIGNAL: a program that has just ended fails this request, not the test.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return Error{"short write"};
  }
  std::string answer;
  char buf[4096];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const json reply = json::parse(answer, nullptr, false);
  if (!reply.is_object() || !reply.value("ok", false)) {
    return Error{"control: " + (reply.is_object() ? reply.value("error", answer) : answer)};
  }
  return reply.value("value", json());
}

// What the window shows, read from the page.
constexpr const char* kReadPage = R"JS(
  const text = (n) => (n ? n.textContent.trim() : null);
  const rows = [...document.querySelectorAll('#board-table-body tr')].map((tr) => {
    const cell = (kind) => tr.querySelector(`.${kind}-cell`);
    const name = cell('name');
    const firmware = cell('firmware');
    const button = firmware.querySelector('button');
    return { key: tr.dataset.key, name: text(name.querySelector('.board-link')),
             clash: text(name.querySelector('.mac-clash')), type: text(cell('type')),
             firmware: text(firmware.querySelector('.firmware-version, .badge-awaiting')),
             button: button ? text(button) : null,
             progress: text(firmware.querySelector('.update-progress-label')),
             queued: text(firmware.querySelector('.update-queued-place')),
             outcome: text(firmware.querySelector('.update-outcome')),
             ip: text(cell('ip').querySelector('a')), data: text(cell('data')),
             uptime: text(cell('uptime')),
             markup: tr.querySelectorAll('img, script, iframe').length };
  });
  const modal = document.getElementById('update-modal');
  const rescanBtn = document.getElementById('rescan-btn');
  return { count: text(document.getElementById('board-count')),
           scanning: document.getElementById('board-count').classList.contains('scanning') ||
                     rescanBtn.disabled || rescanBtn.classList.contains('spinning') ||
                     rescanBtn.getAttribute('aria-busy') === 'true',
           empty: !document.getElementById('empty-state').hidden,
           tableShown: !document.getElementById('table-wrap').hidden,
           updateAll: document.getElementById('update-all-btn').hidden ? null
                      : text(document.getElementById('update-all-btn')),
           rescan: text(document.getElementById('rescan-btn')),
           modal: modal.hidden ? null : { title: text(document.getElementById('update-modal-title')),
                                          body: text(document.getElementById('update-modal-body')) },
           toast: document.getElementById('toast').hidden ? null : text(document.getElementById('toast')),
           rows };
)JS";

// The lab's name for the running scenario: its test name as a namespace may hold it.
std::string lab_tag() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string tag = info != nullptr ? info->name() : "e2e";
  for (char& c : tag) {
    c = std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '-';
  }
  return tag.substr(0, 24);
}

// Scenarios run side by side (ctest -j), each in a process of its own, and
// share nothing: the X server's socket is in this process's own socket
// directory, the control socket in a private directory, and the lab's
// namespaces are named after this process and the scenario
// (tolvo<pid>-<scenario>-<n>). The lab's bridge and its addresses
// (10.77.1.0/24) exist only inside those namespaces, so two labs with the same
// addresses never meet.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const LabCheck check = lab_available(); !check.ok) {
      GTEST_SKIP() << "end-to-end lab skipped: " << check.why;
    }
    for (const char* tool : {"avahi-daemon", "dbus-daemon", "python3", "unshare"}) {
      if (find_program(tool).empty()) {
        GTEST_SKIP() << "end-to-end lab skipped: " << tool << " is not installed";
      }
    }
    const XServer& x = shared_xvfb();
    if (x.display.empty()) {
      GTEST_SKIP() << "end-to-end lab skipped: no X server: " << x.why;
    }
    display_ = x.display;
    char dir_template[] = "/tmp/tolvo-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;  // mkdtemp makes it 0700: the control socket's private directory
    artefacts_ = fs::path(TOLVO_BINARY_DIR) / "e2e-artefacts";
    std::error_code made;  // another scenario may be making it at the same moment
    fs::create_directories(artefacts_, made);
    ASSERT_TRUE(fs::is_directory(artefacts_)) << artefacts_ << ": " << made.message();
  }

  void TearDown() override {
    stop_lab();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Starts the lab with these boards and the program in it; returns once the
  // page answers (or, for a control directory others may enter, once the lab is up).
  // command, when given, runs in the program's namespace in place of the program.
  void start(const json& boards, bool private_control = true,
             const std::vector<std::string>& command = {}) {
    if (!private_control) {
      ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    }
    const fs::path config = dir_ / "boards.json";
    std::ofstream(config) << json{{"presence_port", 2405}, {"boards", boards}}.dump(2);
    socket_ = (dir_ / "control.sock").string();
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("TOLVO_TEST_CONTROL", socket_.c_str(), 1);
    ::setenv("TOLVO_TEST_TIME_SCALE", std::to_string(time_scale_).c_str(), 1);
    std::vector<std::string> argv = {std::string(TOLVO_SOURCE_DIR) + "/scripts/lab",
                                     "--boards",
                                     config.string(),
                                     "--program",
                                     TOLVO_PROGRAM,
                                     "--board-sim",
                                     TOLVO_BOARD_SIM,
                                     "--tag",
                                     lab_tag()};
    if (!command.empty()) {
      argv.emplace_back("--");
      argv.insert(argv.end(), command.begin(), command.end());
    }
    auto lab = Process::start(argv);
    ::unsetenv("TOLVO_TEST_CONTROL");
    ::unsetenv("TOLVO_TEST_TIME_SCALE");
    ASSERT_TRUE(lab.ok()) << lab.error();
    lab_ = std::move(lab).value();
    ASSERT_TRUE(lab_->wait_for_line("lab: ready", 60s)) << "the lab did not come up: " << [&] {
      std::string out;
      for (const auto& line : lab_->lines()) {
        out += line + "\n";
      }
      return out;
    }();
    for (const auto& line : lab_->lines_starting("lab: ready")) {
      const auto sim = line.find("board-sim=");
      const auto ns = line.find(" boards-ns=");
      const auto dir = line.find(" dir=");
      sim_pid_ = std::stoi(line.substr(sim + 10, ns - sim - 10));
      boards_ns_ = line.substr(ns + 11, dir - ns - 11);
      lab_dir_ = line.substr(dir + 5);
    }
    if (!private_control) {
      return;
    }
    ASSERT_TRUE(wait_for([&] { return eval("return document.readyState").ok(); }, 30s))
        << "the program's page never answered on " << socket_;
  }

  void stop_lab() {
    if (lab_) {
      // The lab tears itself down on SIGTERM; give it the time that takes.
      lab_->signal(SIGTERM);
      (void)wait_for([&] { return !lab_->running(); }, 30s);
      lab_.reset();
    }
  }

  // Replaces the shared board namespace's boards (board-sim re-reads its file);
  // addresses that are new get onto the boards' interface first.
  void set_boards(const json& boards) {
    std::vector<std::string> add = {std::string(TOLVO_SOURCE_DIR) + "/scripts/lab-net", "addr",
                                    boards_ns_, "eth0"};
    for (const auto& b : boards) {
      add.push_back(b["ip"].get<std::string>() + "/24");
    }
    // Bounded far above its usual milliseconds: beside other labs being made
    // and removed, the kernel's network configuration takes turns.
    const auto added = run_command(add, 30s);
    ASSERT_TRUE(added.ok()) << "the boards' addresses: " << added.error();
    const fs::path file = fs::path(lab_dir_) / "boards.json";
    json config = json::parse(std::ifstream(file));
    config["boards"] = boards;
    std::ofstream(file) << config.dump(2);
    ASSERT_EQ(::kill(sim_pid_, SIGHUP), 0);
  }

  // Takes an address off the boards' interface: nothing answers there any more.
  void drop_address(const std::string& ip) {
    // Without promotion, taking the interface's first address would take every other with it.
    const auto promoted = run_command({"ip", "netns", "exec", boards_ns_, "sysctl", "-qw",
                                       "net.ipv4.conf.eth0.promote_secondaries=1"},
                                      30s);
    ASSERT_TRUE(promoted.ok()) << "promote_secondaries: " << promoted.error();
    const auto dropped =
        run_command({"ip", "-n", boards_ns_, "addr", "del", ip + "/24", "dev", "eth0"}, 30s);
    ASSERT_TRUE(dropped.ok()) << "dropping " << ip << ": " << dropped.error();
  }

  Result<json> eval(const std::string& body) {
    return control(socket_, {{"op", "eval"}, {"body", body}});
  }
  json page() {
    auto p = eval(kReadPage);
    return p.ok() ? p.value() : json{{"rows", json::array()}, {"error", p.error()}};
  }
  // Waits until what the window shows satisfies pred; the last view otherwise.
  bool wait_page(const std::function<bool(const json&)>& pred, std::chrono::milliseconds bound,
                 json* last = nullptr) {
    json seen;
    const bool ok = wait_for(
        [&] {
          seen = page();
          return pred(seen);
        },
        bound);
    if (last != nullptr) {
      *last = seen;
    }
    return ok;
  }
  static const json* row(const json& p, const std::string& name) {
    for (const auto& r : p["rows"]) {
      if (r["name"] == name) {
        return &r;
      }
    }
    return nullptr;
  }
  // Clicks the first element matching selector inside the row of the named board.
  void click_in_row(const std::string& name, const std::string& selector) {
    const auto done = eval(
        "for (const tr of document.querySelectorAll('#board-table-body tr')) {"
        "  if (tr.querySelector('.name-cell .board-link').textContent.trim() === " +
        json(name).dump() + ") { tr.querySelector(" + json(selector).dump() +
        ").click(); return true; } } return false;");
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_EQ(done.value(), true) << "no " << selector << " in the row of " << name;
  }
  // Clicks the control with this accessible name, scrolling the table until
  // its row is in the page (only the rows near the view are).
  void click_labelled(const std::string& label) {
    const auto done = eval(
        "const wrap = document.getElementById('table-wrap');"
        "const find = () => [...document.querySelectorAll('[aria-label]')].find("
        "  (e) => e.getAttribute('aria-label') === " +
        json(label).dump() +
        ");"
        "for (let top = 0; ; top += 200) {"
        "  const hit = find();"
        "  if (hit) { hit.click(); return true; }"
        "  if (top > wrap.scrollHeight) return false;"
        "  wrap.scrollTop = top;"
        "  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20)));"
        "}");
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_EQ(done.value(), true) << "nothing named \"" << label << "\" in the table";
  }
  void click(const std::string& selector) {
    const auto done =
        eval("document.querySelector(" + json(selector).dump() + ").click(); return true;");
    ASSERT_TRUE(done.ok()) << done.error();
  }
  // The footer's discovery-health line, or null while it is hidden.
  json footer_health() {
    auto line = eval(
        "const p = document.getElementById('discovery-health');"
        "return p.hidden ? null : p.textContent;");
    return line.ok() ? line.value() : json("error: " + line.error());
  }
  void screenshot(const std::string& name) {
    const auto shot =
        control(socket_, {{"op", "snapshot"}, {"path", (artefacts_ / (name + ".png")).string()}});
    EXPECT_TRUE(shot.ok()) << shot.error();
  }

  double time_scale_ = kTimeScale;
  std::string display_;
  fs::path dir_;
  fs::path artefacts_;
  std::string socket_;
  std::unique_ptr<Process> lab_;
  pid_t sim_pid_ = -1;
  std::string boards_ns_;
  std::string lab_dir_;
};

// Before any board answers the window says it is scanning, then that none was
// found; a board that comes up appears; when it goes away for good it is
// dropped a minute (scaled) after it was last seen, and the window goes back
// to looking for boards.
TEST_F(Program, EmptyNetworkThenABoardComesAndIsPruned) {
  start(json::array());
  json seen;
  EXPECT_TRUE(wait_page(
      [](const json& p) { return p["count"] == "No boards found" && p["empty"].get<bool>(); }, 10s,
      &seen))
      << seen.dump(1);

  set_boards(json::array({board("bench-1", "10.77.1.20", 1)}));
  ASSERT_TRUE(wait_page(
      [](const json& p) {
        const json* r = row(p, "bench-1");
        return r != nullptr && (*r)["uptime"] == "1 hour" && p["count"] == "1 Board found!";
      },
      30s, &seen))
      << seen.dump(1);

  set_boards(json::array());
  const auto gone_at = std::chrono::steady_clock::now();
  // The last board dropped: the window is back to looking for boards (and
  // says none was found once that scan's time is over).
  ASSERT_TRUE(wait_page(
      [](const json& p) {
        return p["rows"].empty() && !p["tableShown"].get<bool>() &&
               (p["count"] == "Scanning for boards…" || p["count"] == "No boards found");
      },
      40s, &seen))
      << seen.dump(1);
  // Not before the (scaled) minute since the last sighting has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - gone_at,
            std::chrono::milliseconds(static_cast<int>(60'000 * kTimeScale) -
                                      static_cast<int>(20'000 * kTimeScale)));
}

// Boards from all three sources appear with their own data; a board name that
// looks like markup is shown as text; Rescan keeps the rows; Copy IP really
// puts the address on the display's clipboard.
TEST_F(Program, EverySourceRescanAndCopy) {
  json mdns = board("lobby-mdns", "10.77.1.31", 2);
  mdns["presence"] = false;
  mdns["lab_mdns"] = true;
  mdns["frame_rate"] = 29.97;
  json lldp = board("switch-port-7", "10.77.1.32", 3);
  lldp["presence"] = false;
  lldp["lldp"] = {{"interval_ms", 1000}};
  start({board("presence-1", "10.77.1.30", 1),
         board("<img src=x onerror=alert(1)>", "10.77.1.33", 4), mdns, lldp});

  json seen;
  ASSERT_TRUE(wait_page(
      [](const json& p) {
        const json* markup = row(p, "<img src=x onerror=alert(1)>");
        const json* m = row(p, "lobby-mdns.local");
        return row(p, "presence-1") != nullptr && markup != nullptr && m != nullptr &&
               (*m)["data"] == "30 fps" && row(p, "switch-port-7") != nullptr &&
               p["count"] == "4 Boards found!";
      },
      45s, &seen))
      << seen.dump(1);
  for (const auto& r : seen["rows"]) {
    EXPECT_EQ(r["markup"], 0) << "a board's text became markup: " << r.dump();
    EXPECT_EQ(r["firmware"], "2.5.0") << r.dump();
  }
  EXPECT_EQ((*row(seen, "switch-port-7"))["ip"], "10.77.1.32");
  EXPECT_EQ((*row(seen, "lobby-mdns.local"))["ip"], "10.77.1.31");
  screenshot("sources");

  // Rescan: the button shows the scan, the rows stay the whole time.
  click("#rescan-btn");
  const auto during = page();
  EXPECT_EQ(during["rows"].size(), 4u) << during.dump(1);
  EXPECT_TRUE(wait_page([](const json& p) { return p["rescan"] == "Rescan"; }, 20s, &seen))
      << seen.dump(1);
  EXPECT_EQ(seen["rows"].size(), 4u) << seen.dump(1);

  // Copy IP.
  if (find_program("xclip").empty()) {
    GTEST_SKIP() << "clipboard check skipped: xclip is not installed";
  }
  click_in_row("presence-1", ".btn-copy");
  EXPECT_TRUE(wait_page([](const json& p) { return p["toast"] == "Copied!"; }, 5s, &seen))
      << seen.dump(1);
  std::string clip;
  EXPECT_TRUE(wait_for(
      [&] {
        auto out =
            run_command({"xclip", "-o", "-selection", "clipboard", "-display", display_}, 5s);
        clip = out.ok() ? out.value() : out.error();
        while (!clip.empty() && (clip.back() == '\n' || clip.back() == '\r')) {
          clip.pop_back();
        }
        return clip == "10.77.1.30";
      },
      10s))
      << "clipboard holds: " << clip;
}

// One board updated from its dialog runs to the new version; then Update All
// takes three boards there together.
TEST_F(Program, UpdateOneThenUpdateAll) {
  start({updatable(board("single", "10.77.1.40", 1)), updatable(board("rack-a", "10.77.1.41", 2)),
         updatable(board("rack-b", "10.77.1.42", 3)), updatable(board("rack-c", "10.77.1.43", 4))});
  json seen;
  ASSERT_TRUE(
      wait_page([](const json& p) { return p["updateAll"] == "Update All (4)"; }, 30s, &seen))
      << seen.dump(1);

  click_in_row("single", ".btn-update-inline");
  ASSERT_TRUE(wait_page([](const json& p) { return !p["modal"].is_null(); }, 5s, &seen));
  EXPECT_EQ(seen["modal"]["title"], "Confirm Update");
  EXPECT_NE(seen["modal"]["body"].get<std::string>().find("Update single (10.77.1.40)?"),
            std::string::npos)
      << seen["modal"].dump();
  screenshot("update-dialog");
  click("#update-confirm-btn");
  EXPECT_TRUE(wait_page(
      [](const json& p) {
        const json* r = row(p, "single");
        return r != nullptr && (*r)["progress"].is_string() &&
               (*r)["progress"].get<std::string>().starts_with("Updating… ");
      },
      15s, &seen))
      << seen.dump(1);
  screenshot("update-running");
  ASSERT_TRUE(wait_page(
      [](const json& p) {
        const json* r = row(p, "single");
        return r != nullptr && (*r)["firmware"] == "2.5.0" && (*r)["button"].is_null() &&
               (*r)["progress"].is_null();
      },
      45s, &seen))
      << seen.dump(1);
  EXPECT_EQ(seen["updateAll"], "Update All (3)");

  click("#update-all-btn");
  ASSERT_TRUE(wait_page([](const json& p) { return !p["modal"].is_null(); }, 5s, &seen));
  EXPECT_EQ(seen["modal"]["title"], "Confirm Update All");
  for (const char* name : {"rack-a", "rack-b", "rack-c"}) {
    EXPECT_NE(seen["modal"]["body"].get<std::string>().find(name), std::string::npos);
  }
  click("#update-confirm-btn");
  EXPECT_TRUE(
      wait_page([](const json& p) { return p["toast"] == "Updating 3 boards…"; }, 5s, &seen))
      << seen.dump(1);
  ASSERT_TRUE(wait_page(
      [](const json& p) {
        for (const char* name : {"rack-a", "rack-b", "rack-c", "single"}) {
          const json* r = row(p, name);
          if (r == nullptr || (*r)["firmware"] != "2.5.0" || !(*r)["progress"].is_null()) {
            return false;
          }
        }
        return p["updateAll"].is_null();
      },
      60s, &seen))
      << seen.dump(1);
}

// A board that goes away in the middle of its update does not stay "updating"
// for ever: the window stops waiting for it and it is dropped like any board
// that is no longer seen, while the others stay.
TEST_F(Program, BoardVanishesMidUpdate) {
  start({updatable(board("doomed", "10.77.1.50", 1), "never_back"),
         board("steady", "10.77.1.51", 2)});
  json seen;
  ASSERT_TRUE(wait_page(
      [](const json& p) {
        const json* r = row(p, "doomed");
        return r != nullptr && (*r)["button"] == "Update to 2.5.0";
      },
      30s, &seen))
      << seen.dump(1);
  click_in_row("doomed", ".btn-update-inline");
  click("#update-confirm-btn");
  EXPECT_TRUE(wait_page(
      [](const json& p) {
        const json* r = row(p, "doomed");
        return r != nullptr && (*r)["progress"] == "Reconnecting…";
      },
      30s, &seen))
      << seen.dump(1);
  ASSERT_TRUE(wait_page([](const json& p) { return row(p, "doomed") == nullptr; }, 60s, &seen))
      << seen.dump(1);
  EXPECT_NE(row(seen, "steady"), nullptr) << seen.dump(1);
  EXPECT_EQ(seen["count"], "1 Board found!");
}

// What a user reads in one board's row, reduced to the kind of row: waiting
// for an update slot, an update under way, an offer, or an idle board (with
// its firmware and up time).
std::string row_state(const json* r) {
  if (r == nullptr) {
    return "gone";
  }
  // A waiting row's only button is its "Cancel", not an offer.
  if ((*r)["queued"].is_string()) {
    return "queued";
  }
  if ((*r)["progress"].is_string()) {
    const auto label = (*r)["progress"].get<std::string>();
    return label.starts_with("Reconnecting") ? "reconnecting" : "updating";
  }
  if ((*r)["button"].is_string()) {
    return "offer " + (*r)["button"].get<std::string>();
  }
  return "idle " + (*r)["firmware"].get<std::string>() + " " + (*r)["uptime"].get<std::string>();
}

// The outcome line under a row's firmware without its time of day
// ("Updated to 2.5.0 · 14:02" → "Updated to 2.5.0"); "none" without a line.
std::string outcome_state(const json* r) {
  if (r == nullptr) {
    return "gone";
  }
  if (!(*r)["outcome"].is_string()) {
    return "none";
  }
  const auto text = (*r)["outcome"].get<std::string>();
  const std::string sep = " · ";
  const auto at = text.rfind(sep);
  const bool timed = at != std::string::npos && text.size() == at + sep.size() + 5 &&
                     text[at + sep.size() + 2] == ':';
  return timed ? text.substr(0, at) : text + " (no time of day)";
}

// One row's states from the confirmation on, each kept once per run of equal ones.
struct Seen {
  std::vector<std::string> states;
  void add(const std::string& s) {
    if (states.empty() || states.back() != s) {
      states.push_back(s);
    }
  }
  [[nodiscard]] std::string text() const {
    std::string out;
    for (const auto& s : states) {
      out += (out.empty() ? "" : " → ") + s;
    }
    return out;
  }
};

// Lines of board-sim's event log that begin with prefix.
std::size_t sim_events(const fs::path& lab_dir, const std::string& prefix) {
  std::ifstream in(lab_dir / "board-sim.log");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.starts_with(prefix) ? 1 : 0;
  }
  return n;
}

// From confirm until each board is back (or given up), its row never offers
// the update again and never reads as an idle board in between: boards that
// restart for 5 s, for 45 s (at the program's time scale) and never come back.
TEST_F(Program, UpdateRowsNeverShowAWrongState) {
  struct Case {
    const char* name;
    int offline_ms;  // real time; the program runs at kTimeScale
    const char* fault;
    bool back;
  };
  const std::vector<Case> cases = {
      {"restart-5s", static_cast<int>(5000 * kTimeScale), "none", true},
      {"restart-45s", static_cast<int>(45000 * kTimeScale), "none", true},
      {"never-back", 1000, "never_back", false},
  };
  json boards = json::array();
  int n = 1;
  for (const auto& c : cases) {
    json b = updatable(board(c.name, "10.77.1." + std::to_string(60 + n), n), c.fault);
    b["update"]["offline_ms"] = c.offline_ms;
    boards.push_back(b);
    ++n;
  }
  start(boards);
  json seen;
  ASSERT_TRUE(
      wait_page([](const json& p) { return p["updateAll"] == "Update All (3)"; }, 30s, &seen))
      << seen.dump(1);
  screenshot("strip-0-offered");
  click("#update-all-btn");
  ASSERT_TRUE(wait_page([](const json& p) { return !p["modal"].is_null(); }, 5s, &seen));
  screenshot("strip-1-confirm");
  click("#update-confirm-btn");

  std::map<std::string, Seen> rows;
  std::set<std::string> shots;
  auto shot_once = [&](const std::string& name) {
    if (shots.insert(name).second) {
      screenshot(name);
    }
  };
  auto ended = [&](const Case& c) {
    const auto& st = rows[c.name].states;
    if (st.empty()) {
      return false;
    }
    const std::string& last = st.back();
    return c.back ? last.starts_with("idle 2.5.0")
                  : (last == "gone" || last.ends_with("Unreachable"));
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    const json p = page();
    if (p.contains("error")) {
      continue;
    }
    for (const auto& c : cases) {
      // A board that has ended its update goes on as any board does (the next
      // announcement reads it again); only the road to that end is judged.
      if (!ended(c)) {
        rows[c.name].add(row_state(row(p, c.name)));
      }
    }
    const auto& quick = rows["restart-5s"].states.back();
    if (quick == "updating") {
      shot_once("strip-2-updating");
    } else if (quick == "reconnecting") {
      shot_once("strip-3-reconnecting");
    } else if (quick.starts_with("idle 2.5.0")) {
      shot_once("strip-4-back");
    }
    if (rows["restart-45s"].states.back() == "reconnecting") {
      shot_once("strip-5-long-restart");
    }
    if (std::all_of(cases.begin(), cases.end(), ended)) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  screenshot("strip-6-end");

  for (const auto& c : cases) {
    const Seen& s = rows[c.name];
    std::cout << "[ rows ] " << c.name << ": " << s.text() << "\n";
    SCOPED_TRACE(std::string(c.name) + ": " + s.text());
    ASSERT_TRUE(ended(c)) << "did not end as it should";
    ASSERT_GE(s.states.size(), 2u);
    // Everything before the end is the update itself, the restart included.
    for (std::size_t i = 0; i + 1 < s.states.size(); ++i) {
      EXPECT_TRUE(s.states[i] == "updating" || s.states[i] == "reconnecting")
          << "state " << i << ": " << s.states[i];
    }
    EXPECT_NE(std::find(s.states.begin(), s.states.end(), "reconnecting"), s.states.end());
    if (c.back) {
      // Back with the new firmware at once, not after the next enrichment.
      EXPECT_EQ(s.states.back().find("Unreachable"), std::string::npos);
    }
  }
}

// "Update All" confirmed, then the same boards asked for twice more at once
// while the first is still starting them: one start request per board.
TEST_F(Program, UpdateAllTwiceStartsEachBoardOnce) {
  start({updatable(board("twice-a", "10.77.1.71", 1)), updatable(board("twice-b", "10.77.1.72", 2)),
         updatable(board("twice-c", "10.77.1.73", 3))});
  json seen;
  ASSERT_TRUE(
      wait_page([](const json& p) { return p["updateAll"] == "Update All (3)"; }, 30s, &seen))
      << seen.dump(1);
  click("#update-all-btn");
  ASSERT_TRUE(wait_page([](const json& p) { return !p["modal"].is_null(); }, 5s, &seen));
  // The confirm, and at the same moment two more calls with the same list.
  const auto again = eval(R"JS(
    const ips = ["10.77.1.71", "10.77.1.72", "10.77.1.73"];
    document.getElementById("update-confirm-btn").click();
    const results = await Promise.allSettled([
      window.__TOLVO__.invoke("start_all_updates", { ips }),
      window.__TOLVO__.invoke("start_all_updates", { ips }),
    ]);
    return results.map((r) => (r.status === "fulfilled" ? r.value : 0));
  )JS");
  ASSERT_TRUE(again.ok()) << again.error();
  // Nothing more to offer while they run: the button is gone.
  EXPECT_TRUE(wait_page([](const json& p) { return p["updateAll"].is_null(); }, 5s, &seen))
      << seen.dump(1);
  ASSERT_TRUE(wait_page(
      [](const json& p) {
        for (const char* name : {"twice-a", "twice-b", "twice-c"}) {
          const json* r = row(p, name);
          if (r == nullptr || (*r)["firmware"] != "2.5.0" || !(*r)["progress"].is_null()) {
            return false;
          }
        }
        return true;
      },
      60s, &seen))
      << seen.dump(1);
  for (const char* name : {"twice-a", "twice-b", "twice-c"}) {
    EXPECT_EQ(sim_events(lab_dir_, std::string("start ") + name + " "), 1u) << name;
    EXPECT_EQ(sim_events(lab_dir_, std::string("ws ") + name + " open"), 1u)
        << name << ": one monitor";
  }
}

// Eighty boards that announce themselves but never answer HTTP beside twenty
// that do, for three minutes: no board leaves the list, and a renamed board
// shows its new name soon after the rescan that brings its announcement. The
// table draws only the rows in view, so the renamed one is found through the
// filter, and the counts come from the list the table is drawn from. The page
// itself notes when the click was made and when the row appeared (one clock,
// no polling between): on two busy cores the test's own reading of the page
// took up to a second. The bound is far below what the old fault cost (the
// loop asking the silent boards one after another: 80 time-outs, 12 s at this
// time scale, over and over) and far above a slow machine.
TEST_F(Program, SilentBoardsNeverStarveTheLoop) {
  json boards = json::array();
  for (int i = 0; i < 100; ++i) {
    json b = board("b" + std::to_string(100 + i), "10.77.1." + std::to_string(100 + i), i);
    if (i >= 20) {
      b["http_fault"] = "hang";
    }
    boards.push_back(b);
  }
  start(boards);
  auto listed = [&]() -> json {
    auto l = eval("return await window.__TOLVO__.invoke('list_boards');");
    return l.ok() && l.value().is_array() ? l.value() : json();
  };
  json seen;
  ASSERT_TRUE(wait_for(
      [&] {
        seen = listed();
        return seen.size() == 100;
      },
      60s))
      << seen.size() << " boards listed";
  const double starved_s =
      80 * std::chrono::duration<double>(Schedule{}.system_state_timeout).count() * kTimeScale;
  const double bound_s = starved_s / 4;
  const auto began = std::chrono::steady_clock::now();
  std::vector<double> latencies;
  std::vector<double> polled;
  std::size_t fewest = 100;
  int round = 0;
  auto next_rename = began + 20s;
  while (std::chrono::steady_clock::now() - began < 180s) {
    if (const json l = listed(); l.is_array()) {
      fewest = std::min(fewest, l.size());
    }
    if (std::chrono::steady_clock::now() >= next_rename) {
      // Rename one answering board, then measure from the rescan's click.
      ++round;
      const std::string name = "renamed-" + std::to_string(round);
      json changed = boards;
      changed[round % 20]["name"] = name;
      set_boards(changed);
      ASSERT_TRUE(wait_for(
          [&] { return sim_events(lab_dir_, "reloaded") >= static_cast<std::size_t>(round); }, 5s));
      const auto t0 = std::chrono::steady_clock::now();
      const auto clicked = eval(R"JS(
        const name = )JS" + json(name).dump() +
                                R"JS(;
        const filter = document.getElementById("board-filter");
        filter.value = name;
        filter.dispatchEvent(new Event("input"));
        const body = document.getElementById("board-table-body");
        const shown = () => [...body.rows].some((r) => r.cells.length > 1 && r.cells[1].textContent.trim() === name);
        const watch = (window.__renamed = { clicked: performance.now(), shown: null });
        const o = new MutationObserver(() => {
          if (watch.shown === null && shown()) { watch.shown = performance.now(); o.disconnect(); }
        });
        o.observe(body, { childList: true, subtree: true, characterData: true });
        document.querySelector("#rescan-btn").click();
        return true;)JS");
      ASSERT_TRUE(clicked.ok()) << clicked.error();
      ASSERT_TRUE(wait_page([&](const json& q) { return row(q, name) != nullptr; }, 30s, &seen))
          << name;
      polled.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      const auto watched = eval(R"JS(
        const filter = document.getElementById("board-filter");
        filter.value = "";
        filter.dispatchEvent(new Event("input"));
        return window.__renamed;)JS");
      ASSERT_TRUE(watched.ok() && watched.value()["shown"].is_number())
          << (watched.ok() ? watched.value().dump() : watched.error());
      latencies.push_back(
          (watched.value()["shown"].get<double>() - watched.value()["clicked"].get<double>()) /
          1000.0);
      boards = changed;
      next_rename = std::chrono::steady_clock::now() + 25s;
    }
    std::this_thread::sleep_for(200ms);
  }
  auto figures = [](const std::vector<double>& values) {
    std::string out;
    for (double v : values) {
      out += std::to_string(v).substr(0, 5) + " s ";
    }
    return out;
  };
  std::cout << "[ figure ] fewest boards listed " << fewest
            << "; rescan click to renamed row (page clock): " << figures(latencies)
            << "; as the test's reading saw it: " << figures(polled) << "\n";
  EXPECT_GE(fewest, 100u);
  ASSERT_FALSE(latencies.empty());
  for (double l : latencies) {
    EXPECT_LT(l, bound_s) << "a starved loop costs up to " << starved_s << " s";
  }
  // The silent boards read as unreachable. Each probe's answer makes them
  // pending again until their read fails, so look until all are between reads.
  auto unreachable = [](const json& l) {
    std::size_t n = 0;
    for (const auto& b : l) {
      n += b.value("enrichment_status", "") == "failed" ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(wait_for(
      [&] {
        seen = listed();
        return unreachable(seen) == 80;
      },
      15s))
      << unreachable(seen) << " of 80 read as unreachable";
}

// The footer's muted line while mDNS is off: the lab's Avahi daemon in the
// program's namespace is stopped and started again while the program runs.
TEST_F(Program, TheFooterSaysWhileNoAvahiDaemonAnswers) {
  start(json::array({board("bench-3", "10.77.1.70", 1)}));
  std::string app_ns;
  for (const auto& line : lab_->lines_starting("lab: program-ns=")) {
    app_ns = line.substr(16);
  }
  ASSERT_FALSE(app_ns.empty()) << "the lab did not name the program's namespace";
  // The lab's daemons in that namespace, by their names.
  auto pid_of = [&](const std::string& comm) -> pid_t {
    const auto pids = run_command({"ip", "netns", "pids", app_ns});
    std::istringstream in(pids.ok() ? pids.value() : "");
    for (pid_t pid = 0; in >> pid;) {
      std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(file, name) && name == comm) {
        return pid;
      }
    }
    return -1;
  };
  const auto health = [&] { return footer_health(); };
  const json off = "mDNS off: no Avahi daemon answers";
  json seen;
  ASSERT_TRUE(wait_page([](const json& p) { return row(p, "bench-3") != nullptr; }, 30s, &seen))
      << seen.dump(1);
  EXPECT_EQ(health(), nullptr) << "the lab's daemon answers";
  screenshot("health-all-on");

  const pid_t avahi = pid_of("avahi-daemon");
  const pid_t bus = pid_of("dbus-daemon");
  ASSERT_GT(avahi, 0);
  ASSERT_GT(bus, 0);
  ASSERT_EQ(::kill(avahi, SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return health() == off; }, 10s)) << health();
  screenshot("health-mdns-off");
  // The presence board stays.
  EXPECT_NE(row(page(), "bench-3"), nullptr);

  // The daemon leaves the bus before it removes its pid file and exits; a
  // second one started in between sees that file and refuses to run.
  ASSERT_TRUE(wait_for([&] { return process_ended(avahi); }, 10s))
      << "the lab's avahi-daemon did not end";
  // The daemon again, in the same network and mount namespaces (the lab's bus
  // and its /etc/avahi); it ends with this test.
  auto again = Process::start({"nsenter", "-t", std::to_string(bus), "-m", "-n", "avahi-daemon",
                               "--no-drop-root", "--no-chroot", "--no-rlimits"});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(wait_for([&] { return health().is_null() || !(*again)->running(); }, 20s))
      << health();
  EXPECT_TRUE((*again)->running()) << "the second avahi-daemon ended";
  EXPECT_TRUE(health().is_null()) << health();
  screenshot("health-mdns-back");
}

// The footer's muted line while LLDP capture is not permitted: the program
// runs without the raw-socket capability (dropped from its bounding set, so
// neither it nor its capture helper can have it), as a user's program does
// until it is granted; the line names the command that grants it, and the
// other sources work on.
TEST_F(Program, TheFooterSaysWhileCaptureIsNotPermitted) {
  if (find_program("setpriv").empty()) {
    GTEST_SKIP() << "capture permission check skipped: setpriv is not installed";
  }
  start(json::array({board("bench-4", "10.77.1.80", 1)}), true,
        {"setpriv", "--bounding-set=-net_raw", "--", TOLVO_PROGRAM});
  json seen;
  ASSERT_TRUE(wait_page([](const json& p) { return row(p, "bench-4") != nullptr; }, 30s, &seen))
      << seen.dump(1);
  json line;
  EXPECT_TRUE(wait_for(
      [&] {
        line = footer_health();
        return line.is_string() &&
               line.get<std::string>().starts_with("LLDP off: capture not permitted");
      },
      20s))
      << line.dump();
  if (line.is_string()) {
    EXPECT_NE(line.get<std::string>().find("(grant it with: sudo setcap cap_net_raw+ep /"),
              std::string::npos)
        << line;
  }
  screenshot("health-lldp-off");
}

// The control is refused unless its socket's directory is closed to others:
// nobody else on the machine may drive the program.
TEST_F(Program, ControlOnlyInAPrivateDirectory) {
  start(json::array({board("bench-2", "10.77.1.60", 1)}), false);
  // Long enough for the window and its page to be up (the page answers within
  // a few seconds in the other tests).
  const bool appeared = wait_for([&] { return fs::exists(socket_); }, 8s);
  EXPECT_FALSE(appeared) << "a control socket was opened in a directory others can enter";
  EXPECT_FALSE(eval("return 1").ok());
  EXPECT_TRUE(lab_->running()) << "the program should run on without the control";
}

// ---- the truth over time -----------------------------------------------------------

using Clock = std::chrono::steady_clock;

// One line of board-sim's event log with the moment it happened (its " mono="
// stamp is this machine's monotonic clock, the same as Clock's).
struct SimEvent {
  std::string text;
  Clock::time_point at;
};

std::vector<SimEvent> sim_log(const fs::path& lab_dir) {
  std::vector<SimEvent> out;
  std::ifstream in(lab_dir / "board-sim.log");
  for (std::string line; std::getline(in, line);) {
    const auto mono = line.rfind(" mono=");
    const auto t = line.rfind(" t=");
    if (mono == std::string::npos || t == std::string::npos || t > mono) {
      continue;
    }
    out.push_back({line.substr(0, t), Clock::time_point(std::chrono::milliseconds(
                                          std::stoll(line.substr(mono + 6))))});
  }
  return out;
}

// When the first event that begins with prefix happened (at or after `after`);
// far in the future if never.
Clock::time_point first_event(const std::vector<SimEvent>& log, const std::string& prefix,
                              Clock::time_point after = Clock::time_point::min()) {
  for (const auto& e : log) {
    if (e.at >= after && e.text.starts_with(prefix)) {
      return e.at;
    }
  }
  return Clock::time_point::max();
}

// What the window showed at one moment.
struct Sample {
  Clock::time_point at;
  json page;
};

// One behaviour judged over a stretch of the recording: what it showed (reduced
// to a short text) against what was true then.
struct TruthCase {
  std::string name;
  std::function<std::string(const json& page)> shown;
  std::function<bool(Clock::time_point at, const std::string& shown)> true_then;
  Clock::time_point from;
  Clock::time_point to;
  // While the board was down (nothing answered at its address): its row, and
  // whether its live cells are held to kLiveWhileDown then.
  std::string row = {};
  Clock::time_point down_from = Clock::time_point::max();
  Clock::time_point down_to = Clock::time_point::max();
  bool live_bound = true;
};

// How long the window may take to show a change on a board.
constexpr auto kLag = 2s;
// How long a board that is down may show data or an up time as current.
constexpr double kLiveWhileDown = 2.0;

// A row that shows data or an up time as what the board does now.
bool shows_live_cells(const json& row) {
  const auto current = [&](const char* key) {
    if (!row[key].is_string()) {
      return false;
    }
    const auto text = row[key].get<std::string>();
    return !text.empty() && text != "—" && text != "Unreachable" && text != "Scanning…";
  };
  return current("data") || current("uptime");
}

struct Verdict {
  double wrong_beyond_lag = 0;  // seconds
  double longest_wrong = 0;     // the longest stretch shown wrong: the lag
  std::string timeline;
};

// A stretch shown wrong counts only where it lasts past kLag: a change takes
// that long at most to reach the row.
Verdict judge(const TruthCase& c, const std::vector<Sample>& samples) {
  Verdict v;
  // A plain flag beside the time: GCC 12 takes an optional time point here for
  // uninitialised.
  bool wrong = false;
  Clock::time_point wrong_since = c.from;
  std::string last;
  auto close_run = [&](Clock::time_point until) {
    if (wrong) {
      const double run = std::chrono::duration<double>(until - wrong_since).count();
      v.longest_wrong = std::max(v.longest_wrong, run);
      v.wrong_beyond_lag += std::max(0.0, run - std::chrono::duration<double>(kLag).count());
      wrong = false;
    }
  };
  Clock::time_point end = c.from;
  for (const auto& sample : samples) {
    if (sample.at < c.from || sample.at > c.to || sample.page.contains("error")) {
      continue;
    }
    end = sample.at;
    const std::string shown = c.shown(sample.page);
    const bool ok = c.true_then(sample.at, shown);
    if (shown != last) {
      char at[32];
      std::snprintf(at, sizeof at, "%.1f",
                    std::chrono::duration<double>(sample.at - c.from).count());
      v.timeline +=
          std::string(v.timeline.empty() ? "" : " → ") + at + " " + shown + (ok ? "" : " (wrong)");
      last = shown;
    }
    if (!ok && !wrong) {
      wrong = true;
      wrong_since = sample.at;
    } else if (ok) {
      close_run(sample.at);
    }
  }
  close_run(end);
  return v;
}

// A board listed and read: not gone, not unreachable (being read is fine).
bool present(const std::string& shown) {
  return shown != "gone" && !shown.ends_with(" Unreachable") && !shown.ends_with(" —");
}

// The program, at a time scale that keeps every request's time-out (750 ms
// scaled) far above what a loaded two-core machine needs on the lab's links,
// beside boards whose own timings are real time: a table of behaviours, each
// row of the window recorded every 100 ms next to what the board really did
// (board-sim's event log). Every case: nothing shown wrong for longer than the
// 2 s a change may take to reach the window.
TEST_F(Program, TheTableTellsTheTruthOverTime) {
  time_scale_ = 0.25;
  const auto scaled = [&](std::chrono::milliseconds d) {
    return std::chrono::duration_cast<Clock::duration>(d * time_scale_);
  };
  std::vector<Sample> samples;
  auto record_for = [&](Clock::duration d, const std::function<bool(const json&)>& done = {}) {
    const auto until = Clock::now() + d;
    auto next = Clock::now();
    while (Clock::now() < until) {
      Sample sample{Clock::now(), page()};
      const bool finished = done && !sample.page.contains("error") && done(sample.page);
      samples.push_back(std::move(sample));
      if (finished) {
        return true;
      }
      next += 100ms;
      std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
    return false;
  };
  std::vector<TruthCase> cases;
  // Judges and prints the cases so far.
  // Seconds the case's row showed live cells while its board was down.
  auto live_while_down = [&](const TruthCase& c) {
    double seconds = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
      const Sample& sample = samples[i];
      if (sample.at < c.down_from || sample.at >= c.down_to || sample.page.contains("error")) {
        continue;
      }
      if (const json* r = row(sample.page, c.row); r != nullptr && shows_live_cells(*r)) {
        seconds += std::chrono::duration<double>(samples[i + 1].at - sample.at).count();
      }
    }
    return seconds;
  };
  auto report = [&] {
    for (const auto& c : cases) {
      const Verdict v = judge(c, samples);
      char live[64] = "";
      if (c.down_from != Clock::time_point::max()) {
        const double shown_live = live_while_down(c);
        std::snprintf(live, sizeof live, "live cells while down %.1f s; ", shown_live);
        if (c.live_bound) {
          EXPECT_LE(shown_live, kLiveWhileDown) << c.name << ": data or up time shown as current";
        }
      }
      std::printf("[ truth ] %-18s shown wrong %.1f s beyond the lag; lag %.1f s; %s%s\n",
                  c.name.c_str(), v.wrong_beyond_lag, v.longest_wrong, live, v.timeline.c_str());
      EXPECT_EQ(v.wrong_beyond_lag, 0.0) << c.name << ": " << v.timeline;
    }
    std::fflush(stdout);
    cases.clear();
  };

  // ---- 1: an empty network, then boards, a rescan, updates and a board that quits.
  start(json::array());
  const auto empty_from = Clock::now();
  record_for(4s);

  struct Profile {
    const char* name;
    json update;        // board-sim's update settings (real time)
    const char* after;  // the event that ends the update on the board
  };
  const json base = {{"steps", 4}, {"duration_ms", 800}, {"new_firmware", "2.5.0"}};
  auto with = [&](json extra) {
    json u = base;
    u.update(extra);
    return u;
  };
  const std::vector<Profile> profiles = {
      {"keeps-finished",
       with({{"finished_ms", 300}, {"offline_ms", 1500}, {"profile", "keeps_finished"}}), "back"},
      // Several (scaled) seconds of "finished", but less than the settle time.
      {"finished-first", with({{"finished_ms", 1200}, {"offline_ms", 1500}}), "back"},
      // Down for less than the pause between two checks ("finished" goes out first).
      {"quick-restart", with({{"finished_ms", 50}, {"offline_ms", 100}}), "back"},
      {"same-firmware",
       with({{"finished_ms", 300}, {"offline_ms", 1500}, {"profile", "same_firmware"}}), "back"},
      // Installed before the settle time (scaled) runs out.
      {"no-restart", with({{"finished_ms", 2000}, {"profile", "no_restart"}}), "installed"},
      // Installs without restarting right after "finished": back at its first
      // answer on the new firmware, not at the settle time.
      {"installs-in-place", with({{"finished_ms", 50}, {"profile", "no_restart"}}), "installed"},
      {"never-back", with({{"finished_ms", 300}, {"fault", "never_back"}}), "offline"},
  };
  json boards = json::array();
  int n = 1;
  for (const auto& p : profiles) {
    json b = updatable(board(p.name, "10.77.1." + std::to_string(100 + n), n));
    b["update"] = p.update;
    boards.push_back(b);
    ++n;
  }
  const json quitter = board("quitter", "10.77.1.120", 20);
  json with_quitter = boards;
  with_quitter.push_back(quitter);
  set_boards(with_quitter);
  const auto boards_from = Clock::now();
  const std::string update_all = "Update All (" + std::to_string(profiles.size()) + ")";
  ASSERT_TRUE(record_for(30s, [&](const json& p) { return p["updateAll"] == update_all; }))
      << samples.back().page.dump(1);
  cases.push_back({"empty network",
                   [](const json& p) {
                     const bool rows = !p["rows"].empty();
                     return rows ? std::string("boards")
                                 : p["count"].get<std::string>() +
                                       (p["empty"].get<bool>() ? " + notice" : "");
                   },
                   [&](Clock::time_point at, const std::string& shown) {
                     if (at >= boards_from) {
                       return shown == "boards";  // the first board found replaces the notice
                     }
                     // The start-up scan ends scan_end after the page is up at the latest.
                     return shown == "No boards found + notice" ||
                            (shown == "Scanning for boards…" && at < empty_from + scaled(5s));
                   },
                   empty_from, boards_from + 10s});

  // A rescan with the boards listed: it is seen, and no row leaves.
  record_for(1s);
  const auto rescan_at = Clock::now();
  click("#rescan-btn");
  record_for(scaled(5s) + 3s);
  const bool scan_seen = std::any_of(samples.begin(), samples.end(), [&](const Sample& v) {
    return v.at >= rescan_at && !v.page.contains("error") && v.page["scanning"].get<bool>();
  });
  std::cout << "[ truth ] rescan: the scan " << (scan_seen ? "was" : "was not")
            << " seen in the window\n";
  cases.push_back({"rescan",
                   [&](const json& p) {
                     return std::to_string(p["rows"].size()) + " rows" +
                            (p["scanning"].get<bool>() ? ", scanning" : "");
                   },
                   [&](Clock::time_point at, const std::string& shown) {
                     const std::string rows = std::to_string(profiles.size() + 1) + " rows";
                     const bool scan_runs = at < rescan_at + scaled(5s);
                     return shown == rows + (scan_runs ? ", scanning" : "");
                   },
                   rescan_at, Clock::now()});

  // Every update at once; the quitter stops answering while they run.
  click("#update-all-btn");
  ASSERT_TRUE(record_for(5s, [](const json& p) { return !p["modal"].is_null(); }));
  click("#update-confirm-btn");
  record_for(2s);
  set_boards(boards);
  const auto quit_at = Clock::now();
  auto ended = [&](const json& p) {
    // The never-back board gone (after its minute of "Unreachable"), the quitter gone.
    return row(p, "never-back") == nullptr && row(p, "quitter") == nullptr;
  };
  EXPECT_TRUE(record_for(120s, ended)) << samples.back().page.dump(1);
  record_for(2s);
  screenshot("truth-end");
  const auto log = sim_log(lab_dir_);
  const auto run1_end = Clock::now();

  for (const auto& p : profiles) {
    const std::string name = p.name;
    const auto begins = first_event(log, "update " + name + " begins");
    const auto ends = first_event(log, std::string(p.after) + " " + name);
    EXPECT_NE(ends, Clock::time_point::max()) << name << ": no \"" << p.after << "\" in the log";
    auto shown = [name](const json& page) { return row_state(row(page, name)); };
    // Down from going offline until it answers again (or for good).
    const auto offline = first_event(log, "offline " + name);
    const auto back = name == "never-back" ? run1_end : first_event(log, "back " + name);
    if (name == "never-back") {
      // Reconnecting while it is waited for, then "Unreachable" for the whole
      // pruning time (scaled) from the give-up, then gone.
      auto unreachable_since = std::make_shared<std::optional<Clock::time_point>>();
      cases.push_back({name, shown,
                       [=](Clock::time_point at, const std::string& s) {
                         if (at < begins) {
                           return s == "offer Update to 2.5.0";
                         }
                         if (s == "updating" || s == "reconnecting") {
                           return true;
                         }
                         if (s == "idle 2.4.0 Unreachable") {
                           if (!*unreachable_since) {
                             *unreachable_since = at;
                           }
                           return at >= ends;
                         }
                         return s == "gone" && *unreachable_since &&
                                at >= **unreachable_since + scaled(60s) - 1s;
                       },
                       begins - 3s, run1_end, name, offline, back});
      continue;
    }
    const std::string after = name == "same-firmware" ? "offer Update to 2.5.0" : "idle 2.5.0 ";
    cases.push_back({name, shown,
                     [=](Clock::time_point at, const std::string& s) {
                       if (at < begins) {
                         return s == "offer Update to 2.5.0";
                       }
                       if (at < ends) {
                         return s == "updating" || s == "reconnecting";
                       }
                       return s.starts_with(after) && present(s);
                     },
                     begins - 3s, run1_end, name, offline, back});
  }
  // The outcome line: none until the update ends on the board, then the
  // outcome its behaviour implies, kept while the row is listed.
  for (const auto& p : profiles) {
    const std::string name = p.name;
    const auto shown = [name](const json& page) { return outcome_state(row(page, name)); };
    if (name == "never-back") {
      // Given up on some time after it went offline (the window's own wait),
      // then "Did not come back" until the row is pruned.
      const auto offline = first_event(log, "offline " + name);
      auto seen_lost = std::make_shared<bool>(false);
      cases.push_back({"outcome " + name, shown,
                       [=](Clock::time_point at, const std::string& s) {
                         if (s == "Did not come back") {
                           *seen_lost = true;
                           return at >= offline;
                         }
                         return s == "none" ? !*seen_lost : s == "gone" && *seen_lost;
                       },
                       boards_from + 5s, run1_end});
      continue;
    }
    const auto ends = first_event(log, std::string(p.after) + " " + name);
    const std::string outcome = name == "same-firmware" ? "Still on 2.4.0" : "Updated to 2.5.0";
    cases.push_back({"outcome " + name, shown,
                     [=](Clock::time_point at, const std::string& s) {
                       return s == (at < ends ? "none" : outcome);
                     },
                     boards_from + 5s, run1_end});
  }
  // The quitter: listed while it answers; afterwards as it was until the
  // pruning time (scaled) since its last sighting, then gone.
  cases.push_back({"stops answering",
                   [](const json& page) { return row_state(row(page, "quitter")); },
                   [&](Clock::time_point at, const std::string& s) {
                     if (at < quit_at) {
                       return s.starts_with("idle 2.5.0 ") && present(s);
                     }
                     // Its last sighting came an enrichment period or two before it quit.
                     if (at < quit_at + scaled(60s) - scaled(20s) - 1s) {
                       return s.starts_with("idle 2.5.0 ");
                     }
                     if (at < quit_at + scaled(60s) + scaled(1s)) {
                       return s.starts_with("idle 2.5.0 ") || s == "gone";
                     }
                     return s == "gone";
                   },
                   boards_from + 5s, run1_end, "quitter", quit_at, run1_end,
                   // Printed, not bound: a board that just stops is found out
                   // by its next read, up to an enrichment period (scaled) later.
                   false});
  report();
  stop_lab();

  // ---- 3: more boards than update slots: those beyond them wait, "queued",
  // until their start reaches the board.
  // Two more than the slots; names of one width, so that none begins another.
  const int slots = static_cast<int>(Schedule{}.update_slots);
  const int fleet_size = slots + 2;
  const auto fleet_name = [](int i) { return (i < 10 ? "q0" : "q") + std::to_string(i); };
  json fleet = json::array();
  for (int i = 1; i <= fleet_size; ++i) {
    json b = updatable(board(fleet_name(i), "10.77.1." + std::to_string(130 + i), i));
    b["update"] = with({{"duration_ms", 3000}, {"finished_ms", 50}, {"offline_ms", 1000}});
    fleet.push_back(b);
  }
  start(fleet);
  const std::string update_fleet = "Update All (" + std::to_string(fleet_size) + ")";
  ASSERT_TRUE(record_for(30s, [&](const json& p) { return p["updateAll"] == update_fleet; }))
      << samples.back().page.dump(1);
  // Judged from the moment all are listed (the samples before are the first lab's).
  const auto listed_at = Clock::now();
  click("#update-all-btn");
  ASSERT_TRUE(record_for(5s, [](const json& p) { return !p["modal"].is_null(); }));
  const auto confirm_at = Clock::now();
  click("#update-confirm-btn");
  auto all_updated = [&](const json& p) {
    for (int i = 1; i <= fleet_size; ++i) {
      const json* r = row(p, fleet_name(i));
      if (r == nullptr || row_state(r).rfind("idle 2.5.0 ", 0) != 0) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(record_for(90s, all_updated)) << samples.back().page.dump(1);
  record_for(2s);
  const auto fleet_log = sim_log(lab_dir_);
  const auto run3_end = Clock::now();
  int waited = 0;
  for (int i = 1; i <= fleet_size; ++i) {
    const std::string name = fleet_name(i);
    const auto begins = first_event(fleet_log, "update " + name + " begins");
    const auto back = first_event(fleet_log, "back " + name);
    waited += begins > confirm_at + kLag ? 1 : 0;
    cases.push_back({"queued " + name,
                     [name](const json& page) { return row_state(row(page, name)); },
                     [=](Clock::time_point at, const std::string& s) {
                       if (at < confirm_at) {
                         return s == "offer Update to 2.5.0";
                       }
                       if (at < begins) {
                         return s == "queued";
                       }
                       if (at < back) {
                         return s == "updating" || s == "reconnecting";
                       }
                       return s.starts_with("idle 2.5.0 ") && present(s);
                     },
                     listed_at, run3_end});
  }
  std::cout << "[ truth ] queue: " << waited << " of " << fleet_size
            << " boards began more than the lag after the confirm\n";
  EXPECT_GE(waited, fleet_size - slots) << "the boards beyond the slots waited for one";
  report();
  stop_lab();

  // ---- 2: a board that only mDNS finds, for five (scaled) minutes.
  json mdns = board("lobby", "10.77.1.31", 2);
  mdns["presence"] = false;
  mdns["lab_mdns"] = true;
  start(json::array({mdns}));
  ASSERT_TRUE(record_for(30s, [](const json& p) { return row(p, "lobby.local") != nullptr; }))
      << samples.back().page.dump(1);
  const auto mdns_from = Clock::now();
  record_for(scaled(300s));
  cases.push_back({"mDNS only, 5 min",
                   [](const json& page) { return row_state(row(page, "lobby.local")); },
                   [](Clock::time_point, const std::string& s) { return present(s); }, mdns_from,
                   Clock::now()});
  report();
  stop_lab();

  // ---- 4: a board that moves to a new address (a DHCP renewal: the old one is
  // gone), and two boards that answer for one MAC (a cloned image) until one of
  // them stops. All of them only answer probes.
  const std::string old_ip = "10.77.1.151";
  const std::string new_ip = "10.77.1.152";
  const std::string ip_a = "10.77.1.161";
  const std::string ip_b = "10.77.1.162";
  const json mover = board("mover", old_ip, 30);
  const json clash_a = board("clash-a", ip_a, 31);
  json clash_b = board("clash-b", ip_b, 32);
  clash_b["mac"] = clash_a["mac"];
  // The rows of the mover: each one's address, and its key where it is not the
  // row's first.
  auto mover_key = std::make_shared<std::string>();
  const auto mover_shown = [mover_key](const json& page) {
    std::string out;
    for (const auto& r : page["rows"]) {
      if (r["name"] == "mover") {
        const auto key = r["key"].get<std::string>();
        out += (out.empty() ? "" : " + ") + r["ip"].get<std::string>() +
               (mover_key->empty() || key == *mover_key ? "" : " keyed " + key);
      }
    }
    return out.empty() ? std::string("gone") : out;
  };
  // The rows of the clashing pair: name, address and warning.
  const auto clash_shown = [](const json& page) {
    std::vector<std::string> rows;
    for (const auto& r : page["rows"]) {
      if (r["name"].is_string() && r["name"].get<std::string>().starts_with("clash-")) {
        rows.push_back(r["name"].get<std::string>() + " " + r["ip"].get<std::string>() +
                       (r["clash"].is_string() ? " (" + r["clash"].get<std::string>() + ")" : ""));
      }
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const auto& r : rows) {
      out += (out.empty() ? "" : " + ") + r;
    }
    return out.empty() ? std::string("gone") : out;
  };
  const std::string both = "clash-a " + ip_a + " (Same MAC as " + ip_b + ") + clash-b " + ip_b +
                           " (Same MAC as " + ip_a + ")";
  const std::string alone = "clash-a " + ip_a;
  // board-sim has read its file again.
  const auto reload = [&](const json& next) {
    const auto reloads = sim_events(lab_dir_, "reloaded");
    set_boards(next);
    ASSERT_TRUE(wait_for([&] { return sim_events(lab_dir_, "reloaded") > reloads; }, 10s));
  };
  start({clash_a, clash_b, mover});
  const auto lab4_from = Clock::now();
  ASSERT_TRUE(record_for(30s, [&](const json& p) {
    return clash_shown(p) == both && mover_shown(p) == old_ip;
  })) << samples.back().page.dump(1);
  *mover_key = (*row(samples.back().page, "mover"))["key"].get<std::string>();
  record_for(3s);
  json moved = mover;
  moved["ip"] = new_ip;
  reload({clash_a, clash_b, moved});
  const auto moved_at = Clock::now();
  drop_address(old_ip);
  ASSERT_FALSE(HasFatalFailure());
  // Past its next probe (a slow-probe period, scaled), and long after.
  record_for(scaled(20s) + 10s);
  reload({clash_a, moved});
  const auto clash_end = Clock::now();
  drop_address(ip_b);
  ASSERT_FALSE(HasFatalFailure());
  // Past the pass over all boards that reads it (scaled), and long after.
  record_for(scaled(10s) + 8s);
  const auto lab4_log = sim_log(lab_dir_);
  const auto run4_end = Clock::now();
  const auto first_probe = std::max(lab4_from, first_event(lab4_log, "probe "));
  // Its first announcement from the new address answers the first probe after the move.
  const auto there = first_event(lab4_log, "probe ", moved_at);
  ASSERT_NE(there, Clock::time_point::max()) << "no probe reached the boards after the move";
  cases.push_back({"address change", mover_shown,
                   [=](Clock::time_point at, const std::string& s) {
                     return s == (at < there ? old_ip : new_ip);
                   },
                   first_probe, run4_end});
  // Once the new address is shown, it is the board's one row, under its key, in
  // every sample, and no row shows the old address: no lag allowed.
  auto new_shown_at = Clock::time_point::max();
  std::size_t since = 0;
  std::size_t off = 0;
  for (const auto& sample : samples) {
    if (sample.at < moved_at || sample.page.contains("error")) {
      continue;
    }
    const std::string shown = mover_shown(sample.page);
    if (new_shown_at == Clock::time_point::max() && shown.find(new_ip) != std::string::npos) {
      new_shown_at = sample.at;
    }
    if (new_shown_at == Clock::time_point::max()) {
      continue;
    }
    ++since;
    const bool old_shown = std::any_of(sample.page["rows"].begin(), sample.page["rows"].end(),
                                       [&](const json& r) { return r["ip"] == old_ip; });
    off += shown != new_ip || old_shown ? 1 : 0;
  }
  std::printf(
      "[ truth ] address change: first probe at the new address %.2f s after the move, "
      "shown there %.2f s after it; %zu samples since, %zu not the one row there or "
      "showing %s\n",
      std::chrono::duration<double>(there - moved_at).count(),
      std::chrono::duration<double>(new_shown_at - there).count(), since, off, old_ip.c_str());
  EXPECT_GT(since, 0u) << "the new address was never shown";
  EXPECT_EQ(off, 0u) << "the old address came back, or the board had another row";
  auto alone_at = Clock::time_point::max();
  for (const auto& sample : samples) {
    if (sample.at >= clash_end && !sample.page.contains("error") &&
        clash_shown(sample.page) == alone) {
      alone_at = sample.at;
      break;
    }
  }
  std::printf("[ truth ] clashing MACs: one row without the warning %.2f s after clash-b stopped\n",
              std::chrono::duration<double>(alone_at - clash_end).count());
  cases.push_back({"clashing MACs", clash_shown,
                   [=](Clock::time_point at, const std::string& s) {
                     if (at < clash_end) {
                       return s == both;
                     }
                     // Its next read fails: the pass over all boards reads every board.
                     if (at < clash_end + scaled(10s) + 1s) {
                       return s == both || s == alone;
                     }
                     return s == alone;
                   },
                   first_probe, run4_end});
  report();
}

// ---- the update queue ---------------------------------------------------------------

// A fleet of forty boards updated through the queue: every way an update can
// end, at most eight boards between their start and their end at any moment
// (as the boards themselves saw it), each row ending with the outcome its
// board's behaviour implies; the boards cancelled while they waited are never
// started, and "retry" starts the failed ones again and only those.
TEST_F(Program, FortyBoardsThroughTheUpdateQueue) {
  struct Profile {
    const char* prefix;
    int count;
    const char* fault;
    const char* profile;
    std::string outcome;  // the outcome's text begins with it
  };
  const std::vector<Profile> profiles = {
      {"ok", 25, "none", "restart", "Updated to 2.5.0"},
      {"same", 4, "none", "same_firmware", "Still on 2.4.0"},
      {"lost", 3, "never_back", "restart", "Did not come back"},
      {"busy", 4, "start_503", "restart", "Start refused (HTTP 503)"},
      {"mute", 4, "start_hang", "restart", "Start failed: no answer in "},
  };
  json boards = json::array();
  std::map<std::string, const Profile*> profile_of;
  std::vector<std::string> ips;
  std::map<std::string, std::string> name_at;
  int n = 0;
  for (const auto& p : profiles) {
    for (int i = 0; i < p.count; ++i, ++n) {
      const std::string name = std::string(p.prefix) + "-" + std::to_string(i);
      const std::string ip = "10.77.1." + std::to_string(100 + n);
      json b = updatable(board(name, ip, n + 1), p.fault);
      b["update"]["profile"] = p.profile;
      boards.push_back(b);
      profile_of[name] = &p;
      ips.push_back(ip);
      name_at[ip] = name;
    }
  }
  // Interleaved, so that every kind of end meets every other in the slots.
  std::vector<std::string> order;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    order.push_back(ips[(i * 7) % ips.size()]);
  }
  start(boards);
  auto list = [&] {
    const auto r = eval(R"JS(return await window.__TOLVO__.invoke("list_boards", {});)JS");
    return r.ok() ? r.value() : json::array();
  };
  json seen;
  ASSERT_TRUE(wait_for(
      [&] {
        seen = list();
        return seen.size() == boards.size() &&
               std::all_of(seen.begin(), seen.end(),
                           [](const json& b) { return b["update_available"] == true; });
      },
      60s))
      << seen.dump(1);

  // Through the window: twenty boards picked by their boxes and updated with
  // "Update Selected", then "Update All" for the other twenty. The picked ones
  // are boards that stay in progress or lose their offer when they end, so
  // that none is offered again before "Update All" reads its list.
  std::vector<std::string> picked;
  std::set<std::string> picked_ips;
  for (const auto& ip : order) {
    const std::string prefix = profile_of[name_at[ip]]->prefix;
    if (picked.size() < 20 && (prefix == "ok" || prefix == "lost")) {
      picked.push_back(name_at[ip]);
      picked_ips.insert(ip);
    }
  }
  json shown;
  ASSERT_TRUE(
      wait_page([](const json& p) { return p["updateAll"] == "Update All (40)"; }, 30s, &shown))
      << shown.dump(1);
  for (const auto& name : picked) {
    click_labelled("Select " + name);
  }
  const auto selected_button = [&] {
    const auto t = eval(
        "const b = document.getElementById('update-selected-btn');"
        "return b.hidden ? null : b.textContent.trim();");
    return t.ok() ? t.value() : json();
  };
  ASSERT_TRUE(wait_for([&] { return selected_button() == "Update Selected (20)"; }, 10s))
      << selected_button().dump();
  auto confirm = [&](const std::string& button, const std::string& title, std::size_t count) {
    click(button);
    ASSERT_TRUE(wait_page([&](const json& p) { return p["modal"].is_object(); }, 10s, &shown))
        << shown.dump(1);
    EXPECT_EQ(shown["modal"]["title"], title);
    EXPECT_TRUE(shown["modal"]["body"].get<std::string>().starts_with(
        "Update " + std::to_string(count) + " boards?"))
        << shown["modal"].dump();
    click("#update-confirm-btn");
    ASSERT_TRUE(wait_page([](const json& p) { return p["modal"].is_null(); }, 10s, &shown));
  };
  const auto in_update = [](const json& b) {
    const auto& st = b["update_state"];
    return st.is_string() && st != "finished";
  };
  const auto count_in_update = [&](const json& listed, const std::set<std::string>* only) {
    return static_cast<std::size_t>(std::count_if(listed.begin(), listed.end(), [&](const json& b) {
      return in_update(b) && (only == nullptr || only->contains(b["ip"].get<std::string>()));
    }));
  };
  confirm("#update-selected-btn", "Confirm Update Selected", 20);
  ASSERT_TRUE(wait_for([&] { return count_in_update(seen = list(), &picked_ips) == 20; }, 10s))
      << seen.dump(1);
  EXPECT_EQ(count_in_update(seen, nullptr), 20u) << "only the picked ones";
  ASSERT_TRUE(
      wait_page([](const json& p) { return p["updateAll"] == "Update All (20)"; }, 10s, &shown))
      << shown.dump(1);
  confirm("#update-all-btn", "Confirm Update All", 20);

  // Three of the last in the queue taken out again by their rows' Cancel.
  ASSERT_TRUE(wait_for(
      [&] {
        seen = list();
        return std::count_if(seen.begin(), seen.end(),
                             [](const json& b) { return b["queue_position"].is_number(); }) >= 20;
      },
      10s))
      << seen.dump(1);
  std::vector<std::pair<int, std::string>> waiting;
  for (const auto& b : seen) {
    if (b["queue_position"].is_number()) {
      waiting.emplace_back(b["queue_position"].get<int>(), b["ip"].get<std::string>());
    }
  }
  std::sort(waiting.rbegin(), waiting.rend());
  const std::vector<std::string> cancelled = {waiting[0].second, waiting[1].second,
                                              waiting[2].second};
  std::set<std::string> cancelled_names;
  for (const auto& ip : cancelled) {
    cancelled_names.insert(name_at[ip]);
    click_labelled("Cancel update of " + name_at[ip]);
  }
  ASSERT_TRUE(wait_for(
      [&] {
        seen = list();
        return std::all_of(seen.begin(), seen.end(), [&](const json& b) {
          return !cancelled_names.contains(b["hostname"].get<std::string>()) ||
                 (!in_update(b) && b["update_available"] == true);
        });
      },
      10s))
      << seen.dump(1);
  std::size_t queued = 0;
  for (const auto& b : seen) {
    if (b["update_state"] == "queued") {
      ++queued;
      EXPECT_TRUE(b["queue_position"].is_number()) << b.dump();
    }
  }
  EXPECT_GE(queued, 20u) << "eight start, the others wait";

  // Every board's update ends (the never-back boards are given up and then
  // pruned; the refused ones are followed until their monitor gives up).
  // The last outcome each board was listed with: the never-back ones leave
  // the list a while after they are given up.
  std::map<std::string, json> last_outcome;
  ASSERT_TRUE(wait_for(
      [&] {
        seen = list();
        bool lost_listed = false;
        for (const auto& b : seen) {
          const auto name = b["hostname"].get<std::string>();
          if (b["update_outcome"].is_object()) {
            last_outcome[name] = b["update_outcome"];
          }
          lost_listed = lost_listed || name.starts_with("lost-");
        }
        return !seen.empty() && std::none_of(seen.begin(), seen.end(), in_update) && !lost_listed;
      },
      240s))
      << seen.dump(1);
  std::map<std::string, json> by_name;
  for (const auto& b : seen) {
    by_name[b["hostname"].get<std::string>()] = b;
  }
  std::size_t failed = 0;
  std::size_t expected_failed = 0;
  for (const auto& [name, p] : profile_of) {
    SCOPED_TRACE(name);
    const bool was_cancelled = cancelled_names.contains(name);
    const std::string prefix = p->prefix;
    expected_failed += !was_cancelled && prefix != "ok" && prefix != "lost" ? 1 : 0;
    if (prefix == "lost") {
      ASSERT_TRUE(last_outcome.count(name)) << "given up before it was pruned";
      EXPECT_EQ(last_outcome[name]["text"], p->outcome);
      EXPECT_FALSE(by_name.count(name)) << "given up, then pruned";
      continue;
    }
    ASSERT_TRUE(by_name.count(name));
    const json& b = by_name[name];
    if (was_cancelled) {
      EXPECT_TRUE(b["update_outcome"].is_null()) << b.dump();
      EXPECT_EQ(b["update_available"], true) << "offered again";
      EXPECT_EQ(sim_events(lab_dir_, "start " + name + " "), 0u) << "never started";
      continue;
    }
    ASSERT_TRUE(b["update_outcome"].is_object()) << b.dump();
    EXPECT_TRUE(b["update_outcome"]["text"].get<std::string>().starts_with(p->outcome))
        << b["update_outcome"].dump();
    EXPECT_EQ(b["update_outcome"]["kind"] == "updated", std::string(p->prefix) == "ok");
    failed += b["update_outcome"]["kind"] == "updated" ? 0 : 1;
    EXPECT_EQ(sim_events(lab_dir_, "start " + name + " "), 1u);
  }
  EXPECT_EQ(failed, expected_failed);

  // Never more than eight between start and end. The boards' own log says
  // when each start came and when a board was back (or refused it); a board
  // that never answered its start or never came back ended when the program
  // says so (its outcome's time, moved onto the monotonic clock).
  const auto wall_minus_mono =
      std::chrono::system_clock::now().time_since_epoch() - Clock::now().time_since_epoch();
  auto check_slots = [&](const std::vector<SimEvent>& log,
                         const std::map<std::string, json>& at_end) {
    struct Span {
      std::string name;
      Clock::time_point from;
      Clock::time_point to = Clock::time_point::max();
    };
    std::vector<Span> spans;
    std::map<std::string, std::size_t> open;
    for (const auto& e : log) {
      std::istringstream words(e.text);
      std::string what;
      std::string name;
      words >> what >> name;
      if (what == "start") {
        open[name] = spans.size();
        spans.push_back({name, e.at});
      } else if ((what == "back" || what == "refused") && open.count(name)) {
        spans[open[name]].to = e.at;
        open.erase(name);
      }
    }
    for (auto& [name, i] : open) {
      const auto it = at_end.find(name);
      if (it != at_end.end()) {
        // Both clocks are read in whole milliseconds: the end may show the
        // same millisecond as the start it made room for, or one later.
        const auto wall =
            std::chrono::milliseconds(it->second["ended_at"].get<std::int64_t>()) - 2ms;
        spans[i].to =
            Clock::time_point(std::chrono::duration_cast<Clock::duration>(wall - wall_minus_mono));
      }
    }
    std::size_t most = 0;
    for (const auto& s : spans) {
      std::size_t running = 0;
      std::string who;
      for (const auto& other : spans) {
        if (other.from <= s.from && s.from < other.to) {
          ++running;
          who += " " + other.name + "(" +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         (other.to == Clock::time_point::max() ? s.from : other.to) - s.from)
                         .count()) +
                 " ms left)";
        }
      }
      if (running > most) {
        most = running;
        std::printf("[ queue ] %zu at the start of %s:%s\n", running, s.name.c_str(), who.c_str());
      }
    }
    return most;
  };
  const std::size_t most1 = check_slots(sim_log(lab_dir_), last_outcome);
  std::printf("[ queue ] at most %zu boards between start and end at once\n", most1);
  EXPECT_LE(most1, 8u);

  // Retry, from its button: the failed boards still listed, and only those, start again.
  const auto retry_button = [&] {
    const auto t = eval(
        "const b = document.getElementById('retry-failed-btn');"
        "return b.hidden ? null : b.textContent.trim();");
    return t.ok() ? t.value() : json();
  };
  ASSERT_TRUE(wait_for(
      [&] { return retry_button() == "Retry Failed (" + std::to_string(expected_failed) + ")"; },
      10s))
      << retry_button().dump();
  click("#retry-failed-btn");
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& [name, p] : profile_of) {
          const std::string prefix = p->prefix;
          if ((prefix == "same" || prefix == "busy" || prefix == "mute") &&
              !cancelled_names.contains(name) && sim_events(lab_dir_, "start " + name + " ") < 2) {
            return false;
          }
        }
        return true;
      },
      120s));
  for (const auto& [name, p] : profile_of) {
    const std::string prefix = p->prefix;
    const bool was_cancelled = cancelled_names.contains(name);
    const std::size_t expected = was_cancelled ? 0 : (prefix == "ok" || prefix == "lost") ? 1 : 2;
    EXPECT_EQ(sim_events(lab_dir_, "start " + name + " "), expected) << name;
  }
}

}  // namespace
}  // namespace tolvo::test
