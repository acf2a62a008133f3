#include <gtest/gtest.h>

#include "support/env.hpp"
#include "zavo/pkg/config/client_common.hpp"

namespace tv::zavo::config {
namespace {

TEST(ZavoConfigTest, CompletionFillsOnlyWhatIsEmpty) {
  tvtest::ScopedEnv lower("http_proxy", "http://env-proxy:3128");
  tvtest::ScopedEnv upper("HTTP_PROXY", "http://upper-is-ignored:1");

  ClientCommonConfig c;
  c.ServerAddr = "tunnel.example";
  c.Transport.Protocol = "wss";
  c.Complete();
  EXPECT_EQ(c.ServerAddr, "tunnel.example");
  EXPECT_EQ(c.ServerPort, 7000);
  EXPECT_EQ(c.LoginFailExit, true);
  EXPECT_EQ(c.Auth.Method, "token");
  EXPECT_EQ(c.Auth.Token, "");
  EXPECT_EQ(c.Transport.Protocol, "wss");
  EXPECT_EQ(c.Transport.WireProtocol, "v1");
  EXPECT_EQ(c.Transport.DialServerTimeout, 10);
  EXPECT_EQ(c.Transport.DialServerKeepAlive, 7200);
  EXPECT_EQ(c.Transport.ProxyURL, "http://env-proxy:3128");
  EXPECT_EQ(c.Transport.PoolCount, 1);
  EXPECT_EQ(c.Transport.TCPMux, true);
  EXPECT_EQ(c.Transport.TCPMuxKeepaliveInterval, 30);
  EXPECT_EQ(c.Transport.HeartbeatInterval, -1);
  EXPECT_EQ(c.Transport.HeartbeatTimeout, -1);
  EXPECT_EQ(c.Transport.TLS.Enable, true);

  // Set values stay; the heartbeat follows a multiplexer switched off.
  ClientCommonConfig d;
  d.Transport.ProxyURL = "socks5://configured:1080";
  d.Transport.TCPMux = false;
  d.LoginFailExit = false;
  d.Complete();
  EXPECT_EQ(d.ServerAddr, "0.0.0.0");
  EXPECT_EQ(d.Transport.ProxyURL, "socks5://configured:1080");
  EXPECT_EQ(d.LoginFailExit, false);
  EXPECT_EQ(d.Transport.HeartbeatInterval, 30);
  EXPECT_EQ(d.Transport.HeartbeatTimeout, 90);
}

}  // namespace
}  // namespace tv::zavo::config
