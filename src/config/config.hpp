// The agent's configuration file: a text template over the environment,
// expanded and then read as YAML.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "vouch-client/pkg/utils/client_arguments.hpp"

namespace tv::config {

struct ReverseTunnel {
  std::string Name;
  std::string RemoteHost;
  int64_t RemotePort = 0;
  // Absent key: nullopt (reported as null); an empty list stays empty.
  std::optional<std::vector<std::string>> Services;
};

struct Config {
  vouch::ClientArguments Vouch;
  std::string HttpProxy;  // may be empty
  ReverseTunnel RevTunnel;

  // Reads, expands and parses the file into this record.
  Status FromFile(const std::string& path);
  // Expands and parses text as if it were the file's content (used by
  // FromFile; tests call it directly).
  Status FromText(std::string_view text);
  // The JSON form written to the debug log; with redact, the token and the
  // proxy password are "<redacted>".
  Json ToJson(bool redact) const;
};

// The process environment as a map, built afresh at each call.
std::map<std::string, std::string> envToMap();

}  // namespace tv::config
