/*
 * Runs the devcloud Node server as a child process and drives it from tests. Start launches it and
 * learns the listener ports from ports.json in the state directory; URLs, tokens and control calls
 * are built from those ports. Behaviour is changed by posting JSON to the control listener, and
 * what the server saw is read back from JSON-lines files. Restart keeps the directory and the
 * ports, so addresses handed out earlier still work.
 */
#include "support/devcloud.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace tvtest {
namespace {

// Standard Base64 with padding. Full groups of three bytes become four characters; one byte left
// over gives "a" -> "YQ==", two give "ab" -> "YWI=". The uint8_t casts keep bytes from 0x80 up
// from being sign-extended into the neighbouring bits.
std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i rather than subtracting from size() avoids unsigned wrap-around for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request to the control listener (plain HTTP on loopback), bounded by a
// 10 s socket timeout.
HttpAnswer PostLocal(int port, const std::string& target, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("devcloud control: socket failed");
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("devcloud control: cannot connect to port " + std::to_string(port));
  }
  // The end of the answer is recognised by the server closing the connection, which "Connection:
  // close" asks for.
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  // write may accept just part of the request, so the loop goes on from the offset reached.
  for (size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("devcloud control: write failed");
    }
    off += size_t(n);
  }
  std::string resp;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A receive timeout also ends up here as a negative result, so a silent server gives an
    // exception instead of a stuck test.
    if (n < 0) {
      close(fd);
      throw std::runtime_error("devcloud control: no answer");
    }
    if (n == 0) break;
    resp.append(buf, size_t(n));
  }
  close(fd);
  HttpAnswer ans;
  if (resp.rfind("HTTP/1.1 ", 0) != 0) throw std::runtime_error("devcloud control: bad answer: " + resp);
  // The status starts after the nine characters of "HTTP/1.1 ", and atoi stops at the space behind
  // it: "HTTP/1.1 200 OK" gives 200. The body below is taken as it came, so the server must not
  // send it chunked.
  ans.status = std::atoi(resp.c_str() + 9);
  auto sep = resp.find("\r\n\r\n");
  if (sep != std::string::npos) ans.body = resp.substr(sep + 4);
  return ans;
}

}  // namespace

DevCloud::DevCloud() : DevCloud(Options{}) {}

DevCloud::DevCloud(Options opts) : opts_(opts) { Start(opts); }

// SIGKILL leaves the server no chance to tidy up, as in a crash. Waiting for the exit matters to
// Restart, which needs the old ports free again. Without a process this does nothing.
void DevCloud::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(10));
}

void DevCloud::Restart() {
  Kill();
  Options o = opts_;
  // The ports actually in use replace those requested, including ones that were 0. opts_ itself
  // stays as the caller gave it.
  o.vouchPort = vouch_;
  o.gdcPort = gdc_;
  o.rdcPort = rdc_;
  o.controlPort = control_;
  o.kubePort = kube_;
  o.mgmtPort = mgmt_;
  o.tunnelPort = tunnel_;
  o.tunnelUserPort = tunnelUser_;
  std::remove(dir_.File("ports.json").c_str());  // Start waits for the new one
  Start(o);
}

