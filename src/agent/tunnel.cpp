/*
 * Runs the tunnel client: Run reconnects to the edge with backoff until stop fires or the edge
 * rejects the agent. Each attempt in RunSession dials a WebSocket and wraps it in a client mux
 * session. ServeSession then sends the hello on a first stream, reports the welcome and accepts
 * the streams the edge opens. Each stream's header names a tunnel; HandleStream dials that
 * tunnel's local address and relays bytes both ways. The tunnel table is built once per Run and
 * shared read-only by every stream task.
 */
#include "agent/tunnel.hpp"

#include <boost/asio/this_coro.hpp>
#include <map>

#include "common/backoff.hpp"
#include "common/version.hpp"
#include "net/task_group.hpp"
#include "net/tcp.hpp"
#include "net/websocket.hpp"
#include "proto/message_io.hpp"
#include "proto/mux.hpp"
#include "proto/relay.hpp"

namespace wm::agent {

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;
using TunnelTable = std::map<std::string, Tunnel, std::less<>>;

constexpr auto kOpenLimit = 15s;       // WebSocket opening handshake, TCP and TLS included
constexpr auto kHelloLimit = 15s;      // hello and welcome on the control stream
constexpr auto kHeaderLimit = 10s;     // a forwarded stream's header
constexpr auto kLocalDialLimit = 10s;  // connecting to the local application
constexpr auto kBackoffCap = 30s;
// How long forwarded streams get to finish once their session has ended.
constexpr auto kStreamsGrace = 2s;

struct SessionEnd {
  // Whether the hello succeeded; Run passes it to backoff.Next.
  bool connected = false;
  Error err;
};

Task<Result<proto::Welcome>> SayHello(proto::MuxStream& control, const proto::Hello& hello) {
  if (auto written = co_await proto::WriteMsg(control, hello); !written) {
    co_return Fail(written.error());
  }
  auto welcome = co_await proto::ReadMsg<proto::Welcome>(control);
  // Read failures get a prefix naming the edge's answer; write failures pass through unchanged.
  if (!welcome) co_return Fail(Error::Prefix("resposta do edge", welcome.error()));
  co_return std::move(*welcome);
}

// The hello exchange on the control stream, which is closed afterwards on every path.
Task<Result<proto::Welcome>> Handshake(proto::MuxSession& session, const Config& config) {
  auto opened = session.Open();
  if (!opened) co_return Fail(opened.error());
  auto& control = **opened;
  // One deadline covers both writing the hello and reading the welcome.
  control.SetDeadline(SteadyTime::now() + kHelloLimit);

  proto::Hello hello;
  hello.Version = 1;
  // TicketFunc takes precedence over the fixed Ticket.
  hello.Ticket = config.TicketFunc ? config.TicketFunc() : config.Ticket;
  hello.AgentVersion = Version;
  for (const auto& tunnel : config.Tunnels) hello.Tunnels.push_back(tunnel.Spec);

  auto welcome = co_await SayHello(control, hello);
  control.Close();
  co_return welcome;
}

Task<void> HandleStream(std::unique_ptr<proto::MuxStream> stream,
                        std::shared_ptr<const TunnelTable> tunnels, Logger log, Stop stop) {
  // A stream that sends no header within kHeaderLimit is closed. The deadline is cleared once the
  // header arrives, so the relay itself has no read limit.
  stream->SetReadDeadline(SteadyTime::now() + kHeaderLimit);
  auto header = co_await proto::ReadMsg<proto::StreamHeader>(*stream);
  if (!header) {
    stream->Close();
    co_return;
  }
  stream->SetReadDeadline(std::nullopt);
  auto found = tunnels->find(header->Tunnel);
  // An unknown tunnel name closes the stream without a log line.
  if (found == tunnels->end()) {
    stream->Close();
    co_return;
  }
  const Tunnel& tunnel = found->second;
  auto local = co_await DialTCP(tunnel.Local, kLocalDialLimit, stop);
  if (!local) {
    log.Warn("aplicação local não respondeu",
             {{"tunel", tunnel.Spec.Name}, {"local", tunnel.Local}, {"err", local.error()}});
    // Only http tunnels get a 502 answer that a browser can show; other protocols just see the
    // stream close.
    if (tunnel.Spec.Proto == "http") {
      std::string answer = BadGatewayResponse(tunnel.Local);
      co_await stream->Write(
          std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    }
    stream->Close();
    co_return;
  }
  co_await proto::RelayStream(*stream, **local, stop);
}

void LogStatuses(const Logger& log, const std::vector<proto::TunnelStatus>& statuses,
                 const TunnelTable& tunnels) {
  for (const auto& status : statuses) {
    if (!status.Error.empty()) {
      log.Error("túnel recusado", {{"tunel", status.Name}, {"err", status.Error}});
      continue;
    }
    auto found = tunnels.find(status.Name);
    std::string local = found != tunnels.end() ? found->second.Local : "";
    log.Info("túnel ativo", {{"tunel", status.Name}, {"url", status.URL}, {"local", local}});
  }
}

Task<Result<std::unique_ptr<Conn>>> DialEdge(std::string url, Stop stop) {
  WebSocketOptions options;
  options.headers.emplace_back("User-Agent", std::string("WendmarkAgent/") + Version);
  options.openTimeout = kOpenLimit;
  auto ws = co_await DialWebSocket(url, options, stop);
  if (!ws) co_return Fail(ws.error());
  co_return WebSocketByteStream(std::move(*ws));
}

// The hello exchange, then every stream the edge opens, until the session ends.
Task<SessionEnd> ServeSession(proto::MuxSession& session, const Stop& sessionStop,
                              const Config& config, std::shared_ptr<const TunnelTable> tunnels,
                              const Logger& log) {
  auto welcome = co_await Handshake(session, config);
  if (!welcome) co_return SessionEnd{false, welcome.error()};
  // An error text in the welcome becomes a RejectedError, which makes Run return instead of
  // reconnecting.
  if (!welcome->Error.empty()) co_return SessionEnd{false, NewRejectedError(welcome->Error)};

  LogStatuses(log, welcome->Tunnels, *tunnels);
  if (config.OnConnected) config.OnConnected(welcome->Tunnels);

  // Forwarded streams belong to the session: they end with it, and none outlives it.
  TaskGroup streams(co_await asio::this_coro::executor, sessionStop);
  // Replaced by Accept's error once the loop ends.
  Error ended = ErrEOF;
  for (;;) {
    auto stream = co_await session.Accept();
    if (!stream) {
      ended = stream.error();
      break;
    }
    streams.Spawn(HandleStream(std::move(*stream), tunnels, log, streams.Signal()));
  }
  // Called only for sessions whose hello succeeded, before the stream tasks are given their grace
  // period.
  if (config.OnDisconnected) config.OnDisconnected(ended);
  co_await streams.Shutdown(kStreamsGrace);
  co_return SessionEnd{true, ended};
}

Task<SessionEnd> RunSession(const Stop& runStop, const Config& config,
                            std::shared_ptr<const TunnelTable> tunnels, const Logger& log) {
  auto executor = co_await asio::this_coro::executor;
  // A child signal lets this session end by itself without firing runStop.
  Stop sessionStop = runStop.Child();

  auto dial = config.Dial ? config.Dial : DialEdge;
  auto transport = co_await dial(ConnectURL(config.EdgeURL), sessionStop);
  if (!transport) {
    sessionStop.Fire();
    co_return SessionEnd{false, transport.error()};
  }

  auto session = proto::MuxSession::Client(std::move(*transport), proto::MuxConfig(), executor);
  std::optional<SessionEnd> end;
  {
    // Firing sessionStop while ServeSession runs closes the mux session, which ends its accept
    // loop.
    StopHook closeOnStop(sessionStop, executor, [session] { session->Close(); });
    end = co_await ServeSession(*session, sessionStop, config, tunnels, log);
  }
  // Closed and fired again for sessions that ended on their own; Finished then waits until the mux
  // session has wound down.
  session->Close();
  sessionStop.Fire();
  co_await session->Finished();
  co_return std::move(*end);
}

}  // namespace

Error NewRejectedError(std::string reason) {
  std::string message = "edge recusou a conexão: " + reason;
  return Error::Typed(RejectedError{std::move(reason)}, std::move(message));
}

// Trailing slashes are dropped, so "E/" and "E//" both give "E/_wendmark/connect".
std::string ConnectURL(std::string_view edgeURL) {
  while (!edgeURL.empty() && edgeURL.back() == '/') edgeURL.remove_suffix(1);
  return std::string(edgeURL) + "/_wendmark/connect";
}

std::string BadGatewayResponse(std::string_view local) {
  std::string body = "O agente Wendmark está conectado, mas nada respondeu em ";
  body += local;
  body += ".\n";
  // Content-Length counts the body's UTF-8 bytes, where each accented letter takes two, not its
  // characters.
  return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

Task<Result<void>> Run(const Stop& stop, Config config) {
  Logger log = config.Logger ? *config.Logger : DefaultLogger();
  auto tunnels = std::make_shared<TunnelTable>();
  // Tunnels are keyed by name; with a duplicate name, the later entry wins.
  for (const auto& tunnel : config.Tunnels) (*tunnels)[tunnel.Spec.Name] = tunnel;

  Clock& clock = config.Clock ? *config.Clock : SteadyClock();
  Backoff backoff(kBackoffCap);
  for (;;) {
    auto end = co_await RunSession(stop, config, tunnels, log);
    // Stopping takes precedence over whatever error ended the session.
    if (stop.Fired()) co_return Fail(stop.Err());
    if (end.err.As<RejectedError>() != nullptr) co_return Fail(end.err);

    // The wait never exceeds kBackoffCap; a session that did connect is passed as such, so the
    // backoff can tell it from a failed attempt.
    auto wait = backoff.Next(end.connected);
    log.Warn("conexão com o edge perdida; reconectando",
             {{"err", end.err}, {"em", RoundToMillisecond(wait)}});
    // A stop during the wait ends Run with the sleep's error.
    if (auto slept = co_await clock.Sleep(wait, stop); !slept) co_return Fail(slept.error());
  }
}

}  // namespace wm::agent
