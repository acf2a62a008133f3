// The local cloud (devcloud/server.js) as a test fixture: HTTPS stand-ins for
// the credential service ("vouch"), the GDC ("gdc") and the RDC ("rdc") on
// loopback ports, each asking for a client certificate, plus switches to make
// them misbehave and the log of every request they received.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/process.hpp"

namespace tvtest {

class DevCloud {
 public:
  struct Options {
    // Fixed ports; 0 picks free ones.
    int vouchPort = 0, gdcPort = 0, rdcPort = 0, controlPort = 0;
    int kubePort = 0, mgmtPort = 0, tunnelPort = 0, tunnelUserPort = 0;
    // What the RDC-domain lookup answers; empty means "rdc.dev.local:<rdc port>".
    std::string rdcDomain;
    // Validity of the certificates the credential service issues; 0: its default.
    int certValiditySeconds = 0;
  };

  // Starts the server in a fresh temporary state directory and waits until it
  // listens; throws std::runtime_error (with the server's output) on failure.
  DevCloud();
  explicit DevCloud(Options opts);
  ~DevCloud();  // SIGTERM, then SIGKILL if it lingers
  // Ends the server with SIGKILL, as a crash would (every connection drops
  // unannounced), and waits for it.
  void Kill();
  // Starts it again in the same state directory (same CA and certificates)
  // on the same ports, with the start-up settings and the options given at
  // construction; the logs go on.
  void Restart();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  int VouchPort() const { return vouch_; }
  int GdcPort() const { return gdc_; }
  int RdcPort() const { return rdc_; }
  int ControlPort() const { return control_; }
  // The tunnel server (TLS, WebSocket on "/~!zavo", yamux) and its user port
  // ("CONNECT <proxy name>:<port>" reaches a registered proxy).
  int TunnelPort() const { return tunnel_; }
  int TunnelUserPort() const { return tunnelUser_; }
  // Sends a tunnel control document (see devcloud/README.md) and returns the
  // tunnel server's state; an empty document only reads it.
  tv::Json TunnelControl(const tv::Json& doc = tv::Json::object()) const;
  // The tunnel server's event log (DIR/tunnel.jsonl), one object per event.
  std::vector<tv::Json> TunnelEvents() const;
  int KubePort() const { return kube_; }
  // The node's management endpoint (mutual TLS with the node's key pair).
  int MgmtPort() const { return mgmt_; }
  // "vouch", "gdc", "rdc", "kube" or "mgmt".
  int Port(const std::string& listener) const;
  // "https://127.0.0.1:<port>" of a listener.
  std::string Url(const std::string& listener) const;

  const std::string& StateDir() const { return dir_.path(); }
  std::string CaPath() const { return dir_.File("ca.pem"); }         // for SSL_CERT_FILE
  std::string BundlePath() const { return dir_.File("agent-bundle.pem"); }  // key, "\n", chain
  std::string RequestsPath() const { return dir_.File("requests.jsonl"); }
  // Certificates issued by the credential service, one JSON line each.
  std::string IssuedPath() const { return dir_.File("issued.jsonl"); }
  // The Kubernetes service-account folder (token, ca.crt, namespace).
  std::string ServiceAccountDir() const { return dir_.File("serviceaccount"); }
  // The node configuration naming the mgmt listener and the node's key pair.
  std::string NodeConfPath() const { return dir_.File("node.conf"); }

  // Identity in the agent's certificate.
  static constexpr const char* kCustomerId = "C-1";
  static constexpr const char* kSpiffeId = "spiffe://dev.local/customers/C-1/devices/dev-7";
  // Host names the server certificate covers; see HostsFile.
  static constexpr const char* kGdcMtlsHost = "mtls-api.gdc.dev.local";
  static constexpr const char* kRdcMtlsHost = "mtls-api.rdc.dev.local";

  // A registration token for the credential listener: base64 of the base mTLS
  // URL, id, key and, for version >= 0, the version field (version < 0 gives
  // the legacy three-field form). The URL is https://127.0.0.1:<vouch port>
  // unless host is given (e.g. kGdcMtlsHost, which then needs HostsFile).
  std::string Token(int version = 1, const std::string& host = "") const;
  // /etc/hosts content that maps every devcloud host name to 127.0.0.1, for an
  // agent run in its own mount namespace.
  static std::string HostsFile();
  // argv wrapped so that the program runs in its own mount namespace with
  // HostsFile() bound over /etc/hosts (the names then resolve to loopback);
  // the wrapper execs the program, so its pid is the program's. Needs root:
  // check CanUsePrivateHosts() and skip otherwise.
  std::vector<std::string> WithPrivateHosts(std::vector<std::string> argv) const;
  static bool CanUsePrivateHosts();

  // Misbehaviour. listener is "vouch", "gdc", "rdc", "mgmt" or "*" (all).
  // Sends one control document (see devcloud/README.md); returns the
  // settings as the server now holds them, throws on a rejected document.
  tv::Json Control(const tv::Json& doc) const;
  // The next `times` requests to path (a trailing "*" matches a prefix)
  // answer status with body; times < 0 means until Reset.
  void ForceStatus(const std::string& listener, const std::string& path, int status, int times = 1,
                   const std::string& body = "") const;
  // Delays requests to path by ms before handling them normally.
  void Delay(const std::string& listener, const std::string& path, int ms, int times = -1) const;
  // Requests to path get their connection dropped (TCP reset) unanswered.
  void DropConnection(const std::string& listener, const std::string& path, int times = 1) const;
  // Requests to path are never answered (until the client leaves).
  void Hang(const std::string& listener, const std::string& path, int times = 1) const;
  // The next n connections are reset right after accept; n < 0: all of them.
  void RefuseConnections(const std::string& listener, int n) const;
  // Whether handshakes without a valid client certificate are rejected.
  void RequireClientCert(const std::string& listener, bool require) const;
  void SetRdcDomain(const std::string& domain) const;
  // Back to the start-up settings on every listener.
  void Reset() const;

  // The request log: one object per request (listener, method, url,
  // httpVersion, headers as [name, value] pairs in order, bodyBytes,
  // clientCert {o, uri, authorized} or null) and per refused connection or
  // failed handshake (listener, event). listener "" means all.
  std::vector<tv::Json> Requests(const std::string& listener = "") const;
  void ClearRequests() const;
  // Polls the log until a request satisfies pred.
  std::optional<tv::Json> WaitForRequest(const std::function<bool(const tv::Json&)>& pred,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  Process& process() { return *proc_; }

 private:
  void Start(const Options& opts);
  void AddRule(const std::string& listener, tv::Json rule) const;

  TempDir dir_;
  Options opts_;
  std::unique_ptr<Process> proc_;
  int vouch_ = 0, gdc_ = 0, rdc_ = 0, control_ = 0, kube_ = 0, mgmt_ = 0, tunnel_ = 0, tunnelUser_ = 0;
};

// The header value of the first header with this name (case-insensitive) in
// a logged request or an /echo answer; empty when absent.
std::string HeaderOf(const tv::Json& request, const std::string& name);

}  // namespace tvtest
