// Faults of the world around the real agent, with real processes: the
// tunnel server crashing and coming back, the corporate proxy killed under
// a tunnel, the credential service failing for a while, conflicts on the
// Secret and the Lease between two replicas, a full disk under the bundle
// and the token, the log folder gone before SIGHUP. The agent
// keeps serving what it can, recovers by itself within its retry intervals,
// keeps a good stored credential rather than a worse one and leaves no
// half-written file.
//
// Intervals are short (checks and tunnel retries every second, one quick
// retry of a failed call), so an outage of a few seconds spans several
// rounds: what an operator sees over minutes happens here in seconds.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <list>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "bootstrap/bootstrap.hpp"
#include "support/env.hpp"
#include "support/devcloud.hpp"
#include "support/process.hpp"
#include "support/squid.hpp"
#include "support/tunnel_user.hpp"

namespace fault_e2e {
namespace {

using namespace std::chrono_literals;
using tvtest::DevCloud;

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The "-----BEGIN ...-----" lines of a PEM text, in order.
std::string PemShape(const std::string& pem) {
  std::string shape;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("-----")) shape += line + "\n";
  return shape;
}
// A bundle as the agent writes it: its key, then the certificate and the CA.
bool CompleteBundle(const std::string& pem) {
  return PemShape(pem) ==
         "-----BEGIN EC PRIVATE KEY-----\n-----END EC PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----\n"
         "-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
}

// One agent under test, with its own ports and bundle.
struct Agent {
  std::unique_ptr<tvtest::Process> proc;
  int port = 0, health = 0;
  std::string bundle;
  // Where Forward goes (a legacy token has no GDC).
  std::string upstream = "tolvane-gdc";

  std::string Output() const { return proc ? proc->Stdout() + proc->Stderr() : ""; }
  // A path as the agent sees it in its own mount namespace.
  std::string View(const std::string& path) const { return "/proc/" + std::to_string(proc->pid()) + "/root" + path; }

  // The status of a request forwarded upstream and the serial of the
  // client certificate it went out with.
  std::pair<int, std::string> Forward() const {
    auto r = tvtest::Run({"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", "-x",
                          "http://127.0.0.1:" + std::to_string(port), "http://" + upstream + "/echo"},
                         {}, 20s);
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, ""};
    auto echo = tv::Json::parse(r.out.substr(0, nl), nullptr, false);
    std::string serial;
    if (echo.is_object() && echo["clientCert"].is_object()) serial = echo["clientCert"].value("serial", "");
    return {std::atoi(r.out.c_str() + nl + 1), serial};
  }
  // The serial of the first successful forward with a serial other than
  // `other`; empty if none within the limit.
  std::string ServedSerial(std::chrono::seconds within, const std::string& other = "") const {
    std::string got;
    tvtest::WaitUntil([&] {
      auto [code, serial] = Forward();
      if (code == 200 && !serial.empty() && serial != other) got = serial;
      return !got.empty();
    }, within);
    return got;
  }

  int HealthStatus() const {
    auto r = tvtest::Run({"curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}",
                          "http://127.0.0.1:" + std::to_string(health) + "/health"});
    return std::atoi(r.out.c_str());
  }

  void Stop() const {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(10s), 0) << Output();
  }
};

// How to start an agent.
struct AgentOptions {
  std::string name = "agent";  // of its configuration and bundle
  std::string bundleDir;       // default: dir_
  bool tunnel = false;         // expose the health listener and the services
  std::string httpProxy;       // "http-proxy" of the configuration
  std::string yamlToken;       // default: a version 1 token for the cloud
  std::string shell;           // run first in the agent's mount namespace ($0: the argument below)
  std::string shellArg;
  std::vector<std::string> args, env;
};

