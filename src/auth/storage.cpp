// Where the bundle lives (a Secret in a cluster, else a file) and the Lease
// that elects the one replica that talks to the credential service.
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/vouch_auth.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/decode.hpp"
#include "base/strings.hpp"
#include "vouch-client/pkg/utils/tls.hpp"

namespace tv::auth {

namespace asio = boost::asio;

namespace {

Json labels() { return Json{{kLabelName, kLabelNameValue}, {kLabelComponent, kLabelComponentValue}}; }

// RFC 3339 with microseconds, as the API writes MicroTime.
std::string microTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Adding 1000000 and dropping the leading 1 pads the fraction to six digits: 42 microseconds
  // become 1000042, then "000042".
  return Sprintf("%s.%s", buf, Sprintf("%d", 1000000 + us % 1000000).substr(1)) + "Z";
}

}  // namespace

// Claims the Lease in steps: get or create it, give up while its term runs, write this pod as
// holder, wait for LeaseSettle, then read it back and succeed only if podName is still there.
// Without a Lease client it succeeds at once, so refresh() needs no separate path outside a
// cluster. Nothing here gives the Lease back after success; its term runs out by itself.
asio::awaitable<Status> VouchAuth::lockCredentials(Context::Ptr ctx) {
  auto leases = state_->LeaseClient;
  if (!leases) co_return Status{};
  const std::string& name = settings_.SecretName;
  auto lease = co_await leases->Get(name, ctx);
  if (!lease) {
    if (!net::IsNotFound(lease.error())) {
      co_return FailWrap(Error::Wrap(lease.error(), "Couldn't get lease"), "");
    }
    // The new Lease has no acquireTime, which LeaseHeld counts as not held, so it goes on to the
    // claim below like an expired one.
    Json fresh = {{"apiVersion", "coordination.k8s.io/v1"},
                  {"kind", "Lease"},
                  {"metadata", {{"name", name}, {"labels", labels()}}},
                  {"spec", {{"holderIdentity", podName}, {"leaseDurationSeconds", settings_.LeaseDuration.count()}}}};
    lease = co_await leases->Create(std::move(fresh), ctx);
    if (!lease) co_return FailWrap(Error::Wrap(lease.error(), "Couldn't create the lease"), "");
  }
  // Held while its acquire time plus its duration lies ahead, by whomever:
  // this replica cannot take it again within one lease period either.
  if (LeaseHeld(*lease, std::chrono::system_clock::now())) {
    // With an acquire time of 12:00:00 and a duration of 60 seconds, attempts are refused until
    // 12:01:00 and go through from then on.
    co_return FailWrap(Error::WithLocation("Couldn't get the lock, lease is owned by another holder"), "");
  }
  // Starts from the whole object as read, so that its metadata goes back too: the API server uses
  // the resourceVersion in it to refuse an update based on an outdated copy.
  Json taken = *lease;
  if (!taken["spec"].is_object()) taken["spec"] = Json::object();
  taken["spec"]["acquireTime"] = microTime(std::chrono::system_clock::now());
  taken["spec"]["leaseDurationSeconds"] = settings_.LeaseDuration.count();
  taken["spec"]["holderIdentity"] = podName;
  if (auto updated = co_await leases->Update(std::move(taken), ctx); !updated) {
    co_return FailWrap(Error::Wrap(updated.error(), "Could not update Lease"), "");
  }
  // Gives a replica that passed the same check time to finish its own write, so that the read
  // below shows who wrote last.
  asio::steady_timer settle(co_await asio::this_coro::executor, settings_.LeaseSettle);
  co_await settle.async_wait(asio::use_awaitable);
  auto again = co_await leases->Get(name, ctx);
  if (!again) co_return FailWrap(Error::Wrap(again.error(), "Couldn't get lease we just got"), "");
  const Json* holder = JsonField(*again, "spec", "holderIdentity");
  if (holder && holder->is_string() && holder->get<std::string>() == podName) co_return Status{};
  co_return FailWrap(Error::WithLocation("Another instance grabbed the lease after us."), "");
}

// st is held by reference while the coroutine runs, so the caller must keep it alive until the
// end; secretName is the coroutine's own copy.
asio::awaitable<Result<std::string>> getBundleFromSecret(Context::Ptr ctx, const state::State& st,
                                                         std::string secretName) {
  if (!st.SecretClient) co_return Fail(Error::WithLocation("There is no Kubernetes client to get Secrets"));
  auto secret = co_await st.SecretClient->Get(secretName, ctx);
  if (!secret) {
    // A missing Secret reads as an empty bundle, just like a Secret without the bundle key, so
    // callers can tell "nothing stored" from a failed read.
    if (net::IsNotFound(secret.error())) co_return std::string();
    co_return FailWrap(secret.error(), "Couldn't retrieve certificate secret");
  }
  auto bytes = BundleFromSecret(*secret);
  if (!bytes) co_return FailWrap(bytes.error(), "Couldn't retrieve certificate secret");
  co_return std::move(*bytes);
}

