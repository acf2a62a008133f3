#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/conn.hpp"
#include "zavo/pkg/util/net/mux/session.hpp"

namespace tv::zavo::mux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The server's end of a session, frame by frame.
struct Peer {
  Conn::Ptr c;
  asio::awaitable<Result<std::pair<Header, std::string>>> Next() {
    std::array<uint8_t, kHeaderSize> hb;
    auto st = co_await ReadFull(*c, asio::buffer(hb));
    if (!st) co_return std::unexpected(st.error());
    auto h = DecodeHeader(hb);
    if (!h) co_return std::unexpected(h.error());
    std::string body;
    if (h->type == FrameType::Data && h->length > 0) {
      body.resize(h->length);
      st = co_await ReadFull(*c, asio::buffer(body));
      if (!st) co_return std::unexpected(st.error());
    }
    co_return std::pair{*h, body};
  }
  asio::awaitable<void> Send(Header h, std::string body = {}) {
    if (h.type == FrameType::Data && h.length == 0) h.length = uint32_t(body.size());
    auto b = EncodeHeader(h);
    std::string out(reinterpret_cast<const char*>(b.data()), b.size());
    out += body;
    co_await c->Write(asio::buffer(out));
  }
  asio::awaitable<void> SendRaw(std::string bytes) { co_await c->Write(asio::buffer(bytes)); }
};

Header H(FrameType t, uint16_t flags, uint32_t id, uint32_t len) { return Header{0, t, flags, id, len}; }

// Runs body (client session, server peer) on one io_context until it
// returns; a generous guard ends a hung test instead of hanging the suite.
void RunWith(Config cfg, std::function<asio::awaitable<void>(Session::Ptr, Peer)> body) {
  asio::io_context io;
  auto [a, b] = ConnPipe(io.get_executor());
  auto s = Session::Client(a, cfg);
  ASSERT_TRUE(s);
  bool finished = false;
  asio::co_spawn(io, [&, s = *s, b = b]() -> asio::awaitable<void> {
    Peer peer{b};
    co_await body(s, peer);
    finished = true;
    s->Close();
    b->Close();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  asio::steady_timer guard(io, 60s);
  guard.async_wait([&](auto) { if (!finished) io.stop(); });
  while (!finished && !io.stopped()) io.run_one();
  EXPECT_TRUE(finished) << "test body did not finish";
  // The closed session's tasks end on their own: a task still waiting
  // would hold the session for good (a leak, for AddressSanitizer's checker).
  guard.cancel();
  if (!io.stopped()) io.run_for(10s);
}

Config Quiet() {
  Config c = TunnelConfig();
  c.EnableKeepAlive = false;
  return c;
}

TEST(ZavoMux, HeaderRoundTripAndRefusals) {
  Header h{0, FrameType::WindowUpdate, kSYN | kACK, 0x01020304, 0xA0B0C0D0};
  auto b = EncodeHeader(h);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 12),
            std::string("\x00\x01\x00\x03\x01\x02\x03\x04\xA0\xB0\xC0\xD0", 12));
  auto d = DecodeHeader(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->streamId, 0x01020304u);
  EXPECT_EQ(d->length, 0xA0B0C0D0u);
  b[0] = 1;
  EXPECT_EQ(DecodeHeader(b).error().Message(), "invalid protocol version 1");
  b[0] = 0, b[1] = 4;
  EXPECT_EQ(DecodeHeader(b).error().Message(), "invalid msg type 4");
}

