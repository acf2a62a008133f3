// Obtaining the registration token on a customer's node: the node
// configuration, the token bootstrapper and the dot-env token file.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"

namespace tv::bootstrap {

inline constexpr std::string_view kNodeConfPath = "/opt/ostrel/tarq/conf/node.conf";
inline constexpr std::string_view kTokenEnvKey = "VOUCH_TOKEN";

struct NodeConf {
  std::string CustomerID;
  std::string FleetInstanceID;
  std::string ManagementHTTPSEndpoint;
  std::string NodePrivateKeyPem;
  std::string NodePublicKeyPem;
  std::optional<std::string> VouchToken;
};

Result<NodeConf> GetNodeConf();

class Bootstrapper {
 public:
  // Runs until a token has been saved to the dot-env file and put into the
  // process environment as VOUCH_TOKEN.
  boost::asio::awaitable<void> Do(std::chrono::seconds period);

 private:
  friend Bootstrapper NewBootstrapper(std::string, std::optional<std::string>, log::LoggerPtr, NodeConf);
  std::string configEnvFilePath_;
  log::LoggerPtr logger_;
  NodeConf nodeConf_;
};

Bootstrapper NewBootstrapper(std::string configEnvFilePath, std::optional<std::string> additionalCAs,
                             log::LoggerPtr logger, NodeConf nodeConf);

// Exactly three ":"-separated fields, the first in standard base64.
bool IsValidToken(std::string_view token);
// Saves the token to a dot-env file unless the file already exists.
Status BackupTokenToDisk(const std::string& token, const std::string& path, const log::LoggerPtr& logger);
// True unless the path is known not to exist.
bool ExistsOnDisk(const std::string& path);
// Appends to the file, creating it (0600) and its directories (0755).
Status WriteStringToFile(std::string_view contents, const std::string& path);

}  // namespace tv::bootstrap
