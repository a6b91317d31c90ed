// A proxy's answers to the tunnels we ask of it: the HTTP CONNECT status
// line and header, and the SOCKS5 method choice, authentication answer and
// CONNECT reply (with its address of any type), read in pieces.
//
// Input: a byte choosing the tunnel and whether the proxy has credentials,
// a byte for the read size, then the proxy's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "network/proxy_tunnel.h"
#include "scripted_conn.h"

using namespace qorv;
using namespace qorv::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  FuzzedDataProvider in(data, size);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  const std::size_t step = in.ConsumeIntegralInRange<std::size_t>(1, 600);
  fuzz::ScriptedConn conn(in.ConsumeRemainingBytesAsString(), step);
  ProxyConfig proxy;
  proxy.host = "127.0.0.1";
  proxy.port = "1080";
  if (mode & 2) {
    proxy.has_auth = true;
    proxy.username = "user";
    proxy.password = "secret-password";
  }
  const std::string_view target = (mode & 4) ? "example.com:443" : "10.1.2.3:80";
  Status st;
  if (mode & 1) {
    proxy.scheme = "socks5";
    st = SOCKS5Tunnel(Context::Background(), conn, proxy, target, Conn::Duration::zero());
  } else {
    proxy.scheme = "http";
    st = HTTPConnectTunnel(Context::Background(), conn, proxy, target, Conn::Duration::zero());
  }
  // A refusal never repeats the credentials.
  // (unless the server's own bytes held them: its reply is quoted)
  if (!st && st.error().Message().find("secret-password") != std::string::npos &&
      fuzz::AsText(data, size).find("secret-password") == std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}