// Opening raises the window to 6 MiB with the SYN; the sender keeps to the
// server's 256 KiB window until the server grants more; data read by the
// application is credited back once half the window is consumed.
TEST(ZavoMux, OpenWindowsAndCredit) {
  RunWith(Quiet(), [](Session::Ptr s, Peer p) -> asio::awaitable<void> {
    auto st = co_await s->Open();
    EXPECT_TRUE(st);
    auto syn = co_await p.Next();
    EXPECT_TRUE(syn);
    EXPECT_EQ(syn->first.type, FrameType::WindowUpdate);
    EXPECT_EQ(syn->first.flags, kSYN);
    EXPECT_EQ(syn->first.streamId, 1u);
    EXPECT_EQ(syn->first.length, 6u * 1024 * 1024 - 256 * 1024);
    co_await p.Send(H(FrameType::WindowUpdate, kACK, 1, 0));

    // 600 KiB from the client: the first 256 KiB, then nothing until credit.
    std::string big(600 * 1024, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    bool written = false;
    auto conn = *st;
    // The executor named first: GCC 12 copies a closure that lives across a
    // co_await in its own expression byte by byte, and the captured pointer
    // was released twice.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&written, &big, conn]() -> asio::awaitable<void> {
      auto w = co_await conn->Write(asio::buffer(big));
      EXPECT_TRUE(w);
      written = true;
    }, asio::detached);
    // (Frames of one write go out together, but each stays a frame of its
    // own, none beyond the largest frame size.)
    std::string got;
    while (got.size() < 256 * 1024) {
      auto f = co_await p.Next();
      EXPECT_TRUE(f);
      if (!f) co_return;
      EXPECT_EQ(f->first.type, FrameType::Data);
      EXPECT_EQ(f->first.streamId, 1u);
      EXPECT_LE(f->first.length, 64u * 1024);
      got += f->second;
    }
    EXPECT_EQ(got.size(), 256u * 1024);
    EXPECT_FALSE(written);
    co_await p.Send(H(FrameType::WindowUpdate, 0, 1, 1 << 20));
    while (got.size() < big.size()) {
      auto f = co_await p.Next();
      EXPECT_TRUE(f);
      if (!f) co_return;
      EXPECT_LE(f->first.length, 64u * 1024);
      got += f->second;
    }
    EXPECT_EQ(got, big);

    // 4 MiB to the client in 1 MiB frames (within the 6 MiB window); reading
    // 3 MiB earns one update of exactly the consumed amount.
    std::string chunk(1 << 20, 'q');
    for (int i = 0; i < 4; ++i) co_await p.Send(H(FrameType::Data, 0, 1, 0), chunk);
    std::string in(3 << 20, 0);
    EXPECT_TRUE(co_await ReadFull(*conn, asio::buffer(in)));
    auto upd = co_await p.Next();
    EXPECT_TRUE(upd);
    EXPECT_EQ(upd->first.type, FrameType::WindowUpdate);
    EXPECT_EQ(upd->first.length, 3u << 20);

    // FIN from the server: what is buffered is still read, then EOF.
    co_await p.Send(H(FrameType::WindowUpdate, kFIN, 1, 0));
    std::string rest(1 << 20, 0);
    EXPECT_TRUE(co_await ReadFull(*conn, asio::buffer(rest)));
    char c;
    auto eof = co_await conn->Read(asio::buffer(&c, 1));
    EXPECT_TRUE(!eof && eof.error().Is(ErrorKind::EndOfStream));
    conn->Close();
    auto fin = co_await p.Next();
    EXPECT_TRUE(fin && (fin->first.flags & kFIN));
    EXPECT_EQ(s->NumStreams(), 0u);
  });
}

