// One tunnel attempt: the tunnel client built from the attempt's settings,
// recorded in the State, and run until its context ends or its first login
// fails.
#include "reverse_tunnel/reverse_tunnel.hpp"

#include "zavo/client/service.hpp"
#include "zavo/pkg/config/client_common.hpp"
#include "zavo/pkg/config/proxy.hpp"

namespace tv::rt {
namespace {

// What the status page asks of the running client, over the client's own
// status exporter.
class ProxyStatusSource : public state::StatusExporter {
 public:
  explicit ProxyStatusSource(std::shared_ptr<zavo::client::StatusExporter> inner) : inner_(std::move(inner)) {}
  // Asks by the full proxy name that Start recorded in the State. A name the client does not know
  // gives nullopt, and Status::GetInfo then leaves that proxy out.
  std::optional<state::ProxyStatus> GetProxyStatus(const std::string& name) const override {
    auto ws = inner_->GetProxyStatus(name);
    if (!ws) return std::nullopt;
    return state::ProxyStatus{.Name = ws->Name, .Phase = ws->Phase, .Err = ws->Err, .LocalPort = int(ws->Cfg.LocalPort)};
  }

 private:
  std::shared_ptr<zavo::client::StatusExporter> inner_;
};

}  // namespace

boost::asio::awaitable<Status> Start(ReverseTunnel rt, Context::Ptr ctx) {
  zavo::config::ClientCommonConfig common;
  common.ServerAddr = rt.RemoteHost;
  common.ServerPort = rt.RemotePort;
  common.Transport.Protocol = "wss";
  common.Transport.ProxyURL = rt.HttpProxy;
  common.Transport.TLS.CertFile = rt.CertificatePath;
  common.Transport.TLS.KeyFile = rt.CertificatePath;

  std::vector<zavo::config::TCPMuxProxyConfig> proxies;
  std::vector<state::ProxyConfig> recorded;
  for (const auto& port : rt.LocalPorts) {
    zavo::config::TCPMuxProxyConfig p;
    // This one string becomes the proxy's name, its custom domain and the name recorded for the
    // status page. GetInfo looks a status up by the recorded name, so the copies must stay equal,
    // and the recording has to come before p is moved away.
    p.Name = ProxyName(port, *rt.state);
    p.Type = "tcpmux";
    p.LocalIP = "127.0.0.1";
    p.LocalPort = port.LocalPort;
    p.CustomDomains = {p.Name};
    p.Multiplexer = "httpconnect";
    recorded.push_back({.Name = p.Name, .LocalPort = port.LocalPort});
    proxies.push_back(std::move(p));
  }

  auto source = std::make_shared<zavo::config::ConfigSource>();
  if (auto st = source->ReplaceAll(proxies, {}); !st) co_return FailWrap(st.error(), "failed to load zavo proxy configs");
  auto aggregator = std::make_shared<zavo::config::Aggregator>(source);
  auto service = zavo::client::NewService({.Common = std::move(common), .ConfigSourceAggregator = aggregator});
  if (!service) co_return FailWrap(service.error(), "failed to create tunnel client service");

  // Both are stored before Run, which holds this coroutine until the attempt ends; a failure above
  // leaves the State as it was. The configurations go in first because GetInfo reads the client
  // and then the configurations, so a reader that sees the new client also finds its proxies.
  rt.state->SetProxyConfigs(std::move(recorded));
  rt.state->SetZavoClient(std::make_shared<ProxyStatusSource>((*service)->GetStatusExporter()));

  if (auto st = co_await (*service)->Run(ctx); !st) co_return FailWrap(st.error(), "failed to start tunnel client");
  co_return Status{};
}

}  // namespace tv::rt
