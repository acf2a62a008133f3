// The credential manager: keeps the agent's client certificate valid. A
// rotation task asks the credential library whether a new certificate is
// due, refreshes it (inside a cluster only while holding the Lease), stores
// the bundle in the Secret or file, and announces it to the authenticated
// caller through a one-slot channel. LoadTlsConfig makes the caller's TLS
// configuration from the newest stored bundle.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "auth/kube_objects.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "caller/caller.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "state/state.hpp"
#include "vouch-client/pkg/vouchclient/vouchclient.hpp"

namespace tv::auth {

// Labels of the Secret and the Lease.
inline constexpr const char* kLabelName = "app.kubernetes.io/name";
inline constexpr const char* kLabelNameValue = "kestrow";
inline constexpr const char* kLabelComponent = "app.kubernetes.io/component";
inline constexpr const char* kLabelComponentValue = "certificate";

// CLIENT_CERT_SECRET as read at the first use: the name of the Secret and of
// the Lease.
const std::string& ClientCertSecret();

struct Settings {
  std::chrono::nanoseconds RotationInterval = std::chrono::hours(1);  // CREDENTIAL_ROTATION_INTERVAL
  std::chrono::nanoseconds OnErrorInterval = std::chrono::seconds(30);  // ON_ERROR_ROTATION_INTERVAL
  std::string SecretName;  // CLIENT_CERT_SECRET
  std::string PodName;     // POD_NAME
  std::chrono::seconds LeaseDuration{60};
  // The pause between taking the Lease and reading it back.
  std::chrono::nanoseconds LeaseSettle = std::chrono::seconds(1);

  // The documented variables; an unparsable interval keeps its default and
  // is warned about on the default logger.
  static Settings FromEnvironment();
};

using Notification = std::shared_ptr<vouch::vouchclient::Result>;
using NotificationChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Notification)>;

class VouchAuth : public caller::TlsSource, public std::enable_shared_from_this<VouchAuth> {
 public:
  // Builds the manager and starts its rotation task on ex; the task ends
  // when ctx is cancelled.
  static std::shared_ptr<VouchAuth> New(boost::asio::any_io_executor ex, Context::Ptr ctx,
                                        std::shared_ptr<const config::Config> cfg, log::LoggerPtr logger,
                                        std::shared_ptr<metrics::Metrics> m, std::shared_ptr<state::State> st,
                                        Settings settings = Settings::FromEnvironment());

  // True after an announcement of new credentials, and once the
  // certificate last loaded has expired (so that the caller's next request
  // reloads, and fails visibly if nothing better exists).
  bool SyncShouldReloadTlsConfig() override;
  // The newest usable credential: the stored bundle, or the one held in
  // memory because it could not be stored, whichever expires later. A
  // certificate that has expired is refused: presenting it only gets the
  // handshake refused.
  boost::asio::awaitable<Result<caller::TlsConfig>> LoadTlsConfig(Context::Ptr ctx) override;

  // Where a check that ends without a usable certificate is reported (the
  // forward proxy's recent-error list, so that /health and authErrorCount
  // show it), and how that report is withdrawn once a usable certificate is
  // in force again. Set before the first check.
  void ReportCredentialFailures(std::function<void(const Error&)> record, std::function<void()> clear);

  std::chrono::system_clock::time_point CredentialsExpiry() const;
  std::chrono::system_clock::time_point CredentialsValidFrom() const;

  vouch::ClientArguments ClientArgs;

  // The steps of the rotation, also driven one by one by tests.
  boost::asio::awaitable<Status> lockCredentials(Context::Ptr ctx);
  boost::asio::awaitable<Status> saveBundleToSecret(Context::Ptr ctx, std::string bundle);
  boost::asio::awaitable<Status> loadCertificate(Context::Ptr ctx);
  Status saveCertificateToFile(const std::string& bundle);
  // One check: decide, refresh when due, mark the registration.
  boost::asio::awaitable<void> checkOnce();
  const std::string& currentCertificate() const { return currentCertificate_; }
  // The PEM bundle in force that is not (yet) stored where it belongs;
  // empty when everything is stored.
  std::string unstoredCertificate() const;

  VouchAuth(boost::asio::any_io_executor ex, Context::Ptr ctx, log::LoggerPtr logger,
            std::shared_ptr<metrics::Metrics> m, std::shared_ptr<state::State> st, Settings settings);

 private:
  // A credential in force whose bundle could not be stored: issued, or
  // adopted from the Secret, while the file or the Secret refused the write.
  // It is used from memory and stored again at every check until that works.
  struct Unstored {
    std::string bundle;       // PEM: key block, "\n", chain
    std::string keyPem;       // of an issued one: to write it as the library does
    std::string certificate;  // the chain as issued
    TlsCertificate pair;
    // The file still to write: the library's NewCertificatePath (in its
    // form, PEM or PKCS#12) after a refresh, CurrentCertificatePath after an
    // adoption from the Secret.
    enum class File { Stored, New, Current } file = File::Stored;
    bool secret = false;  // the Secret still to update
  };

  std::shared_ptr<vouch::vouchclient::Client> vouchClient();
  boost::asio::awaitable<void> credentialRotation();
  boost::asio::awaitable<void> refresh();
  boost::asio::awaitable<void> pause(std::chrono::nanoseconds d);
  // Stores the unstored credential again; drops it when another instance
  // has stored one that lasts at least as long.
  boost::asio::awaitable<void> storeUnstored();
  std::optional<Unstored> unstored() const;
  void setUnstored(std::optional<Unstored> u);
  void refreshFailed(const Error& err);

  boost::asio::any_io_executor ex_;
  Context::Ptr ctx_;
  log::LoggerPtr logger_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<state::State> state_;
  Settings settings_;
  std::string podName;
  NotificationChannel credentialsNotification;
  std::string currentCertificate_;  // touched by New and the rotation task only
  std::atomic<int64_t> expiryNs_{0};
  std::atomic<int64_t> validFromNs_{0};
  // Guards unstored_ (LoadTlsConfig reads it on request tasks) and the
  // reporting functions.
  mutable std::mutex unstoredMu_;
  std::optional<Unstored> unstored_;
  std::function<void(const Error&)> recordFailure_;
  std::function<void()> clearFailure_;
  bool failureRecorded_ = false;   // rotation task only
  std::optional<Error> lastFailure_;  // of the current check; rotation task only
};

// The stored bundle: the Secret's inside a cluster, else the file at path
// (a missing file reads as empty).
boost::asio::awaitable<Result<std::string>> getCertificateBundle(Context::Ptr ctx, const std::string& path,
                                                                 const state::State& st,
                                                                 std::string secretName = ClientCertSecret());
boost::asio::awaitable<Result<std::string>> getBundleFromSecret(Context::Ptr ctx, const state::State& st,
                                                                std::string secretName = ClientCertSecret());
// The stored bundle as a TLS key pair. PEM, or a PKCS#12 archive in a file
// when pkcs12 is set.
boost::asio::awaitable<Result<TlsCertificate>> GetTLSCertificate(Context::Ptr ctx, const std::string& path,
                                                                 std::shared_ptr<state::State> st,
                                                                 log::LoggerPtr logger, bool pkcs12 = false,
                                                                 std::string secretName = ClientCertSecret());

}  // namespace tv::auth
