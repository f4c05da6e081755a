/*
 * Keeps a signed WebSocket to the panel open and serves it. Run loops over session, which signs a
 * fresh timestamp, builds the address with ControlURL, dials, and then runs one Connection until
 * it ends. Within a connection, readLoop decodes messages into the queue, dispatch hands them to
 * Handler, keepalive pings and drops the link when a pong is missing, and Send spawns writes in
 * the connection's TaskGroup. These parts share the Connection's queue and its wake Event on the
 * channel's executor. When the connection's Stop fires, session waits up to kTasksGrace for the
 * tasks, and Run backs off before reconnecting.
 */
#include "agent/controlchannel.hpp"

#include <boost/asio/post.hpp>
#include <deque>
#include <map>
#include <optional>

#include "common/backoff.hpp"
#include "common/version.hpp"
#include "net/event.hpp"
#include "net/task_group.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

namespace wm::agent {

namespace {

using namespace std::chrono_literals;

// Passed to DialWebSocket as openTimeout; kMessageLimit caps one incoming message at 1 MiB, and
// kBackoffCap caps the wait between reconnects.
constexpr auto kOpenLimit = 15s;
constexpr size_t kMessageLimit = 1024 * 1024;
constexpr auto kBackoffCap = 60s;
// How long a connection's tasks get to end after the connection was dropped.
constexpr auto kTasksGrace = 2s;

// Percent-encoding of query keys and values: unreserved characters stay, a blank becomes "+".
std::string QueryEscape(std::string_view text) {
  // Example: "a b/c" becomes "a+b%2Fc"; each escaped byte becomes two uppercase hex digits, high
  // nibble first.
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
  // A truncated or non-hex escape such as "%4" or "%zz" is copied literally.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
               std::isxdigit(text[i + 2])) {
      // Two hex digits give 0..255, which the cast narrows to one byte.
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
  // The parse only validates; the text itself is edited as a string below.
  if (auto parsed = ParseUrl(text); !parsed) return Fail(parsed.error());
  text = text.substr(0, text.find('#'));

  auto schemeEnd = text.find("://");
  // Only an "http" found before "://" is replaced, so "https" becomes "wss" and "http" becomes
  // "ws"; when there is no "://", the first "http" anywhere is replaced.
  if (auto http = text.find("http"); http != std::string::npos && http < schemeEnd) {
    text.replace(http, 4, "ws");
  }

  // A multimap keeps repeated keys and iterates in key order, which yields the sorted query; equal
  // keys keep their insertion order.
  std::multimap<std::string, std::string> query;
  std::string base = text;
  if (auto mark = text.find('?'); mark != std::string::npos) {
    base = text.substr(0, mark);
    std::string_view rest = std::string_view(text).substr(mark + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // Empty pairs from "&&" or a trailing '&' are skipped; a pair without '=' gets an empty
      // value.
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      query.emplace(QueryUnescape(pair.substr(0, eq)),
                    eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1)));
    }
  }
  // Every copy of machine_id, ts or sig already in the base is replaced by exactly one of each.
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

// One established connection and the tasks that serve it. Everything here is touched only on the
// channel's executor.
struct ControlChannel::Connection {
  struct Queued {
    // The payload size is stored with the message, so queuedBytes drops by the same amount when
    // the message leaves the queue.
    remote::ControlMsg msg;
    size_t bytes = 0;
  };

  // The members are initialised in declaration order, so stop is built before tasks, which
  // receives it.
  Connection(const Executor& executor, std::shared_ptr<WebSocket> w, Stop s)
      : ws(std::move(w)), stop(std::move(s)), wake(executor), tasks(executor, stop) {}

  // Records why the connection ends (the first reason wins) and ends it.
  void fail(Error err) {
    if (!ended) ended = std::move(err);
    stop.Fire();
  }

  // The check runs before each read, so the queue can pass either bound by the last message read.
  // With 1 MiB messages, sixteen reach the byte bound long before the 256-message one.
  bool full() const { return queue.size() >= kQueueMessages || queuedBytes >= kQueueBytes; }

