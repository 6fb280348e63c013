#pragma once
// The two directions of a byte copy run side by side until each has ended. Neither is
// cancelled because the other merely ended: a write to a TLS stream cannot be resumed once the
// engine took its bytes, so a pending write must be left to complete. The first failure
// stops the other direction, as does a cancellation from outside.

#include <array>
#include <cstddef>
#include <exception>
#include <expected>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/error_chain.hpp"

namespace http_client {

using DirectionResult = std::expected<void, IoError>;

inline boost::asio::awaitable<DirectionResult> run_both_directions(
    boost::asio::awaitable<DirectionResult> first, boost::asio::awaitable<DirectionResult> second) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  const auto until_failure = [](const std::exception_ptr& thrown, const DirectionResult& result) {
    return thrown || !result ? asio::cancellation_type::all : asio::cancellation_type::none;
  };
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(first), asio::deferred),
      asio::co_spawn(executor, std::move(second), asio::deferred));
  auto waiting = group.async_wait(until_failure, asio::use_awaitable);
  auto [order, first_thrown, first_result, second_thrown, second_result] =
      co_await std::move(waiting);
  // In the order they ended: the first failure is the outcome, not the cancellation it caused.
  const std::array<std::exception_ptr, 2> thrown{first_thrown, second_thrown};
  const std::array<DirectionResult*, 2> results{&first_result, &second_result};
  for (const std::size_t i : order) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    if (!*results[i]) co_return std::move(*results[i]);
  }
  co_return DirectionResult{};
}

}  // namespace http_client
