// Obtaining the registration token on a customer's node: the node
// configuration, the token bootstrapper and the dot-env token file.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace tv::net {
class Client;
}

namespace tv::bootstrap {

inline constexpr std::string_view kNodeConfPath = "/opt/ostrel/tarq/conf/node.conf";
inline constexpr std::string_view kTokenEnvKey = "VOUCH_TOKEN";
// Path of the management endpoint's token request, below its address.
inline constexpr std::string_view kGenerateTokenPath = "api/v1/internal/servicelayer/generateVouchToken";

struct NodeConf {
  std::string CustomerID;
  std::string FleetInstanceID;
  std::string ManagementHTTPSEndpoint;
  std::string NodePrivateKeyPem;
  std::string NodePublicKeyPem;
  std::optional<std::string> VouchToken;
};

// Decodes one node configuration record. Keys are optional; a key that is
// there must hold text ("vouchToken" may also be null).
Result<NodeConf> DecodeNodeConf(std::string_view text);
// Reads the node configuration that the node's management software leaves
// at kNodeConfPath.
Result<NodeConf> GetNodeConf();
// The same for a configuration at another path.
Result<NodeConf> GetNodeConfAt(const std::string& path);

class Bootstrapper {
 public:
  // Runs until a token has been saved to the dot-env file and put into the
  // process environment as VOUCH_TOKEN; a pass runs at once, then one per
  // period. Returns early only when ctx is cancelled (a Cancelled error).
  boost::asio::awaitable<Status> Do(std::chrono::nanoseconds period, Context::Ptr ctx);

  // One token request to the management endpoint.
  boost::asio::awaitable<Result<std::string>> generateVouchToken(Context::Ptr ctx);
  // Appends the token to the dot-env file (when writeFile) and sets it in
  // the process environment.
  Status saveToken(const std::string& token, bool writeFile);

 private:
  friend Bootstrapper NewBootstrapper(std::string, std::optional<std::string>, log::LoggerPtr, NodeConf);
  std::string configEnvFilePath_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // node key pair, system roots + extra CAs
  std::shared_ptr<net::Client> client_;              // made on the first request
  log::LoggerPtr logger_;
  NodeConf nodeConf_;
};

// Ends the process (fatal entry) when the node key pair cannot be used or
// the system's roots cannot be loaded.
Bootstrapper NewBootstrapper(std::string configEnvFilePath, std::optional<std::string> additionalCAs,
                             log::LoggerPtr logger, NodeConf nodeConf);

// Exactly three ":"-separated fields, the first in standard base64.
bool IsValidToken(std::string_view token);
// Saves the token to a dot-env file unless the file already exists.
Status BackupTokenToDisk(const std::string& token, const std::string& path, const log::LoggerPtr& logger);
// True unless the path is known not to exist.
bool ExistsOnDisk(const std::string& path);
// Appends to the file, creating it (0600) and its directories (0755). The
// file is replaced whole (temporary file, fsync, rename), so a crash never
// leaves half a token behind, and it always ends up with mode 0600.
Status WriteStringToFile(std::string_view contents, const std::string& path);
// The value of the last line that begins with key (after trimming), taken
// after its first "="; empty when no line does. Creates the file empty
// (0600) when it does not exist.
Result<std::string> GetValueFromDotEnv(std::string_view key, const std::string& path);
// The same lookup in a dot-env file's text.
std::string ValueFromDotEnv(std::string_view key, std::string_view text);
// The token in the management endpoint's answer (a JSON object, or null):
// empty when it names none. An answer that does not decode is logged on
// logger, without the token.
Result<std::string> TokenFromAnswer(const std::string& answer, const log::LoggerPtr& logger);
// The answer as the log may show it: "<redacted>" when it may hold a token.
std::string_view LoggableAnswer(const std::string& body);

}  // namespace tv::bootstrap