class FaultE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DevCloud::CanUsePrivateHosts()) GTEST_SKIP() << "needs root for a private mount namespace";
  }

  Agent& StartAgent(DevCloud& cloud, AgentOptions o = {}) {
    Agent& a = agents_.emplace_back();
    a.port = tvtest::FreePort();
    a.health = tvtest::FreePort();
    a.bundle = (o.bundleDir.empty() ? dir_.path() : o.bundleDir) + "/" + o.name + ".pem";
    std::string yaml = "vouch:\n  token: \"" + (o.yamlToken.empty() ? cloud.Token(1) : o.yamlToken) +
                       "\"\n  current-certificate-path: \"" + a.bundle + "\"\n  new-certificate-path: \"" +
                       a.bundle + "\"\n  http-timeout: 5\n  retry-ms: 100\n  retry-max: 1\n";
    if (o.tunnel) yaml += "reverse-tunnel:\n  name: edge\n  services: [zephel-agents]\n";
    if (!o.httpProxy.empty()) yaml += "http-proxy: \"" + o.httpProxy + "\"\n";
    dir_.Write(o.name + ".yaml", yaml);
    std::vector<std::string> argv = {tvtest::AgentBinary(), "-addr", "127.0.0.1:" + std::to_string(a.port),
                                     "-health-port", std::to_string(a.health), "-config-path",
                                     dir_.File(o.name + ".yaml")};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    if (!o.shell.empty()) {
      std::vector<std::string> wrap = {"unshare", "-m", "sh", "-c", o.shell + " && exec \"$@\"", o.shellArg};
      wrap.insert(wrap.end(), argv.begin(), argv.end());
      argv = wrap;
    }
    o.env.push_back("SSL_CERT_FILE=" + cloud.CaPath());
    o.env.push_back("CREDENTIAL_ROTATION_INTERVAL=1s");
    o.env.push_back("ON_ERROR_ROTATION_INTERVAL=1s");
    o.env.push_back("TUNNEL_RETRY_INTERVAL=1s");
    a.proc = std::make_unique<tvtest::Process>(
        cloud.WithPrivateHosts(argv), o.env,
        std::vector<std::string>{"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                                 "DEPLOYED_ENVIRONMENT", "VOUCH_TOKEN"});
    return a;
  }

  // A cloud user's GET of /health through the tunnel; true on a 200.
  static bool HealthThroughTunnel(const DevCloud& cloud) {
    tvtest::User u(cloud.TunnelUserPort(), "status.dev-7.C-1");
    if (u.Status().find(" 200 ") == std::string::npos) return false;
    if (!u.SendAll("GET /health HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n")) return false;
    return u.Read(1 << 16).find("HTTP/1.1 200") != std::string::npos;
  }
  static size_t Logins(const DevCloud& cloud) {
    size_t n = 0;
    for (const auto& e : cloud.TunnelEvents()) n += e.value("event", "") == "login";
    return n;
  }
  static size_t Count(const DevCloud& cloud, const std::string& url) {
    size_t n = 0;
    for (const auto& r : cloud.Requests()) n += r.value("url", "") == url;
    return n;
  }

  tvtest::TempDir dir_;
  std::list<Agent> agents_;
};

// The whole cloud side (tunnel server included) crashes and comes back on
// the same ports: the agent logs in again on its own; meanwhile its local
// listeners keep answering.
TEST_F(FaultE2E, TunnelServerKilledAndRestartedOnTheSamePort) {
  DevCloud cloud;
  auto& a = StartAgent(cloud, {.tunnel = true});
  ASSERT_TRUE(tvtest::WaitUntil([&] { return HealthThroughTunnel(cloud); })) << a.Output();
  ASSERT_FALSE(a.ServedSerial(10s).empty()) << a.Output();

  cloud.Kill();
  std::this_thread::sleep_for(3s);  // three tunnel retries against a closed port
  EXPECT_TRUE(a.proc->Running()) << a.Output();
  EXPECT_EQ(a.HealthStatus(), 200);
  int code = a.Forward().first;  // the upstream is gone: a forwarding error, not a hang
  EXPECT_NE(code, 0);
  EXPECT_NE(code, 200);

  const size_t before = Logins(cloud);
  cloud.Restart();
  EXPECT_TRUE(tvtest::WaitUntil([&] { return Logins(cloud) > before && HealthThroughTunnel(cloud); }, 20s)) << a.Output();
  EXPECT_FALSE(a.ServedSerial(10s).empty()) << a.Output();
  a.Stop();
}

// squid, carrying the tunnel's connection, dies: the session ends, attempts
// fail while it is down, and once a proxy listens on that port again the
// tunnel is back without help.
TEST_F(FaultE2E, CorporateProxyKilledInTheMiddleOfATunnel) {
  DevCloud cloud;
  auto squid = std::make_unique<tvtest::Squid>(tvtest::Squid::Options{.Hosts = DevCloud::HostsFile()});
  ASSERT_TRUE(squid->Ok()) << squid->Log();
  const int squidPort = squid->Port();
  auto& a = StartAgent(cloud, {.tunnel = true, .httpProxy = squid->Url()});
  ASSERT_TRUE(tvtest::WaitUntil([&] { return HealthThroughTunnel(cloud); })) << a.Output();

  // A user in the middle of an exchange when the proxy dies.
  tvtest::User during(cloud.TunnelUserPort(), "status.dev-7.C-1");
  ASSERT_NE(during.Status().find(" 200 "), std::string::npos) << during.Status();
  squid->Kill();
  EXPECT_TRUE(tvtest::WaitUntil([&] { return cloud.TunnelControl()["sessions"].empty(); }, 20s))
      << cloud.TunnelControl().dump();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(a.proc->Running()) << a.Output();
  EXPECT_EQ(a.HealthStatus(), 200);
  EXPECT_FALSE(HealthThroughTunnel(cloud));

  squid = std::make_unique<tvtest::Squid>(tvtest::Squid::Options{.Hosts = DevCloud::HostsFile(), .Port = squidPort});
  ASSERT_TRUE(squid->Ok()) << squid->Log();
  EXPECT_TRUE(tvtest::WaitUntil([&] { return HealthThroughTunnel(cloud); }, 20s)) << a.Output();
  a.Stop();
}

// The credential service fails for a while (a few check rounds), then
// recovers. Before the first certificate the agent answers forwarding with
// an authentication error and registers once it can; with a certificate in
// force it keeps forwarding with it and keeps the stored bundle as it is.
TEST_F(FaultE2E, CredentialServiceFailsForAWhileThenRecovers) {
  struct Case {
    const char* name;
    bool registeredFirst;
    std::vector<std::pair<std::string, int>> rules;  // path, status
    bool newBundleWhileFailing;  // only a new registration gets through meanwhile
  };
  const Case cases[] = {
      {"registration answers 503", false, {{"/internal/v1/register", 503}}, false},
      {"renewal and registration answer 503", true,
       {{"/internal/v1/certificate/renew", 503}, {"/internal/v1/register", 503}}, false},
      {"renewal refused", true, {{"/internal/v1/certificate/renew", 403}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevCloud::Options o;
    o.certValiditySeconds = 16;  // renewal due after about 8 s
    DevCloud cloud(o);
    tv::Json rules = tv::Json::array();
    for (const auto& [path, status] : c.rules) rules.push_back({{"path", path}, {"status", status}});
    std::string first, stored;
    if (!c.registeredFirst) cloud.Control({{"listener", "vouch"}, {"rules", rules}});
    auto& a = StartAgent(cloud);
    ASSERT_TRUE(tvtest::WaitForPort(a.port)) << a.Output();
    if (c.registeredFirst) {
      first = a.ServedSerial(10s);
      ASSERT_FALSE(first.empty()) << a.Output();
      stored = tvtest::ReadFileOrEmpty(a.bundle);
      ASSERT_TRUE(CompleteBundle(stored)) << stored;
      cloud.Control({{"listener", "vouch"}, {"rules", rules}});
      // Into the renewal window.
      ASSERT_TRUE(tvtest::WaitUntil([&] { return Count(cloud, "/internal/v1/certificate/renew") > 0; }, 15s)) << a.Output();
    }

    // Three seconds of failures: three check rounds.
    for (int i = 0; i < 6; ++i) {
      auto [code, serial] = a.Forward();
      if (!c.registeredFirst) {
        EXPECT_EQ(code, 500);
        EXPECT_EQ(tvtest::ReadFileOrEmpty(a.bundle), "");
      } else if (!c.newBundleWhileFailing) {
        EXPECT_EQ(code, 200);
        EXPECT_EQ(serial, first);
        EXPECT_EQ(tvtest::ReadFileOrEmpty(a.bundle), stored);
      } else {
        EXPECT_EQ(code, 200);
        EXPECT_TRUE(CompleteBundle(tvtest::ReadFileOrEmpty(a.bundle)));
      }
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(a.proc->Running()) << a.Output();
    // Nothing half-written beside the configuration.
    const auto expected = c.registeredFirst ? std::vector<std::string>{"agent.pem", "agent.yaml"}
                                            : std::vector<std::string>{"agent.yaml"};
    EXPECT_EQ(Entries(dir_.path()), expected);

    cloud.Control({{"reset", true}});
    std::string next = a.ServedSerial(15s, first);
    EXPECT_FALSE(next.empty()) << a.Output();
    EXPECT_TRUE(CompleteBundle(tvtest::ReadFileOrEmpty(a.bundle)));
    EXPECT_EQ(a.HealthStatus(), 200);
    a.Stop();
    std::filesystem::remove(a.bundle);
  }
}

// Two replicas sharing one Secret, whose updates of the Secret and of the
// Lease are refused as conflicts for a while around a renewal: both keep
// forwarding (never with an expired certificate, which the GDC would
// refuse), and both end up with the renewed certificate, stored once.
TEST_F(FaultE2E, KubernetesConflictsOnTheSecretAndTheLeaseWithTwoReplicas) {
  DevCloud::Options o;
  o.certValiditySeconds = 16;  // renewed about every 8 s
  DevCloud cloud(o);
  auto replica = [&](const std::string& name) -> Agent& {
    return StartAgent(cloud, {.name = name,
                              .shell = "mount -t tmpfs tmpfs /run && mkdir -p /run/secrets/kubernetes.io/serviceaccount && "
                                       "mount --bind \"$0\" /run/secrets/kubernetes.io/serviceaccount",
                              .shellArg = cloud.ServiceAccountDir(),
                              .env = {"DEPLOYED_ENVIRONMENT=GDC", "KUBERNETES_SERVICE_HOST=127.0.0.1",
                                      "KUBERNETES_SERVICE_PORT=" + std::to_string(cloud.KubePort()),
                                      "POD_NAMESPACE=tolvane", "CLIENT_CERT_SECRET=agent-bundle",
                                      "POD_NAME=agent-" + name}});
  };
  Agent& a = replica("a");
  Agent& b = replica("b");
  std::string first = a.ServedSerial(20s);
  ASSERT_FALSE(first.empty()) << a.Output();
  ASSERT_TRUE(tvtest::WaitUntil([&] { return b.Forward().second == first; }, 20s)) << b.Output();

  tv::Json conflict = {{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"}, {"reason", "Conflict"},
                       {"code", 409}, {"message", "the object has been modified"}};
  tv::Json rules = tv::Json::array();
  for (std::string path : {"/api/v1/namespaces/tolvane/secrets/*", "/apis/coordination.k8s.io/v1/namespaces/tolvane/leases/*"}) {
    rules.push_back({{"path", path}, {"method", "PUT"}, {"status", 409}, {"times", 3}, {"body", conflict.dump()},
                     {"headers", {{"Content-Type", "application/json"}}}});
  }
  cloud.Control({{"listener", "kube"}, {"rules", rules}});

  // The Lease is held for a minute after each taking, the certificate
  // lasts 16 seconds here: a Lease held for a second is made to look
  // lapsed (its acquire time moved to the past), which scales the minute
  // to a second. (Unscaled, a replica that does not hold the Lease would
  // wait out the minute: certificates that short would expire on it.)
  const std::string leaseUrl = "https://127.0.0.1:" + std::to_string(cloud.KubePort()) +
                               "/apis/coordination.k8s.io/v1/namespaces/tolvane/leases/agent-bundle";
  const std::string bearer = "Authorization: Bearer " + tvtest::ReadFileOrEmpty(cloud.ServiceAccountDir() + "/token");
  std::string seenAcquire;
  auto seenSince = std::chrono::steady_clock::now();
  auto lapseHeldLease = [&] {
    auto got = tvtest::Run({"curl", "-sS", "--max-time", "5", "--cacert", cloud.CaPath(), "-H", bearer, leaseUrl});
    auto lease = tv::Json::parse(got.out, nullptr, false);
    if (!lease.is_object() || !lease["spec"].is_object()) return;
    std::string acquire = lease["spec"].value("acquireTime", "");
    if (acquire != seenAcquire) {
      seenAcquire = acquire;
      seenSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - seenSince > 1s) {
      lease["spec"]["acquireTime"] = "2000-01-01T00:00:00.000000Z";
      tvtest::Run({"curl", "-sS", "--max-time", "5", "--cacert", cloud.CaPath(), "-H", bearer, "-H",
                   "Content-Type: application/json", "-X", "PUT", "--data-binary", lease.dump(), leaseUrl});
    }
  };

  // Past the first certificate's end: every request of both goes out with a
  // valid certificate.
  auto end = std::chrono::steady_clock::now() + 18s;
  int failures = 0;
  std::set<std::string> served;
  while (std::chrono::steady_clock::now() < end) {
    for (Agent* r : {&a, &b}) {
      auto [code, serial] = r->Forward();
      if (code != 200) ++failures;
      served.insert(serial);
    }
    lapseHeldLease();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(failures, 0) << a.Output() << b.Output();
  EXPECT_GT(served.size(), 1u);
  // The conflicts did meet the renewal. (Whether a replica's own Lease
  // update met one depends on timing: the test's edits of the Lease above
  // are refused too, and may take the refusals first.)
  EXPECT_NE((a.Output() + b.Output()).find("Couldn't save the certificate"), std::string::npos)
      << a.Output() << b.Output();

  // Both settle on one certificate, in the Secret and in both files.
  EXPECT_TRUE(tvtest::WaitUntil([&] {
    lapseHeldLease();
    auto sa = a.Forward().second;
    return !sa.empty() && sa != first && sa == b.Forward().second &&
           tvtest::ReadFileOrEmpty(a.bundle) == tvtest::ReadFileOrEmpty(b.bundle);
  }, 20s)) << a.Output() << b.Output();
  a.Stop();
  b.Stop();
}

// The bundle's folder is a full file system (a small tmpfs in the agent's
// mount namespace). The agent forwards with what it holds in memory, never
// truncates the stored bundle, leaves no temporary behind, and writes the
// newest certificate once there is room again.
TEST_F(FaultE2E, FullDiskUnderTheBundle) {
  DevCloud::Options o;
  o.certValiditySeconds = 8;  // renewed about every 4 s
  DevCloud cloud(o);
  const std::string disk = dir_.File("disk");
  std::filesystem::create_directories(disk);
  auto& a = StartAgent(cloud, {.bundleDir = disk,
                     .shell = "mount -t tmpfs -o size=16k tmpfs \"$0\" && "
                              "(head -c 1048576 /dev/zero > \"$0/filler\" 2>/dev/null || true)",
                     .shellArg = disk});
  ASSERT_TRUE(tvtest::WaitForPort(a.port)) << a.Output();
  const std::string view = a.View(disk);
  auto fill = [&] {
    std::FILE* f = std::fopen((view + "/filler").c_str(), "w");
    ASSERT_TRUE(f);
    std::string block(4096, '\0');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  };
  auto makeRoom = [&] { std::filesystem::remove(view + "/filler"); };

  // Full from the start: registered, used from memory, nothing written.
  std::string first = a.ServedSerial(15s);
  ASSERT_FALSE(first.empty()) << a.Output();
  EXPECT_EQ(Entries(view), std::vector<std::string>{"filler"});
  EXPECT_TRUE(a.proc->WaitForOutput("Couldn't write the new certificate to a file; it is used from memory", 5s))
      << a.Output();

  // Room again: the certificate in use is stored at the next check.
  makeRoom();
  ASSERT_TRUE(tvtest::WaitUntil([&] { return CompleteBundle(tvtest::ReadFileOrEmpty(view + "/agent.pem")); }, 10s))
      << a.Output();
  std::string stored = tvtest::ReadFileOrEmpty(view + "/agent.pem");

  // Full again at the next renewal: the stored bundle stays whole.
  fill();
  std::string second = a.ServedSerial(15s, first);
  ASSERT_FALSE(second.empty()) << a.Output();
  std::string third = a.ServedSerial(15s, second);  // and once more, from memory
  ASSERT_FALSE(third.empty()) << a.Output();
  EXPECT_EQ(tvtest::ReadFileOrEmpty(view + "/agent.pem"), stored);
  EXPECT_EQ(Entries(view), (std::vector<std::string>{"agent.pem", "filler"}));
  EXPECT_EQ(a.HealthStatus(), 200);

  makeRoom();
  EXPECT_TRUE(tvtest::WaitUntil([&] {
    auto now = tvtest::ReadFileOrEmpty(view + "/agent.pem");
    return now != stored && CompleteBundle(now);
  }, 10s)) << a.Output();
  EXPECT_EQ(Entries(view), std::vector<std::string>{"agent.pem"});
  a.Stop();
}

// The bootstrap's token file on a full file system: the token is not taken
// for saved, no temporary is left, and the bootstrap completes once there
// is room.
TEST_F(FaultE2E, FullDiskUnderTheBootstrapToken) {
  DevCloud cloud;
  std::filesystem::create_directories(dir_.File("home/tolvane"));
  std::filesystem::create_directories(dir_.File("opt/ostrel/tarq/conf"));
  dir_.Write("opt/ostrel/tarq/conf/node.conf", tvtest::ReadFileOrEmpty(cloud.NodeConfPath()));
  dir_.Write("home/tolvane/config.env", "# kept\nOTHER=1");
  auto& a = StartAgent(cloud, {.yamlToken = "{{ .VOUCH_TOKEN }}",
                     .shell = "mount --bind \"$0/home\" /home && mount --bind \"$0/opt\" /opt && "
                              "mount -t tmpfs -o size=8k tmpfs /home/tolvane && "
                              "printf '# kept\\nOTHER=1' > /home/tolvane/config.env && "
                              "(head -c 1048576 /dev/zero > /home/tolvane/filler 2>/dev/null || true)",
                     .shellArg = dir_.path(),
                     .args = {"-bootstrap-sp", "-bootstrap-freq", "1"}});
  const std::string home = a.View("/home/tolvane");
  ASSERT_TRUE(a.proc->WaitForOutput("could not write to file", 20s)) << a.Output();
  std::this_thread::sleep_for(1500ms);  // another round
  EXPECT_TRUE(a.proc->Running()) << a.Output();
  EXPECT_EQ(a.Output().find("bootstrapping completed successfully"), std::string::npos) << a.Output();
  EXPECT_EQ(Entries(home), (std::vector<std::string>{"config.env", "filler"}));
  EXPECT_EQ(tvtest::ReadFileOrEmpty(home + "/config.env"), "# kept\nOTHER=1");

  std::filesystem::remove(home + "/filler");
  ASSERT_TRUE(a.proc->WaitForOutput("bootstrapping completed successfully", 20s)) << a.Output();
  EXPECT_EQ(tvtest::ReadFileOrEmpty(home + "/config.env"), "# kept\nOTHER=1\nVOUCH_TOKEN=" + cloud.Token(-1));
  EXPECT_EQ(Entries(home), std::vector<std::string>{"config.env"});
  ASSERT_TRUE(tvtest::WaitForPort(a.port, 20s)) << a.Output();
  a.upstream = "tolvane-vouch";
  EXPECT_FALSE(a.ServedSerial(15s).empty()) << a.Output();
  a.Stop();
}

// SIGHUP with the log's folder gone: the agent says so on standard output,
// goes on logging to the file it has and serving; once the folder is back,
// the next SIGHUP re-creates the file.
TEST_F(FaultE2E, LogFolderRemovedBeforeSighup) {
  DevCloud cloud;
  const std::string logs = dir_.File("logs"), log = logs + "/agent.log";
  std::filesystem::create_directories(logs);
  auto& a = StartAgent(cloud, {.args = {"-logfile", log}});
  ASSERT_TRUE(tvtest::WaitForPort(a.port)) << a.Output();
  ASSERT_FALSE(a.ServedSerial(15s).empty()) << a.Output();
  std::filesystem::remove_all(logs);
  a.proc->Signal(SIGHUP);
  ASSERT_TRUE(a.proc->WaitForOutput("could not create logfile at " + log, 10s)) << a.Output();
  EXPECT_TRUE(a.proc->Running());
  EXPECT_FALSE(a.ServedSerial(10s).empty()) << a.Output();
  EXPECT_EQ(a.HealthStatus(), 200);

  std::filesystem::create_directories(logs);
  a.proc->Signal(SIGHUP);
  ASSERT_TRUE(tvtest::WaitUntil([&] {
    return tvtest::ReadFileOrEmpty(log).find("setting the file logger " + log) != std::string::npos;
  }, 10s)) << a.Output();
  a.Stop();
}

}  // namespace
}  // namespace fault_e2e
