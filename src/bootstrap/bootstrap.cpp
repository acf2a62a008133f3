/*
 * Gets a token into the process environment, asking the management endpoint for one when none is
 * at hand. NewBootstrapper builds the TLS context from the node configuration; Do then runs passes
 * that try the dot-env file, the configuration's own token and generateVouchToken, in that order,
 * and hand what they find to saveToken. The dot-env file is the state that outlives the process:
 * GetValueFromDotEnv reads it and WriteStringToFile adds a line by replacing it whole. A failed
 * pass is followed by another at the next tick until the context is cancelled.
 */
#include "bootstrap/bootstrap.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/cert.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "net/http.hpp"

namespace tv::bootstrap {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Time limit of one token request, connection and answer included.
constexpr std::chrono::seconds kRequestTimeout{10};
// A token answer is a few hundred bytes; anything far larger is refused
// rather than held in memory.
constexpr size_t kMaxAnswerBytes = 1 << 20;



// Takes the errno value as an argument so that the caller reads it before any other call can
// change it. The code stays in the Error beside the text.
Error SysErr(const char* op, const std::string& path, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         Sprintf("%s %s: %s", op, path, std::strerror(err)));
}


// Reports the oldest entry of OpenSSL's error queue and drops the rest, so that a later failure is
// not explained with leftovers of this one.
std::string OpenSslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Sprintf("%s: %s", what, buf);
}


// A TLS client context that presents the node's key pair and trusts the
// system's roots plus the additional CAs. Failures here end the process.
std::shared_ptr<asio::ssl::context> NodeTlsContext(const NodeConf& nc, const std::optional<std::string>& extraCAs,
                                                   const log::LoggerPtr& logger) {
  net::TlsClientBuilder tls;
  auto keyPairError = [&](std::string what) { logger->Fatal().Msgf("error loading x509 keypair -- %s", what); };
  auto chain = Certificate::AllFromPem(nc.NodePublicKeyPem);
  // The fatal entry ends the process, which is why the code further down may use *chain and key
  // without another check.
  if (!chain || chain->empty()) keyPairError(chain ? "no certificate in the node's public key PEM" : chain.error().Text());
  // The BIO reads the PEM text in place, without a copy, so nc has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(nc.NodePrivateKeyPem.data(), int(nc.NodePrivateKeyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) keyPairError(OpenSslError("no usable private key in the node's private key PEM"));
  if (auto st = tls.Present(*chain, key.get()); !st) keyPairError(st.error().Text());

  if (!tls.TrustSystemRoots()) logger->Fatal().Msg("could not get system cert pool");

  if (extraCAs) {
    int added = 0;
    // Extra CAs are optional: text that does not parse and text that yields no usable certificate
    // both leave added at 0, which only causes a warning.
    if (auto cas = Certificate::AllFromPem(*extraCAs)) added = tls.TrustRoots(*cas);
    ERR_clear_error();
    if (added > 0) logger->Info().Msg("added additional CA to pool derived from system");
    else logger->Warn().Msg("couldn't add additional CA to pool, trying to proceed anyways");
  }
  return tls.Context();
}

// The endpoint with "https://" in front unless it names its scheme.
std::string EndpointURL(const std::string& endpoint) {
  if (endpoint.starts_with("https://") || endpoint.starts_with("http://")) return endpoint;
  return "https://" + endpoint;
}

// A line break would end the header line early and turn the rest of the value into a header of its
// own.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Collects the body until the end of the stream, which is the normal way out. The size is checked
// before the append, so out never grows beyond limit: with 1048576 bytes, 64 full reads of 16384
// just fit and one more byte fails.
asio::awaitable<Result<std::string>> ReadLimited(net::Body& body, size_t limit) {
  std::string out;
  char buf[16 << 10];
  for (;;) {
    auto n = co_await body.Read(asio::buffer(buf));
    if (!n) {
      if (n.error().Is(ErrorKind::EndOfStream)) co_return out;
      co_return Fail(n.error());
    }
    if (out.size() + *n > limit) co_return Fail(Sprintf("the answer is larger than %d bytes", limit));
    out.append(buf, *n);
  }
}

}  // namespace

