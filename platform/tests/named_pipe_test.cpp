#include "platform/named_pipe.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/system.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wine.hpp"

namespace platform {
namespace {

constexpr std::uint32_t first_mode = pipe_open_mode::access_duplex | pipe_open_mode::overlapped |
                                     pipe_open_mode::first_pipe_instance;
constexpr std::uint32_t later_mode = pipe_open_mode::access_duplex | pipe_open_mode::overlapped;
constexpr std::uint32_t byte_mode = pipe_mode::type_byte | pipe_mode::readmode_byte |
                                    pipe_mode::wait | pipe_mode::reject_remote_clients;

// Pipe names are global to the machine on Windows: each test takes a name of its own.
std::u16string unique_pipe_name() {
  const std::string suffix = random_name(12).value_or("fixed");
  return u"\\\\.\\pipe\\kiv-test-pipe-" + std::u16string(suffix.begin(), suffix.end());
}

Result<NamedPipeInstance> create(const std::u16string& name, std::uint32_t open_mode) {
  return create_named_pipe(name, open_mode, byte_mode, pipe_unlimited_instances, 65536, 65536, 0);
}

class NamedPipeTest : public ::testing::Test {
 protected:
  std::u16string name = unique_pipe_name();
#ifndef _WIN32
  test_support::TempDir runtime_dir;
  test_support::ScopedVariable runtime{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  std::filesystem::path file = runtime_dir.path() / std::string(name.begin() + 9, name.end());
#endif
};

// Wine makes a second first instance of a name as if the flag were not there.
#define SKIP_WITHOUT_FIRST_PIPE_INSTANCE()                                                 \
  if (test_support::running_under_wine()) {                                                \
    GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE: it makes a second first " \
                    "instance of a name that exists";                                      \
  }

std::string exchange(const Handle& from, const Handle& to, const std::string& text) {
  EXPECT_TRUE(write_all(from, text));
  auto got = read_up_to(to, text.size());
  return got ? *got : std::string("<read failed>");
}

TEST_F(NamedPipeTest, ClientConnectsToAnInstanceAndBytesFlowBothWays) {
  auto server = create(name, first_mode);
  ASSERT_TRUE(server) << describe(server.error());
#ifndef _WIN32
  EXPECT_TRUE(std::filesystem::is_socket(file));
#endif
  auto waiting = connect_named_pipe(*server);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);

  auto client = open_named_pipe(name);
  ASSERT_TRUE(client) << describe(client.error());
  // A client that connected before the wait counts as connected.
  auto connected = connect_named_pipe(*server);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(*connected);
  EXPECT_TRUE(server->connected());
  Handle connection = server->release_connection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(exchange(*client, connection, "hello"), "hello");
  EXPECT_EQ(exchange(connection, *client, "back"), "back");
  // The client's end reads the end of the stream once the server's has gone.
  connection.reset();
  auto after = read_up_to(*client, 16);
  ASSERT_TRUE(after) << describe(after.error());
  EXPECT_EQ(*after, "");
}

TEST_F(NamedPipeTest, FirstInstanceOfAnExistingNameIsRefused) {
  SKIP_WITHOUT_FIRST_PIPE_INSTANCE();
  auto first = create(name, first_mode);
  ASSERT_TRUE(first);
  auto again = create(name, first_mode);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, win32_error::access_denied);
}

TEST_F(NamedPipeTest, LaterInstancesShareTheNameUntilTheLastCloses) {
  auto first = create(name, first_mode);
  ASSERT_TRUE(first);
  auto later = create(name, later_mode);
  ASSERT_TRUE(later) << describe(later.error());
  *first = NamedPipeInstance();
#ifndef _WIN32
  EXPECT_TRUE(std::filesystem::exists(file));
#endif
  // The later instance alone still serves the name.
  auto client = open_named_pipe(name);
  ASSERT_TRUE(client) << describe(client.error());
  ASSERT_TRUE(connect_named_pipe(*later).value_or(false));
  *later = NamedPipeInstance();
  client->reset();
#ifndef _WIN32
  EXPECT_FALSE(std::filesystem::exists(file));
#endif
  auto gone = open_named_pipe(name);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, win32_error::file_not_found);
}

TEST_F(NamedPipeTest, NameLastsFromConnectionToNextInstanceAndEndsWithTheListeningOne) {
  auto server = create(name, first_mode);
  ASSERT_TRUE(server);
  auto client = open_named_pipe(name);
  ASSERT_TRUE(client);
  ASSERT_TRUE(connect_named_pipe(*server).value_or(false));
  // A server loop creates its next instance right after a connection: the name never lapses.
#ifndef _WIN32
  EXPECT_TRUE(std::filesystem::exists(file));
#endif
  auto next = create(name, later_mode);
  ASSERT_TRUE(next) << describe(next.error());
  auto second_client = open_named_pipe(name);
  ASSERT_TRUE(second_client);
  ASSERT_TRUE(connect_named_pipe(*next).value_or(false));
  auto third = create(name, later_mode);
  ASSERT_TRUE(third);
#ifdef _WIN32
  // Every instance is a name of its own kind on Windows: the connected ones keep the name
  // alive, but a client finds no free instance once the listening one is gone.
  *third = NamedPipeInstance();
  auto busy = open_named_pipe(name);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, 231u) << "ERROR_PIPE_BUSY";
#else
  // Closing the listening instance ends the name while served connections go on.
  *third = NamedPipeInstance();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(open_named_pipe(name));
#endif
  Handle connection = server->release_connection();
  EXPECT_EQ(exchange(*client, connection, "still"), "still");
}

