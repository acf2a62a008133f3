/*
 * Checks what is reported about a host: which interface addresses are listed, and the JSON of the
 * short status document and the longer info document. The fixture gives each of its tests a fresh
 * State and a logger writing to a capturing sink. Tests change that State and compare the
 * serialised text, so key order and escaping are pinned as well. Reading real interfaces is tested
 * by running this same binary again in a new network namespace, where the addresses are known
 * beforehand.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>

#include "base/json.hpp"
#include "support/certs.hpp"
#include "status/status.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace tv::status {
namespace {

using CaptureSink = tvtest::CaptureLog;

// Answers proxy status queries from a plain map. A test keeps its own pointer and edits the map
// after handing the object to the State; a name not in the map gives nullopt, meaning no status
// yet.
class FakeTunnel : public state::StatusExporter {
 public:
  std::map<std::string, state::ProxyStatus> proxies;
  std::optional<state::ProxyStatus> GetProxyStatus(const std::string& name) const override {
    auto it = proxies.find(name);
    if (it == proxies.end()) return std::nullopt;
    return it->second;
  }
};

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // InfoDocument expects an empty environment, so a value inherited from the shell is removed
    // before the State is created.
    unsetenv("DEPLOYED_ENVIRONMENT");
    state_ = state::State::NewState(ioc_.get_executor(), 0, 0, 0, false, "2.3.2", logger_);
  }
  // Declared first so that it is destroyed last: state_ is built on this context's executor and
  // must be gone before the context is.
  boost::asio::io_context ioc_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(sink_);
  std::shared_ptr<state::State> state_;
};

TEST_F(StatusTest, ReportedAddressesLeaveOutLoopbackAndLinkLocal) {
  std::vector<InterfaceEntry> itfs = {
      {"lo", true, {"127.0.0.1/8", "::1/128"}},
      {"eth0",
       false,
       {"192.0.2.7/24", "169.254.10.1/16", "fe80::1/64", "2001:db8:0:0:0:0:0:1/64", "224.0.0.251/32",
        "224.0.1.1/32", "ff02::fb/128", "ff05::2/128"}},
      {"bad", false, {"300.1.1.1/24", "10.0.0.1", "10.0.0.2/33", "fe80::zz/64"}},
      {"wg0", false, {"fe80::2/64"}},
      {"eth1", false, {"198.51.100.9/32"}},
  };
  auto got = ReportedAddresses(itfs, logger_);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& a : got) pairs.emplace_back(a.Address, a.InterfaceName);
  // Input order is kept, the prefix length is cut off and IPv6 text is shortened:
  // 2001:db8:0:0:0:0:0:1/64 becomes 2001:db8::1.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"192.0.2.7", "eth0"}, {"2001:db8::1", "eth0"}, {"224.0.1.1", "eth0"},
      {"ff05::2", "eth0"},   {"198.51.100.9", "eth1"},
  };
  EXPECT_EQ(pairs, want);
  std::string logged = sink_->Text();
  // An entry that cannot be parsed costs a warning quoting it, not the rest of the list: eth1
  // comes after "bad" and is still reported.
  for (const char* bad : {"300.1.1.1/24", "10.0.0.1", "10.0.0.2/33", "fe80::zz/64"})
    EXPECT_NE(logged.find(std::string("\"message\":\"Failed to parse ipAddress ") + bad + ", invalid CIDR address: "),
              std::string::npos)
        << bad << "\n"
        << logged;
  EXPECT_NE(logged.find("\"level\":\"warn\""), std::string::npos);

  // Only link-local addresses: an empty list, written as [].
  StatusResponse r;
  r.IpAddresses = ReportedAddresses({{"eth0", false, {"fe80::1/64"}}}, logger_);
  EXPECT_NE(JsonDump(r.ToJson()).find("\"ipAddresses\":[]"), std::string::npos);
}

TEST_F(StatusTest, StatusDocument) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  struct Case {
    std::optional<std::vector<std::string>> services;
    std::string want;
  };
  // An unset list is written as null and an empty one as []. The closing brace in each expected
  // text also proves that managedServices is the last key.
  const Case cases[] = {{std::nullopt, "\"managedServices\":null}"},
                        {std::vector<std::string>{}, "\"managedServices\":[]}"},
                        {std::vector<std::string>{"ssh", "db<1>"}, "\"managedServices\":[\"ssh\",\"db\\u003c1\\u003e\"]}"}};
  for (const auto& c : cases) {
    Status s(state_, config::ReverseTunnel{.Services = c.services}, logger_);
    auto doc = s.GetStatus();
    ASSERT_TRUE(doc) << doc.error().Text();
    std::string text = JsonDump(doc->ToJson());
    // -62135596800000 is midnight UTC on 1 January of year 1 in Unix milliseconds, the value
    // reported while the State has no certificate.
    EXPECT_TRUE(text.starts_with("{\"certificateExpiry\":-62135596800000,\"hostname\":\"" + std::string(u.nodename) +
                                 "\",\"ipAddresses\":["))
        << text;
    EXPECT_NE(text.find("],\"osInformation\":\"linux\","), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(c.want)) << text;
    for (const auto& a : doc->IpAddresses) {
      EXPECT_NE(a.InterfaceName, "lo");
      EXPECT_FALSE(a.Address.starts_with("127.")) << a.Address;
      EXPECT_FALSE(a.Address.starts_with("fe80:")) << a.Address;
    }
  }

  state_->SetCertificate(tvtest::MakeTlsCert({.notAfter = "20250301120000Z"}).Leaf);
  auto doc = Status(state_, {}, logger_).GetStatus();
  ASSERT_TRUE(doc);
  // 12:00 UTC on 1 March 2025 is 1740830400 seconds after the epoch, and the document counts
  // milliseconds.
  EXPECT_EQ(doc->CertificateExpiry, 1740830400000);
}

TEST_F(StatusTest, InfoDocument) {
  Status s(state_, {}, logger_);
  auto bare = s.GetInfo();
  ASSERT_TRUE(bare) << bare.error().Text();
  std::string text = JsonDump(bare->ToJson());
  EXPECT_TRUE(text.starts_with("{\"certificateExpiry\":-62135596800000,\"hostname\":")) << text;
  EXPECT_TRUE(text.ends_with(",\"managedServices\":null,\"customerName\":\"\",\"environment\":\"\",\"version\":"
                             "\"2.3.2\",\"proxyStatus\":null,\"RegistrationStatus\":\"UNREGISTERED\"}"))
      << text;

  auto tunnel = std::make_shared<FakeTunnel>();
  state_->SetZavoClient(tunnel);
  state_->SetProxyConfigs({{"status.tolvane.c1", 8701}, {"ssh.tolvane.c1", 22}, {"db", 5432}});
  // Known configurations, but the client has no status yet: still null.
  EXPECT_FALSE(s.GetInfo()->ProxyStatus.has_value());

  tunnel->proxies["status.tolvane.c1"] = {"status.tolvane.c1", "running", "", 8701};
  tunnel->proxies["db"] = {"db", "start error", "port already used", 5432};
  // Two mismatches are now in place: ssh is configured but has no status, and "unlisted" has a
  // status but is not configured. Neither may appear in the output.
  tunnel->proxies["unlisted"] = {"unlisted", "running", "", 1};
  state_->SetCustomerName("Smith & <Sons>");
  state_->Environment = "example.net";
  state_->Registered = true;
  auto info = s.GetInfo();
  ASSERT_TRUE(info);
  text = JsonDump(info->ToJson());
  // Entries come in the order of the configuration, with status.tolvane.c1 cut to "status", and
  // "err" is left out when empty.
  EXPECT_TRUE(text.ends_with(
      ",\"customerName\":\"Smith \\u0026 \\u003cSons\\u003e\",\"environment\":\"example.net\",\"version\":\"2.3.2\","
      "\"proxyStatus\":[{\"name\":\"status\",\"status\":\"running\",\"localPort\":8701},"
      "{\"name\":\"db\",\"status\":\"start error\",\"err\":\"port already used\",\"localPort\":5432}],"
      "\"RegistrationStatus\":\"REGISTERED\"}"))
      << text;
}

// Runs inside a network namespace of its own, set up by the test below.
TEST(StatusNetns, DISABLED_Child) {
  auto logger = std::make_shared<log::Logger>(log::MakeFdSink(2, false));
  auto itfs = ListInterfaces();
  ASSERT_TRUE(itfs) << itfs.error().Text();
  auto got = ReportedAddresses(*itfs, logger);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& a : got) pairs.emplace_back(a.Address, a.InterfaceName);
  // v0 is down but keeps its addresses; v1 only has a link-local one; lo is
  // up with its loopback addresses.
  const std::vector<std::pair<std::string, std::string>> want = {{"192.0.2.7", "v0"},
                                                                 {"192.0.2.8", "v0"},
                                                                 {"2001:db8::1", "v0"}};
  EXPECT_EQ(pairs, want);
}

TEST(StatusNetns, ReadsTheHostsInterfaces) {
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // The binary's path arrives as $0. nodad skips duplicate address detection, so the IPv6
  // addresses are not left tentative. The label v0:1 must not replace the interface name v0 in the
  // result.
  std::string script =
      "ip link add v0 type veth peer name v1 && ip link set lo up && "
      "ip addr add 192.0.2.7/24 dev v0 && ip addr add 192.0.2.8/24 dev v0 label v0:1 && "
      "ip -6 addr add 2001:db8:0::1/64 dev v0 nodad && ip -6 addr add fe80::1/64 dev v0 nodad && "
      "ip -6 addr add fe80::2/64 dev v1 nodad && exec \"$0\" --gtest_also_run_disabled_tests "
      "--gtest_filter=StatusNetns.DISABLED_Child";
  auto r = tvtest::Run({"unshare", "-n", "/bin/sh", "-c", script, exe});
  // gtest prints "[ RUN" once a test starts. A failure without it means the namespace or its
  // interfaces could not be set up, which is a skip; with it, the child's own checks failed.
  if (r.status != 0 && r.out.find("[ RUN") == std::string::npos) {
    GTEST_SKIP() << "cannot make a network namespace here: " << r.err;
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace tv::status
