// The program's one spelling of Boost.Asio: the short namespace name, and the
// completion token of an awaited operation that hands its error code back in
// a tuple instead of throwing it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace tolvo {

// `auto [ec, n] = co_await op(..., use_nothrow_awaitable);`
inline constexpr auto use_nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace tolvo
