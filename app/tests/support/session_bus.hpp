// A private D-Bus session bus for one test: its own dbus-daemon on a socket in
// a fresh folder, with no service activation, ended with the object.
#pragma once

#include <memory>
#include <string>

#include "lab.hpp"

namespace tolvo::test {

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // "unix:path=..." once the daemon listens; empty when it could not start.
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const std::string& why() const { return why_; }

 private:
  std::string dir_;
  std::string address_;
  std::string why_;
  std::unique_ptr<Process> daemon_;
};

}  // namespace tolvo::test
