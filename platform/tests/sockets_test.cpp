#include "platform/sockets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace platform {
namespace {

// The same numbers on both systems.
constexpr int inet = 2;
constexpr int stream = 1;
constexpr int tcp = 6;

constexpr std::array<std::uint8_t, 16> loopback = {127, 0, 0, 1};

TEST(Sockets, BoundSocketHasTheLoopbackNameAndADuplicateOutlivesTheOriginal) {
  auto socket = open_socket(inet, stream, tcp);
  ASSERT_TRUE(socket) << describe(socket.error());
  ASSERT_TRUE(bind_ipv4_loopback(*socket));
  auto name = socket_name(*socket);
  ASSERT_TRUE(name) << describe(name.error());
  EXPECT_FALSE(name->ipv6);
  EXPECT_EQ(name->address, loopback);
  EXPECT_NE(name->port, 0) << "port 0 picks a free port";

  auto copy = duplicate_socket(*socket);
  ASSERT_TRUE(copy) << describe(copy.error());
  EXPECT_NE(copy->native(), socket->native());
  // Closing one handle leaves the socket to the other.
  socket->reset();
  auto copy_name = socket_name(*copy);
  ASSERT_TRUE(copy_name) << describe(copy_name.error());
  EXPECT_EQ(*copy_name, *name);
}

}  // namespace
}  // namespace platform
