// Runs a coroutine to its end on a fresh event loop, for tests.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace tvtest {

// Runs a coroutine on a fresh io_context until it and everything it
// started have finished, and returns its result.
template <class F>
auto RunCo(F f) {
  boost::asio::io_context ioc;
  using R = typename decltype(f(ioc.get_executor()))::value_type;
  std::optional<R> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await f(ioc.get_executor())); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return std::move(*out);
}

}  // namespace tvtest
