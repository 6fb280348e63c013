// The download benchmark's two halves. "serve <dir>": the local origin (a generated body at
// /bench of the size given by KIV_BENCH_BYTES) behind the CONNECT proxy; writes the CA to
// <dir>/ca.pem and the proxy's port to <dir>/proxy-port, and serves until standard input
// closes. "fetch <dir>": downloads https://<download host>/bench through that proxy with the
// client, and prints the seconds taken, the bytes and the peak resident set in KiB.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "http-client/tests/loop.hpp"
#include "http-client/transport.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/https_origin.hpp"

namespace {

namespace asio = boost::asio;
using namespace http_client;

std::uint64_t body_size() {
  const char* text = std::getenv("KIV_BENCH_BYTES");
  return text != nullptr ? std::stoull(text) : (512ull << 20);
}

int serve(const std::string& dir) {
  test_support::TestCa ca;
  const std::uint64_t size = body_size();
  test_support::HttpsOrigin origin(ca, [size](const test_support::OriginRequest&) {
    test_support::OriginReply reply;
    reply.generated_size = size;
    return reply;
  });
  test_support::ConnectProxy proxy(origin.port());
  std::ofstream(dir + "/ca.pem") << ca.certificate_pem();
  std::ofstream(dir + "/proxy-port") << proxy.port() << "\n";
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int fetch(const std::string& dir) {
  std::ifstream ca_file(dir + "/ca.pem");
  const std::string ca((std::istreambuf_iterator<char>(ca_file)), std::istreambuf_iterator<char>());
  std::ifstream port_file(dir + "/proxy-port");
  std::string port;
  port_file >> port;

  TransportBuilder builder;
  builder.builtin_roots(false);
  builder.add_root_certificate(*TransportCertificate::from_pem(ca));
  builder.proxy(*TransportProxy::parse("http://127.0.0.1:" + port));
  auto transport = *std::move(builder).build();
  auto request = *TransportRequest::make(
      "GET", *utils::url::parse("https://" + std::string(KIV_DOWNLOAD_HOST) + "/bench"));

  http_client::testing::Loop loop;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t bytes =
      loop.run([](std::shared_ptr<TransportClient> transport,
                  TransportRequest request) -> asio::awaitable<std::uint64_t> {
        std::uint64_t total = 0;
        auto response = co_await transport->execute(std::move(request));
        if (!response) co_return 0;
        for (;;) {
          auto frame = co_await response->body.next_frame();
          if (!frame || !*frame) break;
          if (auto* data = std::get_if<std::string>(&(*frame)->content)) total += data->size();
        }
        co_return total;
      }(transport, std::move(request)));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %llu %ld\n", seconds, static_cast<unsigned long long>(bytes), usage.ru_maxrss);
  return bytes == body_size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s serve|fetch <dir>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "serve") return serve(argv[2]);
  if (mode == "fetch") return fetch(argv[2]);
  return 2;
}