void DevCloud::Start(const Options& opts) {
  std::vector<std::string> argv = {"node", RepoRoot() + "/devcloud/server.js", "--state", dir_.path()};
  auto port = [&](const char* flag, int p) {
    // A port of 0 is not passed on; the number is then learned from ports.json.
    if (p != 0) {
      argv.push_back(flag);
      argv.push_back(std::to_string(p));
    }
  };
  port("--vouch-port", opts.vouchPort);
  port("--gdc-port", opts.gdcPort);
  port("--rdc-port", opts.rdcPort);
  port("--control-port", opts.controlPort);
  port("--kube-port", opts.kubePort);
  port("--mgmt-port", opts.mgmtPort);
  port("--tunnel-port", opts.tunnelPort);
  port("--tunnel-user-port", opts.tunnelUserPort);
  if (!opts.rdcDomain.empty()) {
    argv.push_back("--rdc-domain");
    argv.push_back(opts.rdcDomain);
  }
  if (opts.certValiditySeconds > 0) {
    argv.push_back("--cert-validity");
    argv.push_back(std::to_string(opts.certValiditySeconds));
  }
  proc_ = std::make_unique<Process>(argv);
  std::string portsFile = dir_.File("ports.json");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string text = ReadFileOrEmpty(portsFile);
    if (!text.empty()) {
      // Parsing without exceptions turns bad JSON into a discarded value, which is reported with
      // the text. Any non-empty content is taken as final, so the server has to put the file in
      // place complete.
      auto j = tv::Json::parse(text, nullptr, false);
      if (j.is_discarded()) throw std::runtime_error("devcloud: unreadable ports file: " + text);
      // A listener missing from the file gets port 0.
      vouch_ = j.value("vouch", 0);
      gdc_ = j.value("gdc", 0);
      rdc_ = j.value("rdc", 0);
      control_ = j.value("control", 0);
      tunnel_ = j.value("tunnel", 0);
      tunnelUser_ = j.value("tunnelUser", 0);
      kube_ = j.value("kube", 0);
      mgmt_ = j.value("mgmt", 0);
      return;
    }
    // Checked on each round, so a server that dies at start-up is reported at once with its output
    // instead of after 30 seconds.
    if (!proc_->Running()) {
      throw std::runtime_error("devcloud exited at start-up:\n" + proc_->Stdout() + proc_->Stderr());
    }
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("devcloud did not start within 30 s:\n" + proc_->Stdout() + proc_->Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Asks the server to stop and gives it five seconds, unless it has already exited, for example
// after Kill.
DevCloud::~DevCloud() {
  if (proc_ && proc_->Running()) {
    proc_->Signal(SIGTERM);
    proc_->Wait(std::chrono::seconds(5));  // the Process destructor kills a straggler
  }
}

// Knows just the HTTPS listeners that Url can address. Other names, "control" and "tunnel" among
// them, throw.
int DevCloud::Port(const std::string& listener) const {
  if (listener == "vouch") return vouch_;
  if (listener == "gdc") return gdc_;
  if (listener == "rdc") return rdc_;
  if (listener == "kube") return kube_;
  if (listener == "mgmt") return mgmt_;
  throw std::invalid_argument("devcloud: no listener " + listener);
}

std::string DevCloud::Url(const std::string& listener) const {
  return "https://127.0.0.1:" + std::to_string(Port(listener));
}

// The fields are separated by colons, and Base64 keeps the colons of the URL out of the way. A
// version of 0 or more is added as a last field, so 2 ends the token in ":2"; a negative version
// leaves the field out. An empty host means 127.0.0.1.
std::string DevCloud::Token(int version, const std::string& host) const {
  std::string url = "https://" + (host.empty() ? std::string("127.0.0.1") : host) + ":" + std::to_string(vouch_);
  std::string token = Base64(url) + ":dev-7:devcloud-registration-key";
  if (version >= 0) token += ":" + std::to_string(version);
  return token;
}

std::string DevCloud::HostsFile() {
  return "127.0.0.1 localhost\n"
         "::1 localhost ip6-localhost ip6-loopback\n"
         "127.0.0.1 gdc.dev.local mtls-api.gdc.dev.local rdc.dev.local mtls-api.rdc.dev.local\n";
}

// Wraps a command so that it sees its own /etc/hosts. The bind mount is made in a new mount
// namespace, so the host's file is untouched for everyone else. The shell gets the hosts file as
// $0 and the command as "$@", and exec lets the command take over the shell's process, so signals
// reach it directly.
std::vector<std::string> DevCloud::WithPrivateHosts(std::vector<std::string> argv) const {
  std::string hosts = dir_.File("hosts");
  if (ReadFileOrEmpty(hosts).empty()) dir_.Write("hosts", HostsFile());
  std::vector<std::string> out = {"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                  hosts};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool DevCloud::CanUsePrivateHosts() {
  // Being root is not enough in some containers, so unshare is tried for real. The static keeps
  // the result, and the trial runs at most once per process.
  static const bool ok = geteuid() == 0 && Run({"unshare", "-m", "true"}, {}, std::chrono::seconds(10)).status == 0;
  return ok;
}

// An answer other than 200 becomes an exception carrying the server's text, so a rejected command
// fails the test at that point.
tv::Json DevCloud::Control(const tv::Json& doc) const {
  HttpAnswer ans = PostLocal(control_, "/control", doc.dump());
  if (ans.status != 200) {
    throw std::runtime_error("devcloud control rejected (" + std::to_string(ans.status) + "): " + ans.body);
  }
  return tv::Json::parse(ans.body);
}

tv::Json DevCloud::TunnelControl(const tv::Json& doc) const {
  HttpAnswer ans = PostLocal(control_, "/tunnel", doc.dump());
  if (ans.status != 200) {
    throw std::runtime_error("devcloud tunnel control rejected (" + std::to_string(ans.status) + "): " + ans.body);
  }
  return tv::Json::parse(ans.body);
}

// Lines that do not parse, such as one still being written, are skipped, and a missing or empty
// file gives an empty list.
std::vector<tv::Json> DevCloud::TunnelEvents() const {
  std::vector<tv::Json> out;
  std::istringstream in(ReadFileOrEmpty(dir_.File("tunnel.jsonl")));
  for (std::string line; std::getline(in, line);) {
    auto j = tv::Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

void DevCloud::AddRule(const std::string& listener, tv::Json rule) const {
  // Json::array makes the one-element list explicit, since bare braces can be turned into an
  // object when their contents look like key/value pairs.
  Control({{"listener", listener}, {"rules", tv::Json::array({std::move(rule)})}});
}

void DevCloud::ForceStatus(const std::string& listener, const std::string& path, int status, int times,
                           const std::string& body) const {
  // Unlike the rules below, this one has no "action" key; it describes the answer by status and
  // body.
  AddRule(listener, {{"path", path}, {"status", status}, {"times", times}, {"body", body}});
}

void DevCloud::Delay(const std::string& listener, const std::string& path, int ms, int times) const {
  AddRule(listener, {{"path", path}, {"action", "delay"}, {"delayMs", ms}, {"times", times}});
}

void DevCloud::DropConnection(const std::string& listener, const std::string& path, int times) const {
  AddRule(listener, {{"path", path}, {"action", "reset"}, {"times", times}});
}

void DevCloud::Hang(const std::string& listener, const std::string& path, int times) const {
  AddRule(listener, {{"path", path}, {"action", "hang"}, {"times", times}});
}

void DevCloud::RefuseConnections(const std::string& listener, int n) const {
  Control({{"listener", listener}, {"refuse", n}});
}

void DevCloud::RequireClientCert(const std::string& listener, bool require) const {
  // Passing false selects "optional".
  Control({{"listener", listener}, {"clientCert", require ? "require" : "optional"}});
}

void DevCloud::SetRdcDomain(const std::string& domain) const { Control({{"rdcDomain", domain}}); }

void DevCloud::Reset() const { Control({{"reset", true}}); }

void DevCloud::ClearRequests() const { Control({{"clearRequests", true}}); }

// Reads the whole log again on every call. An empty listener name selects all entries.
std::vector<tv::Json> DevCloud::Requests(const std::string& listener) const {
  std::vector<tv::Json> out;
  std::istringstream in(ReadFileOrEmpty(RequestsPath()));
  std::string line;
  while (std::getline(in, line)) {
    auto j = tv::Json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line still being written
    if (listener.empty() || j.value("listener", "") == listener) out.push_back(std::move(j));
  }
  return out;
}

// Looks at everything logged so far, so a request made before the call can match too. pred sees
// the same entries again on each round and should not count its calls. The deadline is checked
// after the scan, so even a zero timeout looks once.
std::optional<tv::Json> DevCloud::WaitForRequest(const std::function<bool(const tv::Json&)>& pred,
                                                 std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& r : Requests())
      if (pred(r)) return r;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Headers are stored as a list of [name, value] pairs. Names are compared without regard to case
// and the first match wins, so later duplicates are not seen. An absent header and an empty one
// both give "".
std::string HeaderOf(const tv::Json& request, const std::string& name) {
  auto it = request.find("headers");
  if (it == request.end() || !it->is_array()) return "";
  for (auto& h : *it) {
    if (h.is_array() && h.size() == 2 && strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) {
      return h[1].get<std::string>();
    }
  }
  return "";
}

}  // namespace tvtest
