#include "support/squid.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tvtest {

std::string PercentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Squid::Squid() : Squid(Options{}) {}

Squid::Squid(Options o) : opts_(std::move(o)) {
  const std::string& d = dir_.path();
  // squid drops to its own user when started as root; let it write here.
  chmod(d.c_str(), 0777);
  port_ = opts_.Port ? opts_.Port : FreePort();
  std::string conf;
  conf += "http_port 127.0.0.1:" + std::to_string(port_) + "\n";
  conf += "pid_filename " + d + "/squid.pid\n";
  conf += "cache_log " + d + "/cache.log\n";
  conf += "access_log stdio:" + d + "/access.log\n";
  conf += "cache_store_log none\n";
  conf += "coredump_dir " + d + "\n";
  conf += "cache deny all\n";
  conf += "cache_mem 8 MB\n";
  conf += "visible_hostname tolvane-test-proxy\n";
  conf += "shutdown_lifetime 0 seconds\n";
  conf += "logfile_rotate 0\n";
  conf += "max_filedescriptors 1024\n";
  conf += "netdb_filename none\n";
  conf += "dns_nameservers 127.0.0.1\n";
  if (!opts_.Hosts.empty()) {
    dir_.Write("hosts", opts_.Hosts);
    chmod(dir_.File("hosts").c_str(), 0644);
    conf += "hosts_file " + d + "/hosts\n";
  }
  if (geteuid() == 0) conf += "cache_effective_user proxy\n";
  conf += "acl to_loopback dst 127.0.0.1\n";
  conf += "acl CONNECT method CONNECT\n";
  if (!opts_.User.empty()) {
    // basic_ncsa_auth reads an htpasswd file; crypt() with an MD5 salt.
    std::string hash;
    auto r = Run({"openssl", "passwd", "-apr1", opts_.Password});
    hash = r.out;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    dir_.Write("passwd", opts_.User + ":" + hash + "\n");
    chmod(dir_.File("passwd").c_str(), 0644);
    conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/passwd\n";
    conf += "auth_param basic children 2\n";
    conf += "auth_param basic realm tolvane-test\n";
    conf += "acl authenticated proxy_auth REQUIRED\n";
    conf += "http_access deny !authenticated\n";
  }
  conf += "http_access allow to_loopback\n";
  conf += "http_access deny all\n";
  dir_.Write("squid.conf", conf);
  chmod(dir_.File("squid.conf").c_str(), 0644);
  proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", d + "/squid.conf"});
  ok_ = WaitForPort(port_, std::chrono::seconds(20));
}

Squid::~Squid() {
  if (proc_) {
    proc_->Signal(SIGTERM);
    if (!proc_->Wait(std::chrono::seconds(5))) proc_->Signal(SIGKILL);
  }
}

void Squid::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(10));
}

std::string Squid::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Squid::UrlWithCredentials() const {
  return "http://" + PercentEncode(opts_.User) + ":" + PercentEncode(opts_.Password) + "@127.0.0.1:" +
         std::to_string(port_);
}

std::string Squid::AccessLog() const {
  // squid writes its access log through a buffer; give it a moment.
  std::string last;
  for (int i = 0; i < 20; ++i) {
    auto s = ReadFileOrEmpty(dir_.File("access.log"));
    if (!s.empty() && s == last) return s;
    last = s;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

std::string Squid::Log() const {
  return ReadFileOrEmpty(dir_.File("cache.log")) + (proc_ ? proc_->Stdout() + proc_->Stderr() : "");
}

}  // namespace tvtest
