#include "platform/pipe_stream.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>
#endif

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/system.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wine.hpp"

namespace platform {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint32_t first_mode = pipe_open_mode::access_duplex | pipe_open_mode::overlapped |
                                     pipe_open_mode::first_pipe_instance;
constexpr std::uint32_t byte_mode = pipe_mode::type_byte | pipe_mode::readmode_byte |
                                    pipe_mode::wait | pipe_mode::reject_remote_clients;

std::u16string unique_pipe_name() {
  const std::string suffix = random_name(12).value_or("fixed");
  return u"\\\\.\\pipe\\kiv-test-stream-" + std::u16string(suffix.begin(), suffix.end());
}

template <class T>
T run(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    result.emplace(std::move(value));
  });
  context.restart();
  context.run();
  return std::move(*result);
}

asio::awaitable<std::string> send(PipeStream& stream, std::string text) {
  std::size_t done = 0;
  while (done < text.size()) {
    auto [error, n] = co_await stream.write_some(std::as_bytes(std::span(text)).subspan(done));
    if (error) co_return "<write: " + error.message() + ">";
    done += n;
  }
  co_return text;
}

// Reads `size` bytes, or what came before the end ("<end>") or an error.
asio::awaitable<std::string> receive(PipeStream& stream, std::size_t size) {
  std::string got;
  std::array<std::byte, 256> buffer{};
  while (got.size() < size) {
    auto [error, n] = co_await stream.read_some(buffer);
    if (error == asio::error::eof) co_return got + "<end>";
    if (error) co_return got + "<read: " + error.message() + ">";
    got.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  co_return got;
}

class PipeStreamTest : public ::testing::Test {
 protected:
  Result<PipeStream> serve(PipeSecurity security = PipeSecurity::current_user_only) {
    auto instance = create_named_pipe(name, first_mode, byte_mode, pipe_unlimited_instances, 65536,
                                      65536, 0, security);
    if (!instance) return std::unexpected(instance.error());
    return PipeStream::serve(context.get_executor(), std::move(*instance));
  }

  std::u16string name = unique_pipe_name();
#ifndef _WIN32
  test_support::TempDir runtime_dir;
  test_support::ScopedVariable runtime{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
#endif
  asio::io_context context;
};

TEST_F(PipeStreamTest, ServedClientExchangesBytesAndEachSideSeesTheOthersEnd) {
  struct Row {
    const char* name;
    bool client_waits_first;  // the client opens only once the server waits
    bool server_closes;       // which side ends the connection
  };
  const Row rows[] = {
      {"client opens while the server waits, client ends", true, false},
      {"client opens before the wait, server ends", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    name = unique_pipe_name();
    auto server = serve();
    ASSERT_TRUE(server) << describe(server.error());
    std::optional<PipeStream> client;
    if (!row.client_waits_first) {
      auto opened = PipeStream::open_client(context.get_executor(), name);
      ASSERT_TRUE(opened) << describe(opened.error());
      client.emplace(std::move(*opened));
    }
    const std::string got = run(context, [&]() -> asio::awaitable<std::string> {
      auto opening = [&]() -> asio::awaitable<std::string> {
        if (!client) {
          auto opened = PipeStream::open_client(context.get_executor(), name);
          if (!opened) co_return "client open failed: " + describe(opened.error());
          client.emplace(std::move(*opened));
        }
        co_return "";
      };
      auto waiting = server->wait_for_client();
      std::string seen;
      if (row.client_waits_first) {
        auto both = co_await (std::move(waiting) && opening());
        if (!std::get<0>(both)) co_return "wait failed: " + describe(std::get<0>(both).error());
        seen += std::get<1>(both);
      } else {
        auto waited = co_await std::move(waiting);
        if (!waited) co_return "wait failed: " + describe(waited.error());
      }
      seen += co_await send(*client, "to the server|");
      seen += co_await receive(*server, 14);
      // More than the pipe's buffers hold: the write completes only as the client reads.
      auto both = co_await (send(*server, std::string(70000, 'b')) && receive(*client, 70000));
      seen += std::get<0>(both) + std::to_string(std::get<1>(both).size());
      PipeStream& closing = row.server_closes ? *server : *client;
      PipeStream& staying = row.server_closes ? *client : *server;
      closing.close();
      seen += " " + co_await receive(staying, 1);
      co_return seen;
    }());
    EXPECT_EQ(got, "to the server|to the server|" + std::string(70000, 'b') + "70000 <end>");
  }
}

TEST_F(PipeStreamTest, ADroppedWaitLeavesTheInstanceToTheNextWait) {
  auto server = serve();
  ASSERT_TRUE(server) << describe(server.error());
  const std::string got = run(context, [&]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(context, std::chrono::milliseconds(50));
    auto first = co_await (server->wait_for_client() || timer.async_wait(asio::use_awaitable));
    std::string seen = first.index() == 1 ? "dropped" : "a client came from nowhere";
    auto client = PipeStream::open_client(context.get_executor(), name);
    if (!client) co_return seen + ", then no client: " + describe(client.error());
    auto waited = co_await server->wait_for_client();
    if (!waited) co_return seen + ", then the wait failed: " + describe(waited.error());
    co_return seen + ", then " + co_await send(*client, "served") + " " +
        co_await receive(*server, 6);
  }());
  EXPECT_EQ(got, "dropped, then served served");
}

#ifdef _WIN32
// Windows' own case: a client that closes before the server waits is no client at all.
TEST_F(PipeStreamTest, AClientThatCameAndWentBeforeTheWaitLeavesItToTheNext) {
  auto server = serve();
  ASSERT_TRUE(server) << describe(server.error());
  {
    auto gone = PipeStream::open_client(context.get_executor(), name);
    ASSERT_TRUE(gone) << describe(gone.error());
  }
  std::optional<PipeStream> client;
  // The instance is busy until the wait has let the first client go.
  auto open_when_free = [&]() -> asio::awaitable<std::string> {
    for (int turn = 0; turn < 1000; ++turn) {
      auto opened = PipeStream::open_client(context.get_executor(), name);
      if (opened) {
        client.emplace(std::move(*opened));
        co_return "";
      }
      if (opened.error().code != 231) co_return "no second client: " + describe(opened.error());
      asio::steady_timer pause(context, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return "the instance stayed busy";
  };
  const std::string got = run(context, [&]() -> asio::awaitable<std::string> {
    auto both = co_await (server->wait_for_client() && open_when_free());
    if (!std::get<0>(both)) co_return "the wait failed: " + describe(std::get<0>(both).error());
    if (!client) co_return std::get<1>(both);
    co_return co_await send(*client, "second") + " " + co_await receive(*server, 6);
  }());
  EXPECT_EQ(got, "second second");
}
#endif

#ifdef _WIN32
std::wstring token_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  LPWSTR text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::wstring sid = text != nullptr ? text : L"";
  ::LocalFree(text);
  return sid;
}

// The DACL of an instance, as the system reads it back: "protected" and its entries as
// type, mask and SID.
std::wstring dacl_of(HANDLE pipe) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"<no security info>";
  }
  std::wstring text;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  if ((control & SE_DACL_PROTECTED) != 0) text += L"protected";
  if (dacl == nullptr) text += L" null DACL";
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ::GetAce(dacl, i, &ace);
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      text += L" other entry";
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPWSTR sid = nullptr;
    ::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid);
    // All access, generic or mapped to the pipe's specific rights.
    const bool all =
        allowed->Mask == GENERIC_ALL || (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    text += std::wstring(L" allow ") + (all ? L"all" : L"some") + L" " + (sid ? sid : L"?");
    ::LocalFree(sid);
  }
  ::LocalFree(descriptor);
  return text;
}

TEST(PipeSecurityTest, OnlyTheCurrentUserIsGrantedAccess) {
  const std::u16string name = unique_pipe_name();
  auto instance = create_named_pipe(name, first_mode, byte_mode, pipe_unlimited_instances, 65536,
                                    65536, 0, PipeSecurity::current_user_only);
  ASSERT_TRUE(instance) << describe(instance.error());
  const std::wstring expected = L"protected allow all " + token_user_sid();
  EXPECT_EQ(dacl_of(reinterpret_cast<HANDLE>(instance->handle())), expected);
  // Whether another account's open is refused needs a second account's token, which a
  // test run does not have; under Wine every process runs as the one Unix user anyway.
  auto defaulted = create_named_pipe(unique_pipe_name(), first_mode, byte_mode,
                                     pipe_unlimited_instances, 65536, 65536, 0);
  ASSERT_TRUE(defaulted) << describe(defaulted.error());
  EXPECT_NE(dacl_of(reinterpret_cast<HANDLE>(defaulted->handle())), expected);
}
#endif

}  // namespace
}  // namespace platform
