#include "agent/controlchannel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <map>

#include "common/backoff.hpp"
#include "common/version.hpp"
#include "net/task_group.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

namespace wm::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kOpenLimit = 15s;
constexpr size_t kMessageLimit = 1024 * 1024;
constexpr auto kPingEvery = 25s;
constexpr auto kPongLimit = 10s;
constexpr auto kSendLimit = 10s;
constexpr auto kBackoffCap = 60s;

// Percent-encoding of query keys and values: unreserved characters stay, a blank becomes "+".
std::string QueryEscape(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string QueryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
               std::isxdigit(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

Result<std::string> ControlURL(std::string_view baseURL, int64_t machineID, int64_t ts,
                               std::string_view sig) {
  std::string text = std::string(baseURL) + "/api/agent/ws";
  if (auto parsed = ParseUrl(text); !parsed) return Fail(parsed.error());
  text = text.substr(0, text.find('#'));

  auto schemeEnd = text.find("://");
  if (auto http = text.find("http"); http != std::string::npos && http < schemeEnd) {
    text.replace(http, 4, "ws");
  }

  std::multimap<std::string, std::string> query;
  std::string base = text;
  if (auto mark = text.find('?'); mark != std::string::npos) {
    base = text.substr(0, mark);
    std::string_view rest = std::string_view(text).substr(mark + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      query.emplace(QueryUnescape(pair.substr(0, eq)),
                    eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1)));
    }
  }
  query.erase("machine_id");
  query.erase("ts");
  query.erase("sig");
  query.emplace("machine_id", std::to_string(machineID));
  query.emplace("ts", std::to_string(ts));
  query.emplace("sig", std::string(sig));

  std::string encoded;
  for (const auto& [key, value] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += QueryEscape(key) + "=" + QueryEscape(value);
  }
  return base + "?" + encoded;
}

Task<void> ControlChannel::Run(Stop stop) {
  auto self = shared_from_this();
  Backoff backoff(kBackoffCap);
  while (!stop.Fired()) {
    auto end = co_await session(stop);
    if (stop.Fired()) co_return;
    auto wait = backoff.Next(end.connected);
    Logger.Debug("canal de controle desconectado",
                 {{"err", end.err}, {"reconecta_em", RoundToMillisecond(wait)}});
    if (!co_await SleepFor(wait, stop)) co_return;
  }
}

Task<ControlChannel::SessionEnd> ControlChannel::session(const Stop& stop) {
  int64_t ts = UnixNow();
  auto sig = SignText(Key, ControlWSMessage(MachineID, ts));
  if (!sig) co_return SessionEnd{false, sig.error()};
  auto url = ControlURL(CP.BaseURL, MachineID, ts, *sig);
  if (!url) co_return SessionEnd{false, url.error()};

  WebSocketOptions options;
  options.headers.emplace_back("User-Agent", std::string("WendmarkAgent/") + Version);
  options.openTimeout = kOpenLimit;
  options.maxMessageSize = kMessageLimit;
  auto dialed = co_await DialWebSocket(*url, options, stop);
  if (!dialed) co_return SessionEnd{false, dialed.error()};
  std::shared_ptr<WebSocket> ws = std::move(*dialed);

  conn_ = ws;
  Logger.Info("canal de controle conectado ao painel");
  TaskGroup connection(executor_, stop);
  connection.Spawn(keepalive(ws, connection.Signal()));

  Error ended = ErrEOF;
  for (;;) {
    auto message = co_await ws->ReadMessage(stop);
    if (!message) {
      ended = message.error();
      break;
    }
    auto msg = DecodeJson<remote::ControlMsg>(message->Text());
    if (!msg) continue;  // a newer panel may send forms this agent does not know
    if (Handler) co_await Handler(std::move(*msg));
  }
  if (conn_ == ws) conn_.reset();
  ws->Abort();
  co_await connection.Shutdown(std::chrono::seconds(1));
  if (OnDisconnect) OnDisconnect();
  co_return SessionEnd{true, ended};
}

Task<void> ControlChannel::keepalive(std::shared_ptr<WebSocket> ws, Stop stop) {
  while (!stop.Fired()) {
    if (!co_await SleepFor(kPingEvery, stop)) co_return;
    uint64_t before = ws->PongsReceived();
    Stop bounded = stop.WithTimeout(kPongLimit);
    bool answered = false;
    if (co_await ws->Ping(bounded)) {
      while (!bounded.Fired() && ws->PongsReceived() == before) {
        co_await SleepFor(std::chrono::milliseconds(100), bounded);
      }
      answered = ws->PongsReceived() != before;
    }
    if (stop.Fired()) co_return;
    if (!answered) {
      ws->Abort();  // the read loop fails and reconnects
      co_return;
    }
  }
}

void ControlChannel::Send(remote::ControlMsg msg) {
  auto self = shared_from_this();
  asio::co_spawn(
      executor_, [](auto self, std::string text) -> Task<void> { co_await self->send(std::move(text)); }(
                     self, EncodeJson(msg)),
      asio::detached);
}

Task<void> ControlChannel::send(std::string text) {
  auto ws = conn_;
  if (!ws) co_return;
  Stop bounded = Stop().WithTimeout(kSendLimit);
  if (auto written = co_await ws->WriteText(text, bounded); !written) {
    Logger.Debug("falha ao enviar ao painel", {{"err", written.error()}});
  }
}

}  // namespace wm::agent
