/*
 * Checks the wire format of tunnel messages from three sides: encoding to JSON bodies and framed
 * bytes, decoding back with its type checks, and reading frames off a stream. The stream tests run
 * a coroutine through RunCo over the two ends of ConnPipe, write raw bytes at one end and turn
 * what the other end yields into a string or result that is compared outside the coroutine. The
 * last test puts a Dispatcher on one end and follows messages both ways until a bad frame ends it.
 */
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/conn.hpp"
#include "zavo/pkg/msg/dispatcher.hpp"
#include "zavo/pkg/msg/frame.hpp"
#include "zavo/zavo_test_util.hpp"

namespace tv::zavo::msg {
namespace {

namespace asio = boost::asio;
using zavotest::RunCo;

// Builds a frame by hand: one type byte, the length as eight bytes with the highest first, then
// the body. The length is taken as given and not measured from the body, so a case can declare 200
// and supply 2 bytes. The cast to unsigned makes -1 come out as eight 0xFF bytes.
std::string Frame(char type, int64_t len, std::string_view body) {
  std::string f(1, type);
  for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(len) >> (8 * i)) & 0xFF);
  f += body;
  return f;
}

TEST(ZavoMsgTest, BodiesKeepKeyOrderAndLeaveOutEmptyFields) {
  Login login;
  login.Version = "0.69.1";
  login.Hostname = "host-1";
  login.Os = "linux";
  login.Arch = "amd64";
  login.PrivilegeKey = "abc";
  login.Timestamp = 1700000000;
  login.PoolCount = 1;

  NewProxy np;
  np.ProxyName = "status.dev.cust";
  np.ProxyType = "tcpmux";
  np.CustomDomains = {"status.dev.cust"};
  np.Multiplexer = "httpconnect";

  Login full = login;
  full.RunID = "r1";
  full.Metas = {{"z", "1"}, {"a", "<&>"}};
  full.ClientSpec.AlwaysAuthPass = true;

  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {login,
       R"({"version":"0.69.1","hostname":"host-1","os":"linux","arch":"amd64","privilege_key":"abc",)"
       R"("timestamp":1700000000,"client_spec":{},"pool_count":1})"},
      {full,
       R"({"version":"0.69.1","hostname":"host-1","os":"linux","arch":"amd64","privilege_key":"abc",)"
       R"("timestamp":1700000000,"run_id":"r1","metas":{"a":"\u003c\u0026\u003e","z":"1"},)"
       R"("client_spec":{"always_auth_pass":true},"pool_count":1})"},
      {np, R"({"proxy_name":"status.dev.cust","proxy_type":"tcpmux","custom_domains":["status.dev.cust"],"multiplexer":"httpconnect"})"},
      {NewWorkConn{"r1", "", 0}, R"({"run_id":"r1"})"},
      {ReqWorkConn{}, "{}"},
      {CloseProxy{.ProxyName = "p"}, R"({"proxy_name":"p"})"},
  };
  // Whole strings are compared, so a moved key or an empty field that slips in fails the case.
  for (const auto& c : cases) EXPECT_EQ(EncodeBody(c.m), c.want);

  // The header is 1 + 8 = 9 bytes and the declared length covers the body alone, hence size minus
  // 9.
  auto frame = EncodeFrame(np);
  EXPECT_EQ(frame.substr(0, 9), Frame('p', static_cast<int64_t>(frame.size() - 9), ""));
}

TEST(ZavoMsgTest, DecodingIgnoresCaseAndUnknownKeysAndChecksTypes) {
  Message m = StartWorkConn{};
  // 65535 is the largest port accepted; 65536 is among the bad bodies below. Unknown keys may hold
  // nested values, and null is accepted for a string field.
  ASSERT_TRUE(DecodeBody(R"({"PROXY_NAME":"p1","Src_Port":65535,"extra":[1,{"x":2}],"error":null})", m));
  auto& s = std::get<StartWorkConn>(m);
  EXPECT_EQ(s.ProxyName, "p1");
  EXPECT_EQ(s.SrcPort, 65535);

  // Each body is decoded into the message type held by its variant, so the same JSON may be good
  // for one type and bad for another.
  struct Bad {
    Message into;
    std::string body;
  } bad[] = {
      {StartWorkConn{}, R"({"src_port":65536})"},
      {StartWorkConn{}, R"({"src_port":-1})"},
      {Login{}, R"({"timestamp":1.5})"},
      {Login{}, R"({"version":7})"},
      {Login{}, R"({"metas":{"a":1}})"},
      {Login{}, R"({"client_spec":[]})"},
      {NewProxy{}, R"({"custom_domains":"x"})"},
      {Pong{}, "[]"},
      {Pong{}, "{"},
      {Pong{}, ""},
  };
  for (auto& b : bad) EXPECT_FALSE(DecodeBody(b.body, b.into)) << b.body;
  Message empty = Pong{};
  EXPECT_EQ(DecodeBody("", empty).error().Text(), "unexpected end of JSON input");
}

struct ReadCase {
  std::string name;
  std::string bytes;
  std::string wantErr;  // empty: the frame is read
};

