/*
 * Keeps the set of running proxies equal to the configured list and routes the server's answers
 * and work connections to the right wrapper by name. UpdateAll and Close change the map under the
 * exclusive lock; lookups share it. Wrapper events come back through HandleEvent, which takes no
 * lock and so can run while the map is locked.
 */
#include <set>

#include "zavo/client/proxy/proxy.hpp"

namespace tv::zavo::client::proxy {

namespace {

std::string NameList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

void Manager::UpdateAll(const std::vector<config::TCPMuxProxyConfig>& proxies) {
  std::map<std::string, const config::TCPMuxProxyConfig*> next;
  // Points into the caller's vector, so next is valid only during this call.
  for (const auto& p : proxies) next[p.Name] = &p;

  std::unique_lock lk(mu_);
  std::vector<std::string> removed;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto n = next.find(it->first);
    // A changed configuration counts as removed: the old wrapper stops here and the second loop
    // creates a new one under the same name.
    if (n == next.end() || !(it->second->GetStatus().Cfg == *n->second)) {
      removed.push_back(it->first);
      it->second->Stop();
      it = proxies_.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) env_.Log->Infof("proxy removed: %s", NameList(removed));

  std::vector<std::string> added;
  for (const auto& p : proxies) {
    if (proxies_.contains(p.Name)) continue;
    // The handler holds a bare pointer to this manager, so a wrapper must not raise events after
    // the manager is gone.
    auto w = Wrapper::New(env_, p, [this](Event e) { return HandleEvent(std::move(e)); });
    if (!w) {
      env_.Log->Warnf("[%s] cannot create proxy: %v", p.Name, w.error());
      continue;
    }
    proxies_[p.Name] = *w;
    (*w)->Start();
    added.push_back(p.Name);
  }
  if (!added.empty()) env_.Log->Infof("proxy added: %s", NameList(added));
}

Status Manager::StartProxy(const std::string& name, const std::string& remoteAddr, const std::string& errText) {
  Wrapper::Ptr w;
  {
    std::shared_lock lk(mu_);
    auto it = proxies_.find(name);
    if (it == proxies_.end()) return Fail(Sprintf("proxy [%s] not found", name));
    w = it->second;
    // The wrapper's lock is taken while the manager's is held.
    return w->SetRunningStatus(remoteAddr, errText);
  }
}

void Manager::HandleWorkConn(const std::string& name, tv::Conn::Ptr conn, msg::StartWorkConn m) {
  std::shared_lock lk(mu_);
  auto it = proxies_.find(name);
  // The proxy may have been removed after the server assigned the stream; closing it tells the
  // server nobody will serve it.
  if (it == proxies_.end()) {
    conn->Close();
    return;
  }
  it->second->InWorkConn(std::move(conn), std::move(m));
}

Status Manager::HandleEvent(Event e) {
  if (!env_.Send) return Fail("no message transporter");
  return std::visit(
      [&](auto& p) -> Status {
        // Chosen at compile time because each payload has only its own member; a plain if would
        // not compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, StartPayload>)
          return env_.Send(msg::Message(std::move(p.NewProxyMsg)));
        else
          return env_.Send(msg::Message(std::move(p.CloseProxyMsg)));
      },
      e);
}

std::optional<WorkingStatus> Manager::GetProxyStatus(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return std::nullopt;
  return it->second->GetStatus();
}

void Manager::Close() {
  std::unique_lock lk(mu_);
  // Clearing the map makes a second Close, such as the destructor's, find nothing to stop.
  for (auto& [name, w] : proxies_) w->Stop();
  proxies_.clear();
}

}  // namespace tv::zavo::client::proxy