Result<NodeConf> GetNodeConf() { return GetNodeConfAt(std::string(kNodeConfPath)); }

Result<NodeConf> GetNodeConfAt(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto nc = DecodeNodeConf(*text);
  // Only a decoding failure is logged here; a file that cannot be read is reported through the
  // result alone.
  if (!nc) log::Default()->Error().Msgf("Could not JSON unmarshal contents of %s -- %s", path, nc.error());
  return nc;
}

Bootstrapper NewBootstrapper(std::string configEnvFilePath, std::optional<std::string> additionalCAs,
                             log::LoggerPtr logger, NodeConf nodeConf) {
  Bootstrapper b;
  // Comes before the moves below, because it still reads nodeConf and logger. The HTTP client is
  // not made here: it needs the executor of the coroutine that sends the first request.
  b.tls_ = NodeTlsContext(nodeConf, additionalCAs, logger);
  b.configEnvFilePath_ = std::move(configEnvFilePath);
  b.logger_ = std::move(logger);
  b.nodeConf_ = std::move(nodeConf);
  return b;
}

asio::awaitable<Status> Bootstrapper::Do(std::chrono::nanoseconds period, Context::Ptr ctx) {
  if (period <= std::chrono::nanoseconds::zero()) co_return Fail("the bootstrap period must be positive");
  if (!ctx) ctx = Context::Background();
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    // Reached before the first pass and after every wait, so a cancellation during the wait ends
    // the loop here.
    if (ctx->Done()) co_return Fail("token bootstrap cancelled", ErrorKind::Cancelled);
    // A file that cannot be opened ends the pass without trying the other sources. A missing key
    // gives an empty value, which IsValidToken refuses because it has one field instead of three,
    // and the search goes on.
    if (auto fromFile = GetValueFromDotEnv(kTokenEnvKey, configEnvFilePath_); !fromFile) {
      logger_->Error().Msgf("unexpected issue when trying to get token from file %s -- %s", configEnvFilePath_,
                            fromFile.error());
    } else if (IsValidToken(*fromFile)) {
      logger_->Info().Msg("current token is valid, not creating a new one");
      (void)saveToken(*fromFile, false);
      // The token came from the file, so saveToken was told not to append it a second time.
      co_return Status{};
    } else if (nodeConf_.VouchToken && IsValidToken(*nodeConf_.VouchToken)) {
      (void)saveToken(*nodeConf_.VouchToken, true);
      co_return Status{};
    } else {
      logger_->Info().Msg("didn't find pre-existing valid token, getting a new one");
      // When the new token cannot be saved, the pass falls through to the wait. If it had reached
      // the file and only the environment failed, the next pass can pick it up from there.
      auto token = co_await generateVouchToken(ctx);
      if (!token) {
        if (ctx->Done()) co_return Fail("token bootstrap cancelled", ErrorKind::Cancelled);
        logger_->Info().Msgf("unable to generate a new vouch token %s", token.error());
      } else if (saveToken(*token, true)) {
        co_return Status{};
      }
    }

    // The next tick; one that passed while the pass ran is taken at once.
    tick += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    auto now = std::chrono::steady_clock::now();
    // Missed ticks are not made up one by one. With a period of 10 s and a first pass of 25 s, the
    // tick due at 10 s is moved to 25 s and runs at once; the one after it is due at 35 s.
    if (tick < now) tick = now;
    ticker.expires_at(tick);
    boost::system::error_code ec;
    // Whichever ends first, the timer or the context, cancels the other, so a cancellation does
    // not have to sit out the period.
    co_await (ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || ctx->Wait());
  }
}

