// An in-process stand-in for the tunnel server's transport: connectors
// whose streams are in-memory pipes. The test plays the server on the other
// ends, which it takes in order with Accept().
#pragma once
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/conn.hpp"
#include "zavo/client/connector.hpp"
#include "zavo/client/service.hpp"

namespace zavotest {

class FakeTunnel : public std::enable_shared_from_this<FakeTunnel> {
 public:
  explicit FakeTunnel(boost::asio::any_io_executor ex) : ex_(ex), accepted_(ex, 1024) {}

  // Open fails with this error while it is set.
  std::optional<tv::Error> OpenError;
  int Opens = 0;
  int Connectors = 0;

  tv::zavo::client::ConnectorCreator Creator() {
    auto self = shared_from_this();
    return [self](tv::Context::Ptr, boost::asio::any_io_executor, tv::zavo::xlog::Logger::Ptr,
                  tv::zavo::client::ClientConfigPtr) -> tv::zavo::client::Connector::Ptr {
      ++self->Connectors;
      auto c = std::make_shared<Connector>(self);
      std::lock_guard lk(self->mu_);
      self->connectors_.push_back(c);
      return c;
    };
  }

  // The server's end of the next stream any connector opened.
  boost::asio::awaitable<tv::Conn::Ptr> Accept() {
    boost::system::error_code ec;
    auto c = co_await accepted_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec ? nullptr : c;
  }

  // Cuts the physical connection of every connector (all their streams end).
  void CutAll() {
    std::lock_guard lk(mu_);
    for (auto& w : connectors_)
      if (auto c = w.lock()) c->Cut();
  }

  // Ends the session of the most recent connector.
  int ClosedConnectors() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& w : connectors_) {
      auto c = w.lock();
      if (!c || c->closed) ++n;
    }
    return n;
  }

 private:
  struct Connector : tv::zavo::client::Connector {
    explicit Connector(std::shared_ptr<FakeTunnel> t) : t(std::move(t)) {}
    ~Connector() override { Close(); }
    boost::asio::awaitable<tv::Status> Open() override {
      ++t->Opens;
      if (t->OpenError) co_return tv::Fail(*t->OpenError);
      co_return tv::Status{};
    }
    boost::asio::awaitable<tv::Result<tv::Conn::Ptr>> Connect() override {
      if (closed) co_return tv::Fail("session shutdown");
      auto [client, server] = tv::ConnPipe(t->ex_);
      {
        std::lock_guard lk(mu);
        streams.push_back(client);
        streams.push_back(server);
      }
      t->accepted_.try_send(boost::system::error_code{}, server);
      co_return client;
    }
    void Close() override {
      if (closed) return;
      closed = true;
      Cut();
    }
    void Cut() {
      std::lock_guard lk(mu);
      for (auto& s : streams) s->Close();
    }
    std::shared_ptr<FakeTunnel> t;
    std::mutex mu;
    std::vector<tv::Conn::Ptr> streams;
    bool closed = false;
  };

  boost::asio::any_io_executor ex_;
  boost::asio::experimental::channel<void(boost::system::error_code, tv::Conn::Ptr)> accepted_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Connector>> connectors_;
};

}  // namespace zavotest
