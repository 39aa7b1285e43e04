// One simulated board on the network: its HTTP listener (system state, start
// request, WebSocket progress), its update play and its LLDP sender.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "board_state.hpp"
#include "lldp_sender.hpp"

namespace board_sim {

using Log = std::function<void(const std::string&)>;

// A message queued for one WebSocket client.
struct Outgoing {
  enum class Kind { text, binary, ping, close } kind = Kind::text;
  std::string payload;
};

struct WsSession {
  explicit WsSession(boost::beast::tcp_stream stream);
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
  std::deque<Outgoing> queue;
  boost::asio::steady_timer wake;
  bool closed = false;
  void push(Outgoing message);
  void drop();  // closes the connection at once, as a restarting board does
};

class BoardServer : public std::enable_shared_from_this<BoardServer> {
 public:
  BoardServer(boost::asio::any_io_executor ex, BoardConfig config, Log events);

  // Opens the listener (unless the board has none) and the LLDP sender; an
  // error text when the listener cannot be had. LLDP problems only go to stderr.
  [[nodiscard]] std::string start();
  // Closes everything; the board is gone.
  void stop();

  [[nodiscard]] const BoardState& state() const { return state_; }
  [[nodiscard]] bool answers_presence() const {
    return !stopped_ && state_.config().presence && state_.online();
  }

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  std::string open_listener();
  void close_listener();
  void drop_connections();
  boost::asio::awaitable<void> accept_loop(std::shared_ptr<BoardServer> self,
                                           std::shared_ptr<boost::asio::ip::tcp::acceptor> acc);
  boost::asio::awaitable<void> http_session(std::shared_ptr<BoardServer> self,
                                            std::shared_ptr<boost::beast::tcp_stream> stream);
  // Answers one request; false when the connection must end.
  boost::asio::awaitable<bool> handle(std::shared_ptr<boost::beast::tcp_stream> stream,
                                      Request req);
  boost::asio::awaitable<bool> answer_system_state(std::shared_ptr<boost::beast::tcp_stream> stream,
                                                   const Request& req);
  boost::asio::awaitable<void> upgrade(std::shared_ptr<boost::beast::tcp_stream> stream,
                                       Request req);
  boost::asio::awaitable<void> ws_writer(std::shared_ptr<BoardServer> self,
                                         std::shared_ptr<WsSession> s);
  boost::asio::awaitable<void> ws_reader(std::shared_ptr<WsSession> s);
  boost::asio::awaitable<bool> send(boost::beast::tcp_stream& stream, Response res);
  boost::asio::awaitable<void> wait_for_close(boost::beast::tcp_stream& stream);
  [[nodiscard]] Response make(const Request& req, boost::beast::http::status status,
                              std::string content_type, std::string body) const;

  // Update play (update_play.cpp).
  void start_update();
  boost::asio::awaitable<void> play_update(std::shared_ptr<BoardServer> self);
  boost::asio::awaitable<bool> pause(ms duration);
  void publish_report();

  boost::asio::any_io_executor ex_;
  BoardState state_;
  Log events_;
  bool stopped_ = false;
  bool read_logged_ = false;  // "read NAME" went to the event log
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::list<std::weak_ptr<boost::beast::tcp_stream>> http_conns_;
  std::list<std::weak_ptr<WsSession>> ws_sessions_;
  boost::asio::steady_timer play_timer_;
  std::optional<LldpSender> lldp_;
};

}  // namespace board_sim
