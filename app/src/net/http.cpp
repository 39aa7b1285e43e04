// Placeholder until the HTTP client lands.
#include "net/http.hpp"

namespace tolvo::net {

boost::asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest) const {
  co_return Error{"not available"};
}
boost::asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url) const {
  HttpRequest r;
  r.url = std::move(url);
  co_return co_await send(std::move(r));
}
Result<HttpClient> make_http_client(HttpClientOptions options) {
  return HttpClient(std::move(options));
}
std::string reason_phrase(unsigned) {
  return "<unknown status code>";
}

}  // namespace tolvo::net
