#include "bootstrap/bootstrap.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/format.hpp"

namespace tv::bootstrap {
namespace {

bool IsStdBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

Error SysErr(const char* op, const std::string& path, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

}  // namespace

// Reading the node configuration and asking the management endpoint for a
// token are not part of this build yet; start-up treats this like an
// unreadable node configuration.
Result<NodeConf> GetNodeConf() { return Fail("node configuration is not supported in this build"); }

Bootstrapper NewBootstrapper(std::string configEnvFilePath, std::optional<std::string>, log::LoggerPtr logger,
                             NodeConf nodeConf) {
  Bootstrapper b;
  b.configEnvFilePath_ = std::move(configEnvFilePath);
  b.logger_ = std::move(logger);
  b.nodeConf_ = std::move(nodeConf);
  return b;
}

boost::asio::awaitable<void> Bootstrapper::Do(std::chrono::seconds) {
  logger_->Error().Msg("token bootstrap is not supported in this build");
  co_return;
}

bool IsValidToken(std::string_view token) {
  size_t fields = 1 + size_t(std::count(token.begin(), token.end(), ':'));
  if (fields != 3) return false;
  return IsStdBase64(token.substr(0, token.find(':')));
}

bool ExistsOnDisk(const std::string& path) {
  struct stat st;
  return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

Status WriteStringToFile(std::string_view contents, const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && !ExistsOnDisk(dir)) {
    if (auto st = MakeDirs(dir, 0755); !st) {
      log::Default()->Error().Msgf("could not create directories %s -- %s", dir, st.error());
      return st;
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto err = SysErr("open", path, errno);
    log::Default()->Error().Msgf("could not open file %s for writing -- %s", path, err);
    return Fail(err);
  }
  size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = SysErr("write", path, n < 0 ? errno : EIO);
      log::Default()->Error().Msgf("could not write to file, wrote %d bytes -- %s", written, err);
      ::close(fd);
      // A token that did not reach the disk must not pass for saved.
      return Fail(err);
    }
    written += size_t(n);
  }
  if (::close(fd) != 0) {
    auto err = SysErr("close", path, errno);
    log::Default()->Error().Msgf("could not write to file, wrote %d bytes -- %s", written, err);
    return Fail(err);
  }
  return {};
}

Status BackupTokenToDisk(const std::string& token, const std::string& path, const log::LoggerPtr& logger) {
  if (ExistsOnDisk(path)) {
    logger->Info().Msg("backup of token already exists on disk, skipping");
    return {};
  }
  logger->Info().Msgf("writing new token to file %s", path);
  if (auto st = WriteStringToFile(Sprintf("\n%s=%s", kTokenEnvKey, token), path); !st) {
    logger->Error().Msgf("unable to write new token to file %s -- %s", path, st.error());
    return st;
  }
  return {};
}

}  // namespace tv::bootstrap
