#pragma once
// A local HTTP proxy on 127.0.0.1, port chosen by the system, on a thread of its own, that
// only tunnels: a CONNECT to a mapped host on port 443 (the download host, and any host a
// test names) is joined to the mapped local port; any other target gets 502. It can refuse
// tunnels with 407 or 403 instead, and counts the CONNECTs it saw. Requests other than CONNECT
// get 405, or a reply a test sets; their heads are kept. With the answer Ntlm it first asks
// for NTLM on the kept-alive connection, sends a challenge to the negotiate message and lets
// the tunnel through after the authenticate message, whose names it keeps (it checks no
// response: it knows no password); NtlmThenHold holds the authenticate message unanswered;
// with Hold it reads the request and never answers. It stops when destroyed.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class ConnectProxy {
 public:
  enum class Answer { Tunnel, ProxyAuthRequired, Forbidden, Ntlm, NtlmThenHold, Hold };

  // What an NTLM authenticate message named: the logon's user and domain, the workstation,
  // and the length of the NT response (0 for an anonymous logon).
  struct NtlmLogon {
    std::string user;
    std::string domain;
    std::string workstation;
    std::size_t nt_response_size = 0;
  };

  // Maps the download host on 443 to `origin_port` of 127.0.0.1.
  explicit ConnectProxy(std::uint16_t origin_port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "host:port" as a CONNECT names it, to a local port.
  void map(const std::string& authority, std::uint16_t local_port);
  void set_answer(Answer answer);
  // The next `count` CONNECTs are refused with 407 (Negotiate and NTLM offered) whatever the
  // answer, as a proxy refuses a client that does not authenticate.
  void refuse_next(std::size_t count);
  // Bytes sent in the same write as the 200 of each tunnel, before anything of the target's.
  void set_greeting(std::string bytes);
  // The whole answer (head and body) to every request that is not a CONNECT.
  void set_plain_reply(std::string raw);

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::size_t connects() const;
  std::vector<std::string> connect_targets() const;
  // The heads of the requests other than CONNECT, as received.
  std::vector<std::string> plain_requests() const;
  std::vector<NtlmLogon> ntlm_logons() const;
  // Connections from clients that are still open.
  std::size_t open_connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
