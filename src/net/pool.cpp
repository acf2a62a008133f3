// The pool of idle connections: per route and event loop, bounded per host
// and in all, swept of expired and server-closed connections as it is used.
// TLS sessions are kept per route for resumption.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <condition_variable>
#include <thread>

#include "base/loops.hpp"
#include "net/client_internal.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

void ClientConn::Close() {
  std::lock_guard lk(mu);
  closed = true;
  error_code ec;
  sock.close(ec);
}

void ClientConn::Abort(uint64_t g) {
  std::lock_guard lk(mu);
  if (!closed && gen == g) ::shutdown(sock.native_handle(), SHUT_RDWR);
}

// The end of the peer's stream shows even behind unread bytes (a TLS
// close_notify).
bool ClientConn::LooksDead() {
  char b;
  ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  if (!tls) return true;
  // TLS peers send session tickets after the handshake, so unread bytes
  // alone say nothing; whether the stream ended behind them does.
  pollfd p{sock.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

asio::any_io_executor ClientImpl::LoopOf(const asio::any_io_executor& current) const {
  return IsLoop(current) ? current : ex_;
}

std::string ClientImpl::PoolKey(const asio::any_io_executor& loop, const std::string& key) {
  auto tag = reinterpret_cast<uintptr_t>(&asio::query(loop, asio::execution::context));
  std::string k(reinterpret_cast<const char*>(&tag), sizeof tag);
  k += key;
  return k;
}

void ClientImpl::CloseIdle() {
  std::unordered_map<std::string, std::vector<std::shared_ptr<ClientConn>>> idle;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
    idleCount_ = 0;
  }
  for (auto& [k, v] : idle)
    for (auto& c : v) c->Close();
}

void ClientImpl::DropOldestLocked(std::vector<std::shared_ptr<ClientConn>>& drop) {
  std::vector<std::shared_ptr<ClientConn>>* from = nullptr;
  size_t at = 0;
  for (auto& [k, v] : idle_) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (!from || v[i]->idleSince < (*from)[at]->idleSince) {
        from = &v;
        at = i;
      }
    }
  }
  if (!from) return;
  drop.push_back(std::move((*from)[at]));
  from->erase(from->begin() + static_cast<std::ptrdiff_t>(at));
  --idleCount_;
}

std::shared_ptr<ClientConn> ClientImpl::Get(const std::string& key, bool retryable) {
  std::vector<std::shared_ptr<ClientConn>> stale;
  std::shared_ptr<ClientConn> found;
  auto now = Clock::now();
  {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& v = it->second;
    while (!v.empty()) {
      auto c = std::move(v.back());
      v.pop_back();
      --idleCount_;
      if (opts_.IdleConnTimeout.count() > 0 && now - c->idleSince > opts_.IdleConnTimeout) {
        stale.push_back(std::move(c));
        continue;
      }
      found = std::move(c);
      break;
    }
  }
  for (auto& c : stale) c->Close();
  // A TLS connection back from a request moments ago is taken without a
  // look when the request may be sent again on a fresh one should the
  // server have closed it meanwhile (DoFor retries it before any answer
  // byte arrived): the look costs a system call per request. The unread
  // bytes a plain connection may hold, and anything idle for longer, are
  // still looked at.
  bool fresh = found && found->tls && retryable && now - found->idleSince < kUncheckedReuse;
  if (found && !fresh && found->LooksDead()) {
    found->Close();
    return Get(key, retryable);
  }
  return found;
}

void ClientImpl::Put(std::shared_ptr<ClientConn> c) {
  std::vector<std::shared_ptr<ClientConn>> drop;
  bool startCheck = false;
  auto now = Clock::now();
  c->idleSince = now;
  SessionPtr session;
  if (c->tls && !c->sessionSaved) {
    c->sessionSaved = true;
    SSL_SESSION* s = SSL_get1_session(c->tls->native_handle());
    if (s && SSL_SESSION_is_resumable(s)) session = SessionPtr(s, SSL_SESSION_free);
    else if (s) SSL_SESSION_free(s);
  }
  {
    std::lock_guard lk(mu_);
    if (session) sessions_[c->key] = session;
    auto& v = idle_[c->poolKey];
    if (static_cast<int>(v.size()) >= std::max(opts_.MaxIdleConnsPerHost, 0)) {
      drop.push_back(std::move(c));
    } else {
      if (opts_.MaxIdleConns > 0 && idleCount_ >= opts_.MaxIdleConns) DropOldestLocked(drop);
      v.push_back(std::move(c));
      ++idleCount_;
    }
    // As the pool is used, at most once a second: connections past their
    // idle time, and those their server has closed meanwhile, are released
    // rather than held until a request happens to pick them.
    if (now - lastSweep_ > std::chrono::seconds(1)) SweepLocked(now, drop);
    // When no request comes, the idle check does the same.
    startCheck = idleCount_ > 0 && !checking_;
    if (startCheck) checking_ = true;
  }
  for (auto& x : drop) x->Close();
  if (startCheck) StartIdleCheck();
}

void ClientImpl::SweepLocked(Clock::time_point now, std::vector<std::shared_ptr<ClientConn>>& drop) {
  lastSweep_ = now;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& conns = it->second;
    std::erase_if(conns, [&](std::shared_ptr<ClientConn>& x) {
      bool expired = opts_.IdleConnTimeout.count() > 0 && now - x->idleSince > opts_.IdleConnTimeout;
      if (!expired && !x->LooksDead()) return false;
      drop.push_back(std::move(x));
      --idleCount_;
      return true;
    });
    it = conns.empty() ? idle_.erase(it) : std::next(it);
  }
}

namespace {

// Looks over the pools of the clients that hold connections, every
// kIdleCheckEvery, on a thread of its own: a timer on an event loop would
// keep that loop from running out of work for as long as a client holds
// connections, and a thread that only peeks at idle sockets costs the loops
// nothing. A client leaves the list when its pool is empty and when it is
// destroyed; the list's lock is held while a pool is looked at, so a client
// is never looked at once its destructor has begun. The checker lives as
// long as the process (clients may be destroyed late in its exit).
class IdleChecker {
 public:
  static IdleChecker& Get() {
    static IdleChecker* checker = new IdleChecker;
    return *checker;
  }
  void Add(ClientImpl* c) {
    std::lock_guard lk(mu_);
    clients_.push_back(c);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
  }
  void Remove(ClientImpl* c) {
    std::lock_guard lk(mu_);
    std::erase(clients_, c);
  }

 private:
  [[noreturn]] void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait_for(lk, kIdleCheckEvery);
      std::erase_if(clients_, [](ClientImpl* c) { return !c->CheckIdle(); });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;  // never notified: the thread only sleeps on it
  std::vector<ClientImpl*> clients_;  // whose pools hold connections
  bool started_ = false;
};

}  // namespace

// Once per idle period of the pool, not per request.
void ClientImpl::StartIdleCheck() { IdleChecker::Get().Add(this); }

bool ClientImpl::CheckIdle() {
  std::vector<std::shared_ptr<ClientConn>> drop;
  bool again;
  {
    std::lock_guard lk(mu_);
    SweepLocked(Clock::now(), drop);
    again = idleCount_ > 0;
    if (!again) checking_ = false;
  }
  for (auto& x : drop) x->Close();
  return again;
}

ClientImpl::~ClientImpl() {
  IdleChecker::Get().Remove(this);
  CloseIdle();
}

}  // namespace tv::net