asio::awaitable<Result<std::string>> Bootstrapper::generateVouchToken(Context::Ptr ctx) {
  std::string body;
  // An exception is turned into an error result, so Do can try again at the next tick instead of
  // being unwound.
  try {
    body = JsonDump(Json{{"servicePointID", nodeConf_.FleetInstanceID}});
  } catch (const std::exception& e) {
    logger_->Error().Msg("unable to marshal request body into JSON");
    co_return Fail(e.what());
  }
  const std::string url = EndpointURL(nodeConf_.ManagementHTTPSEndpoint) + "/" + std::string(kGenerateTokenPath);
  logger_->Info().Msgf("sending POST to %s with body %s", url, body);

  net::Request req;
  req.Method = "POST";
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Fail(Sprintf("parse %q: %s", url, parsed.error().message()));
  // The parse result is only a view into the local string url; the request gets a copy of its own.
  req.Url = boost::urls::url(*parsed);
  if (req.Url.scheme() != "https" && req.Url.scheme() != "http")
    co_return Fail(Sprintf("unsupported protocol scheme %q", std::string(req.Url.scheme())));
  if (!ValidHeaderValue(nodeConf_.CustomerID)) co_return Fail("invalid customer-id header value");
  req.Header.set("customer-id", nodeConf_.CustomerID);
  req.Header.set("Content-Type", "application/json");
  req.Body = std::move(body);
  req.Ctx = ctx;

  // The client is kept for later requests and stays bound to the executor of the first call.
  if (!client_) {
    net::ClientOptions opts;
    opts.Tls = tls_;
    opts.Proxy.mode = net::ProxySetting::Mode::FromEnvironment;
    opts.Timeout = kRequestTimeout;
    client_ = net::Client::New(co_await asio::this_coro::executor, std::move(opts));
  }
  auto resp = co_await client_->Do(std::move(req));
  if (!resp) {
    logger_->Error().Err(resp.error()).Msg("error while sending request to generate vouch token");
    co_return Fail(resp.error());
  }
  // The body is read before the status is looked at, so that the log entry for a bad status can
  // show it, as far as LoggableAnswer allows.
  auto answer = co_await ReadLimited(*resp->Body, kMaxAnswerBytes);
  // Closed before the result is checked, so the failure path releases the body too.
  resp->Body->Close();
  if (!answer) {
    logger_->Error().Err(answer.error()).Msg("unable to read response body");
    co_return Fail(answer.error());
  }

  // Other success codes, such as 201 or 204, count as failures as well.
  if (resp->StatusCode != 200) {
    logger_->Error().Msgf("status code %d, body %s", resp->StatusCode, LoggableAnswer(*answer));
    co_return Fail(Sprintf("bad status code %d when generating vouch token", resp->StatusCode));
  }
  auto token = TokenFromAnswer(*answer, logger_);
  if (!token) co_return Fail(token.error());
  // TokenFromAnswer returns empty text when the answer names no token. Making that an error keeps
  // an empty value out of the file and lets Do ask again.
  if (token->empty()) co_return Fail("the answer holds no vouchToken");
  co_return std::move(*token);
}

Status Bootstrapper::saveToken(const std::string& token, bool writeFile) {
  // A line break would split the dot-env line and a NUL cannot go into the
  // environment: such a token is refused before anything is written.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    auto err = Error::New("the token contains a line break or a NUL byte");
    logger_->Error().Msgf("unable to set environment variable %s -- %s", kTokenEnvKey, err);
    return Fail(err);
  }
  if (writeFile) {
    logger_->Info().Msgf("writing new token to file %s", configEnvFilePath_);
    // The leading line break keeps the entry on its own line even if the file does not end in one:
    // "A=1" becomes "A=1", then the token's line. Older token lines may stay, since the lookup
    // takes the last one. A failed write returns before the environment is touched.
    if (auto st = WriteStringToFile(Sprintf("\n%s=%s", kTokenEnvKey, token), configEnvFilePath_); !st) return st;
  }
  logger_->Info().Msg("writing new token to environment variables");
  // The string copy supplies the terminating NUL that a string_view does not promise; the 1
  // replaces a value already set.
  if (::setenv(std::string(kTokenEnvKey).c_str(), token.c_str(), 1) != 0) {
    auto err = Error::FromCode(std::error_code(errno, std::generic_category()));
    logger_->Error().Msgf("unable to set environment variable %s -- %s", kTokenEnvKey, err);
    return Fail(err);
  }
  return {};
}


