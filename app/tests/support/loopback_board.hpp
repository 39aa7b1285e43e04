// A board on a loopback address: answers GET /system_state over HTTP with a
// reply the test sets, and, when asked to, answers presence probes over UDP
// with an announcement of its own address ("lab-1", Gorlen X2, 2.4.0, MAC
// 00:1a:2b:3c:4d:5e), the way a board answers the prober's address and port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"

namespace tolvo::test {

ServerReply answer(unsigned status, std::string body);

struct LoopbackBoardOptions {
  ServerReply system_state = answer(404, "");
  // 0: a free port. The program asks every board on one port, so the boards
  // of one test share it: the first picks it, the others are given it.
  std::uint16_t http_port = 0;
  // Also answer presence probes, on a free UDP port of the same address.
  bool presence = false;
};

class LoopbackBoard {
 public:
  LoopbackBoard(const std::string& address, LoopbackBoardOptions options);
  LoopbackBoard(const std::string& address, ServerReply system_state, std::uint16_t http_port = 0);
  ~LoopbackBoard();
  LoopbackBoard(const LoopbackBoard&) = delete;
  LoopbackBoard& operator=(const LoopbackBoard&) = delete;

  // ---- HTTP
  [[nodiscard]] std::uint16_t http_port() const { return server_.port(); }
  // Requests of any kind received so far.
  [[nodiscard]] std::size_t requests() const { return server_.requests().size(); }
  void set_system_state(ServerReply reply);

  // ---- presence (options.presence)
  [[nodiscard]] std::uint16_t presence_port() const { return presence_port_; }
  // Answers at most `n` more probes.
  void answer_probes(int n) { answers_left_ = n; }
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> probes() const;
  [[nodiscard]] std::size_t probe_count() const { return probes().size(); }
  std::atomic<std::size_t> announce_size{137};

 private:
  void answer_presence();

  std::string address_;
  mutable std::mutex mutex_;
  ServerReply system_state_;
  TestHttpServer server_;
  int presence_fd_ = -1;
  std::uint16_t presence_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_left_{0};
  std::vector<std::chrono::steady_clock::time_point> probes_;
  std::thread presence_thread_;
};

}  // namespace tolvo::test
