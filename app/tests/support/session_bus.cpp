/*
 * Starts a dbus-daemon with a configuration and socket in a new temporary folder. The constructor
 * does not throw for the failures it checks: it records the reason in why_ and leaves address_
 * empty, so callers test the address before they use the bus. The destructor lets go of the daemon
 * first and then deletes the folder.
 */
#include "session_bus.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "test_support.hpp"

namespace tolvo::test {

SessionBus::SessionBus() {
  // A writable array, because mkdtemp puts the name it chose in place of the X characters.
  char pattern[] = "/tmp/tolvo-bus-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    why_ = "cannot make a folder for the bus";
    return;
  }
  // Set only once the folder exists, so the destructor has nothing to remove after a failed
  // mkdtemp.
  dir_ = pattern;
  const std::string socket = dir_ + "/bus";
  // Whoever connects may own any name and talk to anyone; nothing is started
  // on demand, so no desktop service of this machine joins in.
  std::ofstream(dir_ + "/bus.conf") << "<busconfig>\n"
                                       "  <type>session</type>\n"
                                       "  <listen>unix:path="
                                    << socket
                                    << "</listen>\n"
                                       "  <auth>EXTERNAL</auth>\n"
                                       "  <policy context=\"default\">\n"
                                       "    <allow user=\"*\"/>\n"
                                       "    <allow own=\"*\"/>\n"
                                       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                       "    <allow eavesdrop=\"true\"/>\n"
                                       "  </policy>\n"
                                       "</busconfig>\n";
  auto started = Process::start({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                                 "--nopidfile", "--print-address"});
  if (!started) {
    why_ = "dbus-daemon did not start: " + started.error();
    return;
  }
  daemon_ = std::move(*started);
  // The daemon prints its address once it listens, so clients can connect after this line appears.
  if (!daemon_->wait_for_line("unix:path=", std::chrono::seconds(10))) {
    why_ = "dbus-daemon printed no address";
    daemon_.reset();
    return;
  }
  address_ = "unix:path=" + socket;
}

SessionBus::~SessionBus() {
  daemon_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace tolvo::test