// Whatever the server sends that no yamux peer may send ends the session,
// with a go-away (protocol error) where the frame itself was at fault, and
// every stream fails.
TEST(ZavoMux, BadFramesEndTheSession) {
  struct Case {
    std::string name, bytes, err;
    bool goAway;
  };
  auto raw = [](Header h, std::string body = {}) {
    auto b = EncodeHeader(h);
    return std::string(reinterpret_cast<const char*>(b.data()), 12) + body;
  };
  std::string bad = raw(H(FrameType::Ping, kSYN, 0, 0));
  bad[0] = 2;
  std::string badType = raw(H(FrameType::Ping, kSYN, 0, 0));
  badType[1] = 9;
  std::vector<Case> cases = {
      {"version", bad, "invalid protocol version 2", true},
      {"type", badType, "invalid msg type 9", true},
      {"data on stream 0", raw(H(FrameType::Data, 0, 0, 1), "x"), "data frame on stream 0", true},
      {"server uses a client id", raw(H(FrameType::WindowUpdate, kSYN, 7, 0)), "server opened stream 7 with a client id", true},
      {"never opened", raw(H(FrameType::Data, 0, 9, 1), "x"), "frame for stream 9, which was never opened", true},
      {"beyond the window", raw(H(FrameType::Data, 0, 1, 6 * 1024 * 1024 + 1)),
       "recv window exceeded on stream 1 (6291457 bytes, window 6291456)", true},
      {"ping on a stream", raw(H(FrameType::Ping, kSYN, 1, 0)), "ping on stream 1", true},
      {"go-away protocol error", raw(H(FrameType::GoAway, 0, 0, 1)), "remote end sent go-away: protocol error", false},
      {"go-away internal error", raw(H(FrameType::GoAway, 0, 0, 2)), "remote end sent go-away: internal error", false},
      {"go-away unknown", raw(H(FrameType::GoAway, 0, 0, 77)), "remote end sent go-away with unknown code 77", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunWith(Quiet(), [&](Session::Ptr s, Peer p) -> asio::awaitable<void> {
      auto st = co_await s->Open();
      EXPECT_TRUE(st);
      co_await p.Next();  // SYN
      co_await p.Send(H(FrameType::WindowUpdate, kACK, 1, 0));
      co_await p.SendRaw(tc.bytes);
      if (tc.goAway) {
        auto f = co_await p.Next();
        EXPECT_TRUE(f);
        if (f) {
          EXPECT_EQ(f->first.type, FrameType::GoAway);
          EXPECT_EQ(f->first.length, 1u);
        }
      }
      char c;
      auto r = co_await (*st)->Read(asio::buffer(&c, 1));
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Message(), "session shutdown: " + tc.err);
      }
      co_await s->Wait();
      EXPECT_EQ(s->Err()->Message(), tc.err);
      auto o = co_await s->Open();
      EXPECT_FALSE(o);
      if (!o) {
        EXPECT_EQ(o.error().Message(), "session shutdown");
      }
    });
  }
}

// A normal go-away stops new streams only; a stream the server opens is
// refused; a stream the server resets fails its reader; pings are answered.
TEST(ZavoMux, GoAwayResetRefusedStreamsAndPings) {
  RunWith(Quiet(), [](Session::Ptr s, Peer p) -> asio::awaitable<void> {
    auto a = co_await s->Open();
    auto b = co_await s->Open();
    EXPECT_TRUE(a && b);
    co_await p.Next();
    co_await p.Next();
    co_await p.Send(H(FrameType::WindowUpdate, kACK, 1, 0));
    co_await p.Send(H(FrameType::WindowUpdate, kACK, 3, 0));
    co_await p.Send(H(FrameType::Ping, kSYN, 0, 4242));
    auto pong = co_await p.Next();
    EXPECT_TRUE(pong);
    EXPECT_EQ(pong->first.type, FrameType::Ping);
    EXPECT_EQ(pong->first.flags, kACK);
    EXPECT_EQ(pong->first.length, 4242u);

    co_await p.Send(H(FrameType::WindowUpdate, kSYN, 2, 0));
    auto rst = co_await p.Next();
    EXPECT_TRUE(rst);
    EXPECT_EQ(rst->first.streamId, 2u);
    EXPECT_EQ(rst->first.flags, kRST);

    co_await p.Send(H(FrameType::WindowUpdate, kRST, 3, 0));
    char c;
    auto r = co_await (*b)->Read(asio::buffer(&c, 1));
    EXPECT_TRUE(!r && r.error().Message() == "stream reset");

    co_await p.Send(H(FrameType::GoAway, 0, 0, 0));
    co_await p.Send(H(FrameType::Data, 0, 1, 0), "still here");
    char buf[10];
    EXPECT_TRUE(co_await ReadFull(**a, asio::buffer(buf)));
    EXPECT_EQ(std::string(buf, 10), "still here");
    auto o = co_await s->Open();
    EXPECT_TRUE(!o && o.error().Message() == "remote end is not accepting connections");
    EXPECT_FALSE(s->IsClosed());
  });
}

