// Relaying between two connections through pooled buffers.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/conn.hpp"
#include "base/error.hpp"

namespace tv::zavo::net {

// Process-wide pool of 16 KiB copy buffers; a relayed connection holds two
// while it runs and gives them back when it ends. A direction whose reads
// fill the buffer moves on to one of kBulkSize of its own (fewer, larger
// reads and writes for bulk transfers; idle connections keep the small one).
class BufPool {
 public:
  static constexpr std::size_t kSize = 16 * 1024;
  static constexpr std::size_t kBulkSize = 64 * 1024;
  static BufPool& Global();
  std::unique_ptr<char[]> Get();
  void Put(std::unique_ptr<char[]> b);
  std::size_t Idle() const;

 private:
  static constexpr std::size_t kMaxIdle = 1024;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

struct JoinResult {
  uint64_t AToB = 0, BToA = 0;
  std::vector<Error> Errors;  // read or write failures; a clean end adds none
};

// Copies a -> b and b -> a at once until either side ends or fails; the
// direction that ends first closes both connections, which ends the other.
boost::asio::awaitable<JoinResult> Join(Conn::Ptr a, Conn::Ptr b);

}  // namespace tv::zavo::net