TEST_F(NamedPipeTest, ConnectedInstanceClosedWithoutNextInstanceEndsTheName) {
  auto server = create(name, first_mode);
  ASSERT_TRUE(server);
  auto client = open_named_pipe(name);
  ASSERT_TRUE(connect_named_pipe(*server).value_or(false));
  *server = NamedPipeInstance();
#ifndef _WIN32
  EXPECT_FALSE(std::filesystem::exists(file));
#endif
  auto next = open_named_pipe(name);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, win32_error::file_not_found);
}

#ifndef _WIN32
// A socket file bound by hand, listening or not.
int bind_socket_file(const std::filesystem::path& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  return fd;
}

TEST_F(NamedPipeTest, StaleSocketIsReplacedLiveOneOfAnotherServerRefused) {
  ::close(bind_socket_file(file, false));  // left behind by a server that is gone
  auto replaced = create(name, first_mode);
  ASSERT_TRUE(replaced) << describe(replaced.error());
  EXPECT_TRUE(open_named_pipe(name));
  *replaced = NamedPipeInstance();

  const int live = bind_socket_file(file, true);
  for (std::uint32_t mode : {first_mode, later_mode}) {
    auto refused = create(name, mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, win32_error::access_denied);
  }
  // The other server's file is not ours to remove.
  EXPECT_TRUE(std::filesystem::exists(file));
  ::close(live);
}
#endif

TEST_F(NamedPipeTest, NamesOutsideThePipeFormOrTooLongAreRefused) {
  struct Case {
    std::u16string name;
    std::uint32_t code;
  };
  const Case cases[] = {
      {u"kiv-test-pipe", 123},
#ifndef _WIN32
      {u"\\\\.\\pipe\\", 123},
      // A socket file name has no room for a slash nor for a long name.
      {u"\\\\.\\pipe\\a/b", 123},
      {u"\\\\.\\pipe\\" + std::u16string(120, u'x'), 206},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    auto result = create(c.name, first_mode);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
  }
}

#ifndef _WIN32
TEST(NamedPipeDirectoryTest, WithoutRuntimeDirectoryPipesLiveInThePrivateTmpDirectory) {
  test_support::ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  const std::u16string name = u"\\\\.\\pipe\\kiv-test-pipe-" + [] {
    std::u16string pid;
    for (char c : std::to_string(::getpid())) pid.push_back(c);
    return pid;
  }();
  auto server = create(name, first_mode);
  ASSERT_TRUE(server) << describe(server.error());
  const std::string directory = "/tmp/kiv-pipes-" + std::to_string(::getuid());
  struct stat info {};
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::getuid());
  EXPECT_TRUE(open_named_pipe(name));
}
#endif

}  // namespace
}  // namespace platform