// The presence of a Secret client picks the store: with one, path is not read, even if the Secret
// turns out empty. A missing file gives an empty bundle, as a missing Secret does.
asio::awaitable<Result<std::string>> getCertificateBundle(Context::Ptr ctx, const std::string& path,
                                                          const state::State& st, std::string secretName) {
  if (st.SecretClient) co_return co_await getBundleFromSecret(std::move(ctx), st, std::move(secretName));
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().Code() == std::errc::no_such_file_or_directory) co_return std::string();
    co_return Fail(data.error());
  }
  co_return std::move(*data);
}

asio::awaitable<Status> VouchAuth::saveBundleToSecret(Context::Ptr ctx, std::string bundle) {
  auto secrets = state_->SecretClient;
  // Success with nothing written lets refresh() make this call with or without a cluster.
  if (!secrets) co_return Status{};
  const std::string& name = settings_.SecretName;
  auto secret = co_await secrets->Get(name, ctx);
  if (!secret) {
    if (!net::IsNotFound(secret.error())) co_return FailWrap(secret.error(), "Couldn't retrieve certificate secret");
    Json fresh = {{"apiVersion", "v1"},
                  {"kind", "Secret"},
                  {"metadata", {{"name", name}, {"labels", labels()}}},
                  {"type", "Opaque"},
                  {"data", {{kBundleKey, Base64Encode(bundle)}}}};
    if (auto made = co_await secrets->Create(std::move(fresh), ctx); !made) {
      co_return FailWrap(made.error(), "Couldn't create certificate secret");
    }
    logger_->Info().Str("secret", name).Msg("created certificate secret");
    co_return Status{};
  }
  Json updated = std::move(*secret);
  // Replaces data as a whole: the bundle becomes its one key, while the Secret's other fields go
  // back as read.
  updated["data"] = Json{{kBundleKey, Base64Encode(bundle)}};
  if (auto put = co_await secrets->Update(std::move(updated), ctx); !put) {
    co_return FailWrap(put.error(), "Couldn't update certificate secret");
  }
  logger_->Debug().Str("secret", name).Msg("updated certificate secret");
  co_return Status{};
}

asio::awaitable<Status> VouchAuth::loadCertificate(Context::Ptr ctx) {
  if (!state_->SecretClient) {
    // Outside a cluster the file is the store: what it holds at start is
    // what this instance has loaded, so the first check that finds a
    // refresh due calls the service at once (rather than adopting the
    // file's own bundle and waiting a whole interval).
    auto bundle = co_await getCertificateBundle(ctx, ClientArgs.CurrentCertificatePath, *state_, settings_.SecretName);
    if (bundle) currentCertificate_ = std::move(*bundle);
    co_return Status{};
  }
  auto bundle = co_await getBundleFromSecret(ctx, *state_, settings_.SecretName);
  if (!bundle) co_return FailWrap(bundle.error(), "Couldn't load the certificate from a Secret");
  if (bundle->empty()) co_return Status{};
  // The file comes before currentCertificate_. If the write fails, currentCertificate_ still
  // differs from the Secret's bundle, so a later refresh() takes its adopting branch and tries the
  // file again.
  if (auto saved = saveCertificateToFile(*bundle); !saved) co_return FailWrap(saved.error(), "");
  currentCertificate_ = std::move(*bundle);
  co_return Status{};
}

Status VouchAuth::saveCertificateToFile(const std::string& bundle) {
  const std::string& path = ClientArgs.CurrentCertificatePath;
  // Replaced whole, so that a failed write leaves the previous bundle; an
  // existing file keeps its mode. The directory must exist.
  mode_t mode = 0600;
  struct stat st {};
  // The mask drops the file type bits: an st_mode of 0100640 gives 0640.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto slash = path.find_last_of('/');
  // "tls.pem" gives ".", "/tls.pem" gives "/", and "/data/tls.pem" gives "/data".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    return FailWrap(Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory),
                                    Sprintf("open %s: no such file or directory", path)),
                    "Couldn't save the certificate to a file");
  }
  if (auto w = WriteFileAtomic(path, bundle, mode); !w) {
    return FailWrap(w.error(), "Couldn't save the certificate to a file");
  }
  return {};
}

// Reads the store afresh on each call and parses what it finds into a key pair. An empty bundle,
// which getCertificateBundle reports as success, is an error here because there is nothing to
// parse. PEM text carries both the certificate and the key, so the same bundle is passed for both
// arguments.
asio::awaitable<Result<TlsCertificate>> GetTLSCertificate(Context::Ptr ctx, const std::string& path,
                                                          std::shared_ptr<state::State> st, log::LoggerPtr logger,
                                                          bool pkcs12, std::string secretName) {
  auto bundle = co_await getCertificateBundle(ctx, path, *st, std::move(secretName));
  if (!bundle) co_return FailWrap(bundle.error(), "Could not read the certificate bundle");
  if (bundle->empty()) co_return Fail(Error::WithLocation("Bundle is empty or does not exist."));
  // The Secret always holds PEM; a file holds an archive in PKCS#12 mode.
  auto pair = pkcs12 && !st->SecretClient ? vouch::DecodePKCS12(*bundle) : vouch::LoadPemKeyPair(*bundle, *bundle);
  if (!pair) co_return FailWrap(pair.error(), "Could not parse the certificate bundle");
  // Reached only after a successful parse, so an unreadable bundle leaves the values in st as they
  // were.
  st->StoreValuesFromCertificate(*pair, logger);
  co_return std::move(*pair);
}

}  // namespace tv::auth
