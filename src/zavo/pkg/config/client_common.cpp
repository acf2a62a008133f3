#include "zavo/pkg/config/client_common.hpp"

#include <cstdlib>

namespace tv::zavo::config {

void ClientCommonConfig::Complete() {
  if (ServerAddr.empty()) ServerAddr = "0.0.0.0";
  if (ServerPort == 0) ServerPort = 7000;
  if (!LoginFailExit) LoginFailExit = true;
  if (Auth.Method.empty()) Auth.Method = "token";

  auto& t = Transport;
  if (t.Protocol.empty()) t.Protocol = "tcp";
  if (t.WireProtocol.empty()) t.WireProtocol = "v1";
  if (t.DialServerTimeout == 0) t.DialServerTimeout = 10;
  if (t.DialServerKeepAlive == 0) t.DialServerKeepAlive = 7200;
  if (t.ProxyURL.empty()) {
    // Only the lower-case name, as the tunnel client has always read it.
    if (const char* p = std::getenv("http_proxy")) t.ProxyURL = p;
  }
  if (t.PoolCount == 0) t.PoolCount = 1;
  if (!t.TCPMux) t.TCPMux = true;
  if (t.TCPMuxKeepaliveInterval == 0) t.TCPMuxKeepaliveInterval = 30;
  // The heartbeat defaults follow the completed TCPMux.
  if (t.HeartbeatInterval == 0) t.HeartbeatInterval = *t.TCPMux ? -1 : 30;
  if (t.HeartbeatTimeout == 0) t.HeartbeatTimeout = *t.TCPMux ? -1 : 90;
  if (!t.TLS.Enable) t.TLS.Enable = true;
}

}  // namespace tv::zavo::config
