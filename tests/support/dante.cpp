/*
 * Writes a configuration for danted into a temporary directory, starts the daemon and waits for
 * its port. Start-up problems show as Ok() being false, with details in Log().
 */
#include "support/dante.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace tvtest {

Dante::Dante(Options o) : opts_(std::move(o)) {
  const std::string& d = dir_.path();
  // The daemon drops to "nobody" and still has to work in this directory.
  chmod(d.c_str(), 0777);
  if (!opts_.User.empty()) {
    // Without root no account can be prepared: port_ stays 0 and no process is started.
    if (geteuid() != 0) return;
    if (!getpwnam(opts_.User.c_str()))
      Run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", opts_.User});
    // The password is set even on an existing account. Passing both values as arguments keeps the
    // shell from interpreting them.
    Run({"sh", "-c", "printf '%s:%s\\n' \"$0\" \"$1\" | chpasswd", opts_.User, opts_.Password});
  }
  port_ = FreePort();
  std::string conf;
  conf += "logoutput: " + d + "/danted.log\n";
  conf += "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n";
  conf += "external: 127.0.0.1\n";
  conf += opts_.User.empty() ? "socksmethod: none\n" : "socksmethod: username\n";
  conf += "clientmethod: none\n";
  conf += "user.privileged: root\n";
  conf += "user.unprivileged: nobody\n";
  conf += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  conf += "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
  dir_.Write("danted.conf", conf);
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/danted", "-f", d + "/danted.conf", "-p", d + "/danted.pid", "-N", "1"});
  ok_ = WaitForPort(port_, std::chrono::seconds(20));
}

Dante::~Dante() {
  if (proc_) {
    proc_->Signal(SIGTERM);
    if (!proc_->Wait(std::chrono::seconds(5))) proc_->Signal(SIGKILL);
  }
}

std::string Dante::Log() const {
  return ReadFileOrEmpty(dir_.File("danted.log")) + (proc_ ? proc_->Stdout() + proc_->Stderr() : "");
}

}  // namespace tvtest
