// What a successful login hands to the control session.
#pragma once
#include <memory>
#include <string>

#include "zavo/client/connector.hpp"
#include "zavo/pkg/auth/auth.hpp"
#include "zavo/pkg/msg/frame.hpp"

namespace tv::zavo::client {

struct SessionContext {
  ClientConfigPtr Common;
  std::string RunID;
  // Messages through the encrypted control stream, byte operations on the
  // raw stream.
  msg::MsgConn::Ptr Conn;
  std::shared_ptr<auth::ClientAuth> Auth;
  // Further streams of the same session, for work connections.
  MessageConnector::Ptr Connector;
};

}  // namespace tv::zavo::client
