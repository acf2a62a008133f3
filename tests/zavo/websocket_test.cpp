/*
 * Drives the WebSocket client against a scripted server at the other end of a ConnPipe and checks
 * handshake bytes, frames, error texts and close codes. RunWs owns the pipe and the Server and
 * runs a test's coroutine on one io_context in the calling thread. The Server parses client frames
 * by hand, so mistakes in the client's framing aren't hidden by shared code; just the accept value
 * comes from WebsocketAccept, which the first test pins to a fixed string. Since both ends share a
 * thread, whichever side has to answer is spawned as its own task before the other side is
 * awaited.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/conn.hpp"
#include "base/decode.hpp"
#include "base/frame_writer.hpp"
#include "zavo/pkg/util/net/websocket.hpp"

namespace tv::zavo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes ints so that a test can list byte values above 0x7F and zeros, which a string literal
// would make awkward.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// An unmasked server frame.
std::string ServerFrame(int firstByte, const std::string& payload) {
  // Lengths below 126 go straight into the second byte, which leaves its mask bit clear. Longer
  // ones put 126 there and the length in two bytes, high byte first: 300 becomes 126, 0x01, 0x2C.
  // There is no 64-bit form, so the payload must stay within 65535 bytes.
  std::string f;
  f.push_back(char(firstByte));
  if (payload.size() < 126) {
    f.push_back(char(payload.size()));
  } else {
    f.push_back(char(126));
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size()));
  }
  return f + payload;
}

// The server's end: reads the request head, answers, then reads client
// frames (unmasking them).
struct Server {
  Conn::Ptr c;
  // Bytes received but not yet consumed. A read may bring more than was asked for, so ReadHead and
  // Next each remove just their own part and leave the rest for the next call.
  std::string pending;

  // Gives an empty string when the connection ends before the blank line.
  asio::awaitable<std::string> ReadHead() {
    while (pending.find("\r\n\r\n") == std::string::npos) {
      char buf[512];
      auto n = co_await c->Read(asio::buffer(buf));
      if (!n) co_return std::string();
      pending.append(buf, *n);
    }
    auto end = pending.find("\r\n\r\n") + 4;
    std::string head = pending.substr(0, end);
    pending.erase(0, end);
    co_return head;
  }
  static std::string KeyOf(const std::string& head) {
    // 19 is the length of the searched text, so p lands on the first character of the key. The
    // header must be present in head.
    auto p = head.find("Sec-WebSocket-Key: ") + 19;
    return head.substr(p, head.find("\r\n", p) - p);
  }
  // Fills pending to at least n bytes without consuming them, so Next can ask again with a larger
  // n as it learns more of the header. False means the stream ended first.
  asio::awaitable<bool> Need(std::size_t n) {
    while (pending.size() < n) {
      char buf[4096];
      auto r = co_await c->Read(asio::buffer(buf));
      if (!r) co_return false;
      pending.append(buf, *r);
    }
    co_return true;
  }
  struct Frame {
    // Stays -1 when the stream ends before a whole frame arrived; a real first byte is 0 to 255.
    int first = -1;
    std::string payload;
  };
  asio::awaitable<Frame> Next() {
    Frame f;
    if (!co_await Need(2)) co_return f;
    uint8_t b0 = pending[0], b1 = pending[1];
    EXPECT_TRUE(b1 & 0x80) << "client frames are masked";
    uint64_t len = b1 & 0x7F;
    std::size_t off = 2;
    // The 7-bit field holds the length itself or announces a longer form: 126 means two more
    // bytes, 127 means eight, high byte first. A payload of 70000 arrives as 127 followed by 00 00
    // 00 00 00 01 11 70. off moves along to where the mask key starts.
    if (len == 126) {
      if (!co_await Need(4)) co_return f;
      len = uint8_t(pending[2]) << 8 | uint8_t(pending[3]);
      off = 4;
    } else if (len == 127) {
      if (!co_await Need(10)) co_return f;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | uint8_t(pending[2 + i]);
      off = 10;
    }
    if (!co_await Need(off + 4 + len)) co_return f;
    std::string key = pending.substr(off, 4);
    f.payload = pending.substr(off + 4, len);
    // The mask restarts at key byte 0 for each frame, whatever came before it.
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
    f.first = b0;
    pending.erase(0, off + 4 + len);
    co_return f;
  }
  // bytes is held by reference, so a call that passes a temporary must be awaited in the same
  // expression, as the tests do.
  asio::awaitable<void> Send(const std::string& bytes) { co_await c->Write(asio::buffer(bytes)); }
};

// Starts reading the next client frame at once. A pipe drops what is still
// queued when it is closed, so the server must already be waiting when the
// client writes its last frame and closes.
struct PendingFrame {
  bool done = false;
  Server::Frame f;
};
// The task holds p by value, so the result outlives either side, but s by reference: the Server
// must outlive the task.
std::shared_ptr<PendingFrame> ReadLater(asio::any_io_executor ex, Server& s) {
  auto p = std::make_shared<PendingFrame>();
  asio::co_spawn(ex, [p, &s]() -> asio::awaitable<void> {
    p->f = co_await s.Next();
    p->done = true;
  }, asio::detached);
  return p;
}
// Polls with a 1 ms timer, which hands the thread back to the io_context so that the reading task
// can run. It has no limit of its own; the guard in RunWs ends a wait that never completes.
asio::awaitable<Server::Frame> Await(std::shared_ptr<PendingFrame> p) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!p->done) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return p->f;
}

std::string Accepting(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         WebsocketAccept(key) + "\r\n\r\n";
}

// The server accepts the handshake; the client's WebSocket stream on top of
// client, or the handshake's error.
asio::awaitable<Result<Conn::Ptr>> Accepted(Conn::Ptr client, Server& s, std::string host) {
  auto ex = co_await asio::this_coro::executor;
  // The client's handshake doesn't return until it has an answer, so the server's part has to run
  // as a separate task; awaiting the two in turn would hang.
  asio::co_spawn(ex, [&s]() -> asio::awaitable<void> {
    auto head = co_await s.ReadHead();
    co_await s.Send(Accepting(Server::KeyOf(head)));
  }, asio::detached);
  co_return co_await WebsocketClient(std::move(client), std::move(host));
}

// The server lives here, outside the coroutines, so that tasks spawned by a
// test body may refer to it.
void RunWs(std::function<asio::awaitable<void>(Conn::Ptr client, Server& server)> body) {
  asio::io_context io;
  auto [a, b] = ConnPipe(io.get_executor());
  bool finished = false;
  Server server{b};
  // An exception from the body is rethrown by the completion handler, leaves run_one and so
  // reaches the test framework.
  asio::co_spawn(io, [&, a = a, b = b]() -> asio::awaitable<void> {
    co_await body(a, server);
    finished = true;
    a->Close();
    b->Close();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Bounds a hung body to 60 seconds: the guard stops the io_context, the loop ends and the check
  // below fails. The loop also ends as soon as the body has finished, without waiting for the
  // guard or for tasks still pending.
  asio::steady_timer guard(io, 60s);
  guard.async_wait([&](auto) { if (!finished) io.stop(); });
  while (!finished && !io.stopped()) io.run_one();
  EXPECT_TRUE(finished);
}

// Host keeps the caller's spelling while Origin is lowercased. The key and accept value are the
// example pair of RFC 6455, so the hash is checked against the standard rather than against
// itself.
TEST(ZavoWebsocket, RequestBytesAndAcceptValue) {
  EXPECT_EQ(WebsocketRequest("Tunnel.Example.com", "/~!zavo", "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET /~!zavo HTTP/1.1\r\n"
            "Host: Tunnel.Example.com\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Origin: http://tunnel.example.com\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(WebsocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// What the handshake puts on the wire is exactly WebsocketRequest's bytes,
// with a fresh key of 16 random bytes.
TEST(ZavoWebsocket, HandshakeSendsTheRequestBytes) {
  RunWs([](Conn::Ptr client, Server& s) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Filled by the server task before it sends its answer, so it is complete once WebsocketClient
    // has returned successfully.
    std::string head;
    asio::co_spawn(ex, [&s, &head]() -> asio::awaitable<void> {
      head = co_await s.ReadHead();
      co_await s.Send(Accepting(Server::KeyOf(head)));
    }, asio::detached);
    auto ws = co_await WebsocketClient(client, "Tunnel.Example.com");
    EXPECT_TRUE(ws);
    std::string key = Server::KeyOf(head);
    EXPECT_EQ(head, WebsocketRequest("Tunnel.Example.com", "/~!zavo", key));
    // The key is random, so only its decoded size can be checked: 16 bytes, which is 24 characters
    // of Base64.
    auto raw = Base64Decode(key);
    EXPECT_TRUE(raw && raw->size() == 16) << key;
  });
}

// The answer is a function of the key because a correct accept value depends on the key the client
// has just made up. That lets a case be right in that field and wrong in another.
TEST(ZavoWebsocket, HandshakeRefusals) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& key)> answer;
    std::string err;
  };
  std::vector<Case> cases = {
      {"status", [](auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }, "bad status"},
      {"no upgrade",
       [](auto& k) {
         return "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + WebsocketAccept(k) + "\r\n\r\n";
       },
       "missing or bad upgrade"},
      {"connection list",
       [](auto& k) {
         // Connection lists Upgrade next to another token, and the client is expected to refuse
         // even that.
         return "HTTP/1.1 101 OK\r\nUpgrade: WebSocket\r\nConnection: Upgrade, keep-alive\r\nSec-WebSocket-Accept: " +
                WebsocketAccept(k) + "\r\n\r\n";
       },
       "missing or bad upgrade"},
      {"accept", [](auto&) { return Accepting("AAAAAAAAAAAAAAAAAAAAAA=="); }, "mismatch challenge/response"},
      {"extensions",
       [](auto& k) {
         auto a = Accepting(k);
         // Cuts the CRLF of the closing blank line, adds one more header and closes the head
         // again.
         return a.substr(0, a.size() - 2) + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
       },
       "unsupported extensions"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunWs([&](Conn::Ptr client, Server& s) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [&s, &tc]() -> asio::awaitable<void> {
        auto head = co_await s.ReadHead();
        co_await s.Send(tc.answer(Server::KeyOf(head)));
      }, asio::detached);
      auto ws = co_await WebsocketClient(client, "h");
      EXPECT_FALSE(ws);
      if (!ws) {
        EXPECT_EQ(ws.error().Message(), tc.err);
      }
    });
  }
}

// After the handshake: every write is one masked text frame; reads join
// data frames (fragments included, frames sent with the 101 answer too);
// pings are answered with their payload; the server's close ends the
// stream after an echoed close.
TEST(ZavoWebsocket, ByteStreamOverFrames) {
  RunWs([](Conn::Ptr client, Server& s) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&s]() -> asio::awaitable<void> {
      auto head = co_await s.ReadHead();
      EXPECT_NE(head.find("Host: Srv.Local\r\n"), std::string::npos);
      // Answer and first frame go out in one write, so the client may read past the end of the
      // head and must keep those bytes for the stream.
      co_await s.Send(Accepting(Server::KeyOf(head)) + ServerFrame(0x81, "one "));
    }, asio::detached);
    auto ws = co_await WebsocketClient(client, "Srv.Local");
    EXPECT_TRUE(ws);
    // The gtest ASSERT macros contain a plain return, which a coroutine can't have, so a failed
    // precondition is an EXPECT followed by co_return.
    if (!ws) co_return;
    Conn::Ptr c = *ws;

    // Above 65535, so the client has to use the 64-bit length form.
    std::string big(70000, 'b');
    // 0x02 opens a fragmented binary message, the ping 0x89 comes between its fragments and 0x80
    // ends it. The last frame needs the 16-bit length form.
    co_await s.Send(ServerFrame(0x02, "two ") + ServerFrame(0x89, "are you there") + ServerFrame(0x80, "three ") +
                    ServerFrame(0x82, std::string(300, 'z')));
    std::string want = "one two three " + std::string(300, 'z');
    std::string got(want.size(), 0);
    EXPECT_TRUE(co_await ReadFull(*c, asio::buffer(got)));
    EXPECT_EQ(got, want);
    // The pong, 0x8A, must be the first frame after the handshake, since the client has written
    // nothing else yet.
    auto pong = co_await s.Next();
    EXPECT_EQ(pong.first, 0x8A);
    EXPECT_EQ(pong.payload, "are you there");

    // No one is reading at the server's end here, so this completes only because the pipe queues
    // the whole frame.
    EXPECT_TRUE(co_await c->Write(asio::buffer(big)));
    auto f = co_await s.Next();
    EXPECT_EQ(f.first, 0x81);
    EXPECT_EQ(f.payload, big);

    auto later = ReadLater(ex, s);
    // 0x03E9 is close code 1001, high byte first. The echo carries the code without the reason
    // text.
    co_await s.Send(ServerFrame(0x88, std::string("\x03\xe9", 2) + "going away"));
    char x;
    auto r = co_await c->Read(asio::buffer(&x, 1));
    EXPECT_TRUE(!r && r.error().Is(ErrorKind::EndOfStream));
    auto close = co_await Await(later);
    EXPECT_EQ(close.first, 0x88);
    EXPECT_EQ(close.payload, std::string("\x03\xe9", 2));
  });
}

// A writer that builds its frames ahead (the yamux session over WebSocket)
// must put on the wire what Write would: one masked text frame per build,
// the pieces joined in order. The splits put pieces at every offset modulo
// the 4-byte mask, and sizes on both sides of the 16- and 64-bit length forms
// and of the 64-byte masking turn; two frames go in one WriteFrame.
TEST(ZavoWebsocket, FramesBuiltAheadAreWhatWriteSends) {
  RunWs([](Conn::Ptr client, Server& s) -> asio::awaitable<void> {
    auto ws = co_await Accepted(client, s, "srv");
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    // A raw view of the connection that ws owns, valid as long as ws is.
    auto* fw = dynamic_cast<FrameWriter*>(ws->get());
    EXPECT_NE(fw, nullptr);
    if (!fw) co_return;

    std::string data(70001, 0);
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so misplaced pieces
    // show up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
    // 12 + 65523 is 65535, the last size for the 16-bit form, and 12 + 65524 is the first for the
    // 64-bit one. 5 + 69996 uses all of data. Zero sizes cover an empty frame and an empty piece
    // in the middle.
    const std::vector<std::vector<std::size_t>> splits = {
        {0},            {1},           {3, 1},          {12, 65},       {1, 2, 3, 4, 5, 6, 7},
        {12, 125},      {12, 65523},   {12, 65524},     {5, 69996},     {2, 0, 63, 64, 65, 66},
    };
    for (const auto& split : splits) {
      std::vector<asio::const_buffer> pieces;
      std::string want;
      std::size_t off = 0;
      for (std::size_t n : split) {
        pieces.push_back(asio::buffer(data.data() + off, n));
        want.append(data, off, n);
        off += n;
      }
      // AppendFrame must add to the string and not overwrite it; these ten bytes are skipped again
      // when the frames are written.
      std::string frames = "left alone";
      fw->AppendFrame(frames, pieces);
      // The second frame holds the first piece alone, which for the split {0} makes it empty.
      fw->AppendFrame(frames, std::span(pieces).first(1));
      EXPECT_EQ(frames.substr(0, 10), "left alone");
      EXPECT_TRUE(co_await fw->WriteFrame(asio::buffer(frames.data() + 10, frames.size() - 10)));
      const std::vector<std::string> wants = {want, std::string(data, 0, split[0])};
      for (const auto& w : wants) {
        auto f = co_await s.Next();
        EXPECT_EQ(f.first, 0x81);
        // Comparing inside EXPECT_TRUE keeps a failure from printing payloads of up to 70001
        // bytes.
        EXPECT_TRUE(f.payload == w) << "split starting " << split[0] << ", " << w.size() << " bytes";
      }
    }
  });
}

// Frames no server may send end the stream with an error and a close 1002.
TEST(ZavoWebsocket, ProtocolErrorsAnswerWith1002) {
  struct Case {
    std::string name, frames, err;
  };
  // In "masked", the second 0x81 is the mask bit plus length 1, followed by four key bytes and the
  // payload. 0xC1 is 0x81 with a reserved bit added. "long ping" announces 200 bytes where control
  // frames may carry 125. "length" sets the top bit of the 64-bit length and sends no payload, so
  // the client must refuse it from the header alone.
  std::vector<Case> cases = {
      {"masked", Bytes({0x81, 0x81, 1, 2, 3, 4, 'x'}), "websocket: masked frame from server"},
      {"reserved bits", ServerFrame(0xC1, "x"), "websocket: reserved bits set"},
      {"unknown opcode", ServerFrame(0x83, "x"), "websocket: unknown opcode 3"},
      {"lone continuation", ServerFrame(0x80, "x"), "websocket: continuation frame without a start"},
      {"interleaved message", ServerFrame(0x01, "x") + ServerFrame(0x81, "y"),
       "websocket: new data frame inside a fragmented message"},
      {"fragmented ping", ServerFrame(0x09, "x"), "websocket: fragmented control frame"},
      {"long ping", Bytes({0x89, 126, 0, 200}) + std::string(200, 'p'), "websocket: control frame too long"},
      {"length", Bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), "websocket: frame length out of range"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunWs([&](Conn::Ptr client, Server& s) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ws = co_await Accepted(client, s, "h");
      EXPECT_TRUE(ws);
      if (!ws) co_return;
      auto later = ReadLater(ex, s);
      co_await s.Send(tc.frames);
      std::string buf(16, 0);
      Result<std::size_t> r;
      // Reads on until the error, because valid data may come first: in "interleaved message" the
      // x of the first frame is legal.
      do r = co_await (*ws)->Read(asio::buffer(buf));
      while (r);
      EXPECT_EQ(r.error().Message(), tc.err);
      auto close = co_await Await(later);
      EXPECT_EQ(close.first, 0x88);
      // 0x03EA is 1002.
      EXPECT_EQ(close.payload, std::string("\x03\xea", 2));
    });
  }
}

TEST(ZavoWebsocket, CloseSendsNormalClosure) {
  RunWs([](Conn::Ptr client, Server& s) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await Accepted(client, s, "h");
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    // The read has to be waiting before Close, or the close frame could be dropped with the pipe's
    // queue.
    auto later = ReadLater(ex, s);
    (*ws)->Close();
    auto close = co_await Await(later);
    EXPECT_EQ(close.first, 0x88);
    // 0x03E8 is 1000, normal closure. A write after Close must then fail.
    EXPECT_EQ(close.payload, std::string("\x03\xe8", 2));
    auto w = co_await (*ws)->Write(asio::buffer("x", 1));
    EXPECT_FALSE(w);
  });
}

}  // namespace
}  // namespace tv::zavo::net