// Only ENOENT counts as absent. A path that cannot be examined, say for lack of permission
// (EACCES), is taken as existing.
bool ExistsOnDisk(const std::string& path) {
  struct stat st;
  return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

Status WriteStringToFile(std::string_view contents, const std::string& path) {
  auto logger = log::Default();
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  // A bare file name has no parent path; dir is then empty and the current directory is used
  // further down.
  if (!dir.empty() && !ExistsOnDisk(dir)) {
    if (auto st = MakeDirs(dir, 0755); !st) {
      logger->Error().Msgf("could not create directories %s -- %s", dir, st.error());
      return st;
    }
  }

  // Only a regular file is replaced: a device or a directory in its place
  // is an error, not something to read and overwrite.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    auto err = SysErr("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    logger->Error().Msgf("could not open file %s for writing -- %s", path, err);
    return Fail(err);
  }
  // What is there already stays in front of the new line.
  std::string data;
  // A missing file counts as empty. Any other read error stops here, because going on would
  // replace the old lines with the new one alone.
  if (auto old = ReadFile(path)) {
    data = std::move(*old);
  } else if (old.error().Code() != std::errc::no_such_file_or_directory) {
    logger->Error().Msgf("could not open file %s for writing -- %s", path, old.error());
    return Fail(old.error());
  }
  data.append(contents);

  // The temporary file sits beside the target because rename cannot cross file systems. For
  // "conf/a.env" the template is "conf/.a.env.XXXXXX", and mkostemp writes the final name into
  // tmp.
  std::string tmp = (dir.empty() ? std::string(".") : dir) + "/." + p.filename().string() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    auto err = SysErr("open", path, errno);
    logger->Error().Msgf("could not open file %s for writing -- %s", path, err);
    return Fail(err);
  }
  // errnum is passed by value, since logging, close and unlink may all change errno before the
  // caller sees the error.
  auto failWrite = [&](size_t written, int errnum) -> Status {
    auto err = SysErr("write", path, errnum);
    logger->Error().Msgf("could not write to file, wrote %d bytes -- %s", written, err);
    ::close(fd);
    ::unlink(tmp.c_str());
    // A token that did not reach the disk must not pass for saved.
    return Fail(err);
  };
  size_t written = 0;
  // write may take only part of the data, so the loop goes on from where it stopped. A return of 0
  // is treated as EIO, otherwise the loop could spin forever.
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failWrite(written, n < 0 ? errno : EIO);
    written += size_t(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return failWrite(written, errno);
  if (::close(fd) != 0) {
    // A descriptor must not be closed twice, as its number may already belong to another file.
    // With -1, the close in failWrite does nothing.
    fd = -1;
    return failWrite(written, errno);
  }
  // Replaces the target in one step: a reader opens either the old file or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int errnum = errno;
    ::unlink(tmp.c_str());
    auto err = SysErr("rename", path, errnum);
    logger->Error().Msgf("could not write to file, wrote %d bytes -- %s", written, err);
    return Fail(err);
  }
  // The rename itself reaches the disk with the directory.
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> GetValueFromDotEnv(std::string_view key, const std::string& path) {
  auto logger = log::Default();
  // O_CREAT makes the file but not its directory, so a missing directory is an error here, unlike
  // in WriteStringToFile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto err = SysErr("open", path, errno);
    logger->Error().Msgf("could not open file %s for reading -- %s", path, err);
    return Fail(err);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logger->Error().Msgf("could not read from file, read %d bytes -- %s", text.size(), SysErr("read", path, errno));
      break;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);

  return ValueFromDotEnv(key, text);
}

Status BackupTokenToDisk(const std::string& token, const std::string& path, const log::LoggerPtr& logger) {
  // An existing file is left alone whatever it holds, even a different token.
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
