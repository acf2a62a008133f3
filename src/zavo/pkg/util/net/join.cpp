/*
 * Relays bytes both ways between two connections and reports what each direction moved. Join runs
 * one CopyOneWay per direction and waits for both, and each borrows its starting buffer from the
 * mutex-guarded BufPool. Read and write errors come back as values, so the byte counts survive a
 * failure.
 */
#include "zavo/pkg/util/net/join.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tv::zavo::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

BufPool& BufPool::Global() {
  static BufPool* p = new BufPool;  // never destroyed: copy tasks may outlive main
  return *p;
}

std::unique_ptr<char[]> BufPool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique_for_overwrite<char[]>(kSize);
}

void BufPool::Put(std::unique_ptr<char[]> b) {
  // CopyOneWay relies on this: after moving to a bulk buffer, its final Put passes an empty
  // pointer.
  if (!b) return;
  std::lock_guard lk(mu_);
  if (free_.size() < kMaxIdle) free_.push_back(std::move(b));
}

std::size_t BufPool::Idle() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

namespace {

struct Copied {
  uint64_t n = 0;
  std::optional<Error> err;
};

asio::awaitable<Copied> CopyOneWay(Conn::Ptr src, Conn::Ptr dst) {
  Copied out;
  auto buf = BufPool::Global().Get();
  std::unique_ptr<char[]> bulk;
  char* p = buf.get();
  std::size_t size = BufPool::kSize;
  for (;;) {
    auto n = co_await src->Read(asio::buffer(p, size));
    if (!n) {
      if (!n.error().Is(ErrorKind::EndOfStream)) out.err = n.error();
      break;
    }
    auto w = co_await dst->Write(asio::buffer(p, *n));
    if (!w) {
      out.err = w.error();
      break;
    }
    out.n += *n;
    // A read of exactly 16384 bytes triggers the one switch to 64 KiB. p must point at the new
    // buffer before the old one is returned, as another relay may take it at once.
    if (*n == size && !bulk) {
      bulk = std::make_unique_for_overwrite<char[]>(BufPool::kBulkSize);
      p = bulk.get();
      size = BufPool::kBulkSize;
      BufPool::Global().Put(std::move(buf));
    }
  }
  BufPool::Global().Put(std::move(buf));
  src->Close();
  dst->Close();
  co_return out;
}

}  // namespace

asio::awaitable<JoinResult> Join(Conn::Ptr a, Conn::Ptr b) {
  auto [ab, ba] = co_await (CopyOneWay(a, b) && CopyOneWay(b, a));
  JoinResult r;
  r.AToB = ab.n;
  r.BToA = ba.n;
  if (ab.err) r.Errors.push_back(*ab.err);
  if (ba.err) r.Errors.push_back(*ba.err);
  co_return r;
}

}  // namespace tv::zavo::net