// Liveness: an unanswered keep-alive, an unacknowledged open; and a stream
// closed here but never by the server is reset.
TEST(ZavoMux, TimeLimits) {
  Config ka = Quiet();
  ka.EnableKeepAlive = true;
  ka.KeepAliveInterval = 10ms;
  ka.ConnectionWriteTimeout = 50ms;
  RunWith(ka, [](Session::Ptr s, Peer p) -> asio::awaitable<void> {
    auto f = co_await p.Next();
    EXPECT_TRUE(f && f->first.type == FrameType::Ping && f->first.flags == kSYN);
    co_await s->Wait();
    EXPECT_EQ(s->Err()->Message(), "keepalive timeout");
  });

  Config open = Quiet();
  open.StreamOpenTimeout = 20ms;
  RunWith(open, [](Session::Ptr s, Peer p) -> asio::awaitable<void> {
    auto st = co_await s->Open();
    EXPECT_TRUE(st);
    co_await s->Wait();
    EXPECT_EQ(s->Err()->Message(), "stream 1 was not acknowledged in time");
  });

  Config close = Quiet();
  close.StreamCloseTimeout = 20ms;
  RunWith(close, [](Session::Ptr s, Peer p) -> asio::awaitable<void> {
    auto st = co_await s->Open();
    co_await p.Next();
    co_await p.Send(H(FrameType::WindowUpdate, kACK, 1, 0));
    (*st)->Close();
    auto fin = co_await p.Next();
    EXPECT_TRUE(fin && fin->first.flags == kFIN);
    auto rst = co_await p.Next();
    EXPECT_TRUE(rst && rst->first.flags == kRST && rst->first.streamId == 1);
    EXPECT_EQ(s->NumStreams(), 0u);
    EXPECT_FALSE(s->IsClosed());
  });
}

// Writes of many frames through writer queues of various sizes: every frame
// takes and gives back its queue slot, whether it goes out alone or with
// others of the same write, so that write after write goes through in order.
TEST(ZavoMux, WriteQueueSlotsComeBack) {
  for (int queue : {1, 3, 64}) {
    SCOPED_TRACE(queue);
    Config c = Quiet();
    c.WriteQueue = queue;
    c.MaxFrameSize = 1000;
    RunWith(c, [](Session::Ptr s, Peer p) -> asio::awaitable<void> {
      auto st = co_await s->Open();
      EXPECT_TRUE(st);
      if (!st) co_return;
      auto syn = co_await p.Next();
      EXPECT_TRUE(syn);
      co_await p.Send(H(FrameType::WindowUpdate, kACK, 1, 4 << 20));
      std::string sent;
      for (int i = 0; i < 3 * 40 * 1000; ++i) sent += char('a' + i % 19);
      bool written = false;
      auto conn = *st;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [&written, &sent, conn]() -> asio::awaitable<void> {
        // Three writes of 40 frames each.
        for (int i = 0; i < 3; ++i) {
          auto w = co_await conn->Write(asio::buffer(sent.data() + i * 40000, 40000));
          EXPECT_TRUE(w);
        }
        written = true;
      }, asio::detached);
      std::string got;
      while (got.size() < sent.size()) {
        auto f = co_await p.Next();
        EXPECT_TRUE(f);
        if (!f) co_return;
        EXPECT_EQ(f->first.type, FrameType::Data);
        EXPECT_LE(f->first.length, 1000u);
        got += f->second;
      }
      EXPECT_EQ(got, sent);
      asio::steady_timer t(ex, 1ms);
      for (int i = 0; i < 1000 && !written; ++i) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(written);
    });
  }
}

// At most AcceptBacklog opens await their ACK; the next waits for one, and
// closing the session releases it with the shut-down error.
TEST(ZavoMux, BacklogBoundsOutstandingOpens) {
  Config c = Quiet();
  c.AcceptBacklog = 2;
  RunWith(c, [](Session::Ptr s, Peer p) -> asio::awaitable<void> {
    auto one = co_await s->Open();
    auto two = co_await s->Open();
    EXPECT_TRUE(one && two);
    bool third = false;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&third, s]() -> asio::awaitable<void> {
      auto r = co_await s->Open();
      EXPECT_TRUE(r);
      third = true;
    }, asio::detached);
    co_await p.Next();
    co_await p.Next();
    EXPECT_FALSE(third);
    co_await p.Send(H(FrameType::WindowUpdate, kACK, 3, 0));
    auto f = co_await p.Next();
    EXPECT_TRUE(f && f->first.streamId == 5 && f->first.flags == kSYN);
    EXPECT_TRUE(third);

    bool failed = false;
    asio::co_spawn(ex, [&failed, s]() -> asio::awaitable<void> {
      auto r = co_await s->Open();
      failed = !r && r.error().Message() == "session shutdown";
    }, asio::detached);
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    s->Close();
    while (!failed) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  });
}

}  // namespace
}  // namespace tv::zavo::mux