TEST(ZavoMsgTest, FrameReaderLimitsAndErrors) {
  std::string big(10240 - 2, 'a');
  // The text around the filler is 10 characters before and 2 after, so 10240 - 12 letters make a
  // body of exactly 10240 bytes.
  std::string body10240 = R"({"error":")" + std::string(10240 - 12, 'e') + R"("})";
  ASSERT_EQ(body10240.size(), 10240u);
  // The case that ends inside the length passes an explicit count of 3, because a plain literal
  // would stop at its first zero byte.
  const ReadCase cases[] = {
      {"exactly the limit", Frame('4', 10240, body10240), ""},
      {"over the limit", Frame('4', 10241, body10240 + " "), "message length exceed the limit"},
      {"negative length", Frame('4', -1, ""), "message length error"},
      {"unknown type", Frame('x', 2, "{}"), "message type error"},
      {"unused but known type", Frame('u', 2, "{}"), ""},
      {"stream ends in the length", std::string("4\0\0", 3), "EOF"},
      {"stream ends in the body", Frame('4', 10, "{}"), "EOF"},
      {"zero-length body", Frame('4', 0, ""), "unexpected end of JSON input"},
      {"invalid JSON", Frame('4', 3, "{x}"), "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto got = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<Result<Message>> {
      auto [a, b] = ConnPipe(ex);
      // The write is awaited before anything reads, so the pipe has to hold the whole frame.
      // Closing afterwards lets the reader take those bytes and then meet the end of the stream,
      // which the EOF cases need.
      co_await a->Write(asio::buffer(c.bytes));
      a->Close();
      co_return co_await ReadMsg(*b);
    });
    if (c.wantErr.empty()) {
      // The error text is evaluated only when the expectation fails, so error() isn't called on a
      // successful result.
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      // A substring is enough, which leaves room for text around the expected message.
      EXPECT_NE(got.error().Text().find(c.wantErr), std::string::npos) << c.name << ": " << got.error().Text();
    }
  }
}

// Once a frame has begun, the rest comes within the time limit, or the read
// fails and closes the stream; the peer keeps its end open meanwhile (a
// server that stalls mid-frame while the session looks healthy).
TEST(ZavoMsgTest, AFrameThatStopsHalfwayFailsWithinTheLimit) {
  struct Case {
    const char* name;
    std::string first, later;  // "later" is written 50 ms after "first"
    const char* wantErr;       // empty: the message is read
  };
  // The frame is 1 + 8 + 2 = 11 bytes. Cut at 5, the first piece ends midway through the length,
  // and the other 6 bytes follow after 50 ms, inside the 300 ms limit.
  const std::string whole = Frame('4', 2, "{}");
  const Case cases[] = {
      {"declared 200, 2 bytes arrive", Frame('4', 200, "{}"), "", "read message: i/o timeout"},
      {"type byte only", "4", "", "read message: i/o timeout"},
      {"in two pieces within the limit", whole.substr(0, 5), whole.substr(5), ""},
  };
  for (const auto& c : cases) {
    auto got = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto [a, b] = ConnPipe(ex);
      co_await a->Write(asio::buffer(c.first));
      // Runs beside the read below, which would otherwise hold up the second piece. The lambda
      // owns its copies and so doesn't depend on the spawning coroutine's locals.
      asio::co_spawn(ex, [a = a, later = c.later]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        if (!later.empty()) co_await a->Write(asio::buffer(later));
      }, asio::detached);
      auto m = co_await ReadMsg(*b, std::chrono::milliseconds(300));
      if (m) co_return std::string();
      std::string out = m.error().Text();
      // The stream was closed with the failure.
      char ch;
      if (co_await b->Read(asio::buffer(&ch, 1))) out += " (stream left open)";
      co_return out;
    });
    EXPECT_EQ(got, c.wantErr) << c.name;
  }
}

TEST(ZavoMsgTest, ReaderStopsAtTheFrameAndReadMsgIntoTakesAnyKnownType) {
  auto r = RunCo([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto [a, b] = ConnPipe(ex);
    // A Pong where a LoginResp is expected, then raw bytes.
    std::string bytes = EncodeFrame(Pong{.Error = "denied"}) + "RAW";
    co_await a->Write(asio::buffer(bytes));
    Message into = LoginResp{};
    auto st = co_await ReadMsgInto(*b, into);
    if (!st) co_return "read failed: " + st.error().Text();
    char raw[3];
    co_await ReadFull(*b, asio::buffer(raw));
    co_return std::get<LoginResp>(into).Error + "|" + std::string(raw, 3);
  });
  EXPECT_EQ(r, "denied|RAW");
}

TEST(ZavoMsgTest, DispatcherRunsHandlersAndEndsOnReadError) {
  auto r = RunCo([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto [client, server] = ConnPipe(ex);
    auto d = Dispatcher::New(std::make_shared<MsgConn>(client));
    std::string seen;
    // Registered before Run starts the reading, so the Pong can't arrive ahead of its handler.
    d->RegisterHandler(Type::Pong, [&](Message m) { seen += "pong:" + std::get<Pong>(m).Error + ";"; });
    d->Run();

    Message closeP = CloseProxy{.ProxyName = "p"};
    co_await d->Send(std::move(closeP));
    auto got = co_await ReadMsg(*server);
    if (got) seen += "sent:" + std::get<CloseProxy>(*got).ProxyName + ";";

    // Server side: an unhandled message, a handled one, then a bad frame.
    std::string in = EncodeFrame(NewProxyResp{"p", "", ""}) + EncodeFrame(Pong{.Error = "e1"}) + Frame('x', 0, "");
    co_await server->Write(asio::buffer(in));
    // By this point the handler has run for the Pong, which precedes the bad frame. The
    // NewProxyResp has no handler and leaves no trace in the result.
    co_await d->Done()->Wait();
    // After the done signal Send never waits.
    for (int i = 0; i < 300; ++i) {
      Message ping = Ping{};
      auto st = co_await d->Send(std::move(ping));
      if (!st) {
        seen += "eof:" + st.error().Text();
        break;
      }
    }
    client->Close();
    co_return seen;
  });
  EXPECT_EQ(r, "sent:p;pong:e1;eof:EOF");
}

}  // namespace
}  // namespace tv::zavo::msg
