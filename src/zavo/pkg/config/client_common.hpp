// The tunnel client's configuration. The caller fills in what it knows;
// Complete applies the defaults to everything left empty (empty strings,
// zero numbers, unset optional flags) and keeps what is set. Once completed
// the record is read-only and shared.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tv::zavo::config {

struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string TrustedCaFile;
  std::string ServerName;  // empty: ServerAddr
};

struct TLSClientConfig : TLSConfig {
  std::optional<bool> Enable;  // default true
};

struct ClientTransportConfig {
  std::string Protocol;            // default "tcp"; this system uses "wss"
  std::string WireProtocol;        // default "v1"
  int64_t DialServerTimeout = 0;   // seconds, default 10
  int64_t DialServerKeepAlive = 0; // seconds, default 7200
  std::string ProxyURL;            // default: $http_proxy (lower case only)
  int64_t PoolCount = 0;           // default 1
  std::optional<bool> TCPMux;      // default true
  int64_t TCPMuxKeepaliveInterval = 0;  // seconds, default 30
  int64_t HeartbeatInterval = 0;   // seconds; default -1 with TCPMux, else 30
  int64_t HeartbeatTimeout = 0;    // seconds; default -1 with TCPMux, else 90
  TLSClientConfig TLS;
};

struct AuthClientConfig {
  std::string Method;  // default "token"
  std::vector<std::string> AdditionalScopes;  // "HeartBeats", "NewWorkConns"
  std::string Token;
};

struct ClientCommonConfig {
  AuthClientConfig Auth;
  std::string User;
  std::string ServerAddr;   // default "0.0.0.0"
  int64_t ServerPort = 0;   // default 7000
  std::optional<bool> LoginFailExit;  // default true
  std::string ClientID;
  std::map<std::string, std::string> Metadatas;
  std::vector<std::string> Start;  // proxies to start; empty: all
  ClientTransportConfig Transport;

  // Applies the defaults; reads $http_proxy when Transport.ProxyURL is empty.
  void Complete();
};

}  // namespace tv::zavo::config