  std::shared_ptr<WebSocket> ws;
  Stop stop;        // fires when the connection ends
  Event wake;       // the queue changed, the reader ended, a pong came or `stop` fired
  TaskGroup tasks;  // the reader, the keepalive and every write; stopped with `stop`
  std::deque<Queued> queue;
  size_t queuedBytes = 0;
  bool readerDone = false;
  std::optional<Error> ended;
};

Task<void> ControlChannel::Run(Stop stop) {
  // Keeps the channel alive for the whole loop even if its owner drops it.
  auto self = shared_from_this();
  wm::Clock& clock = Clock ? *Clock : SteadyClock();
  Backoff backoff(kBackoffCap);
  while (!stop.Fired()) {
    auto end = co_await session(stop);
    if (stop.Fired()) co_return;
    // end.connected tells Backoff whether the last attempt reached an established connection.
    auto wait = backoff.Next(end.connected);
    Logger.Debug("canal de controle desconectado",
                 {{"err", end.err}, {"reconecta_em", RoundToMillisecond(wait)}});
    // A false result means stop fired during the wait.
    if (!co_await clock.Sleep(wait, stop)) co_return;
  }
}

Task<ControlChannel::SessionEnd> ControlChannel::session(Stop stop) {
  // A new timestamp and signature are made for every attempt.
  int64_t ts = UnixNow();
  auto sig = SignText(Key, ControlWSMessage(MachineID, ts));
  // Failures before or during the dial report connected = false.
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

  auto conn = std::make_shared<Connection>(executor_, ws, stop.Child());
  // The callbacks hold only a weak reference, so they neither keep the connection alive nor touch
  // it once it has been freed.
  std::weak_ptr<Connection> weak = conn;
  auto wake = [weak] {
    if (auto c = weak.lock()) c->wake.Notify();
  };
  ws->OnPong(wake);
  // Wakes waiters in dispatch, readLoop and keepalive when the connection's stop fires; the hook
  // lasts until session returns.
  StopHook wakeOnStop(conn->stop, executor_, wake);

  // Publishing conn_ lets Send reach this connection; it is cleared below only if no other
  // connection has taken its place.
  conn_ = conn;
  Logger.Info("canal de controle conectado ao painel");
  conn->tasks.Spawn(readLoop(conn));
  conn->tasks.Spawn(keepalive(conn, PingEvery, PongLimit));
  // Returns only after readLoop has set readerDone.
  co_await dispatch(conn);

  // Teardown order: fire stop so every task sees the end, unpublish so Send spawns no more writes,
  // abort the socket to break pending I/O, then give the tasks kTasksGrace before the pong
  // callback is removed.
  conn->stop.Fire();
  if (conn_ == conn) conn_.reset();
  ws->Abort();
  co_await conn->tasks.Shutdown(kTasksGrace);
  ws->OnPong(nullptr);
  if (OnDisconnect) OnDisconnect();
  // A connection that ended with no recorded error reports ErrEOF.
  co_return SessionEnd{true, conn->ended.value_or(ErrEOF)};
}

// Hands the queued messages to Handler in arrival order, one at a time, until the reader ends.
Task<void> ControlChannel::dispatch(std::shared_ptr<Connection> conn) {
  for (;;) {
    while (conn->queue.empty() && !conn->readerDone) co_await conn->wake.Wait();
    // readerDone is checked before the queue, so messages still queued when the reader ends are
    // dropped without reaching Handler.
    if (conn->readerDone) co_return;
    auto next = std::move(conn->queue.front());
    conn->queue.pop_front();
    conn->queuedBytes -= next.bytes;
    conn->wake.Notify();  // room for the reader
    if (Handler) co_await Handler(std::move(next.msg));
  }
}

Task<void> ControlChannel::readLoop(std::shared_ptr<Connection> conn) {
  for (;;) {
    while (conn->full() && !conn->stop.Fired()) co_await conn->wake.Wait();
    auto message = co_await conn->ws->ReadMessage(conn->stop);
    if (!message) {
      conn->fail(message.error());
      break;
    }
    auto msg = DecodeJson<remote::ControlMsg>(message->Text());
    if (!msg) continue;  // a newer panel may send forms this agent does not know
    // Only decodable messages count, and they count by raw payload size.
    conn->queuedBytes += message->payload.size();
    conn->queue.push_back({std::move(*msg), message->payload.size()});
    conn->wake.Notify();
  }
  // Set on any read failure, which is the only way out of the loop; this lets dispatch return.
  conn->readerDone = true;
  conn->wake.Notify();
}

Task<void> ControlChannel::keepalive(std::shared_ptr<Connection> conn, Duration every,
                                     Duration limit) {
  while (co_await SleepFor(every, conn->stop)) {
    // A pong is recognised when the counter moves past its value from before the ping.
    const uint64_t before = conn->ws->PongsReceived();
    // One deadline covers both sending the ping and waiting for the pong.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    if (co_await conn->ws->Ping(conn->stop.WithDeadline(deadline))) {
      while (!conn->stop.Fired() && conn->ws->PongsReceived() == before) {
        // A false result means the deadline passed with no pong.
        if (!co_await conn->wake.Wait(deadline)) break;
      }
      answered = conn->ws->PongsReceived() != before;
    }
    // A stop during the ping round ends the task quietly, without recording a failure.
    if (conn->stop.Fired()) co_return;
    if (!answered) {
      // Dropped without a closing handshake: a panel that does not answer pings would not
      // answer that either.
      conn->ws->Abort();
      conn->fail(Error("o painel não respondeu ao ping"));
      co_return;
    }
  }
}

void ControlChannel::Send(remote::ControlMsg msg) {
  // The message is encoded on the calling thread; conn_ is read only inside the posted work, on
  // the executor.
  asio::post(executor_, [weak = weak_from_this(), text = EncodeJson(msg)]() mutable {
    auto self = weak.lock();
    if (!self || !self->conn_) return;  // nothing is queued while disconnected
    auto& conn = *self->conn_;
    // Each message gets its own task, with a SendLimit timeout on top of the connection's stop;
    // Send does not wait for it.
    conn.tasks.Spawn(
        write(conn.ws, std::move(text), conn.stop.WithTimeout(self->SendLimit), self->Logger));
  });
}

Task<void> ControlChannel::write(std::shared_ptr<WebSocket> ws, std::string text, Stop limit,
                                 wm::Logger logger) {
  // A failed write is only logged and does not end the connection.
  if (auto written = co_await ws->WriteText(text, limit); !written) {
    logger.Debug("falha ao enviar ao painel", {{"err", written.error()}});
  }
}

}  // namespace wm::agent
