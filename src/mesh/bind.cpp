/*
 * Wraps an inner datagram transport so peers named by public key can be reached either at a direct
 * address or through a relay. Each received batch passes through ReceiveBatch, which returns how
 * many datagrams to keep plus STUN answers and pongs to send. A send to a peerEndpoint chooses a
 * path from the PeerTable on each call, while any other endpoint goes straight to the inner
 * transport. A shared State holds the table, the relay endpoint, a pool for the bind's own
 * datagrams and the pending STUN queries, and every coroutine keeps it alive through a shared_ptr.
 */
#include "mesh/bind.hpp"

#include <map>

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/quote.hpp"
#include "mesh/core/receive_path.hpp"
#include "mesh/core/stun.hpp"
#include "mesh/resolve.hpp"
#include "mesh/wg/core/uapi.hpp"

namespace wm::mesh {

namespace {

using namespace std::chrono_literals;

// A STUN query sends its request this many times, waiting this long for an answer after each.
constexpr int kStunAttempts = 4;
constexpr auto kStunAttemptWait = 500ms;

}  // namespace

// Managed endpoints print as the prefix followed by the key in hex, the form ParseEndpoint accepts
// back.
std::string peerEndpoint::DstToString() const {
  return std::string(kManagedPrefix) + HexEncode(pub_);
}

std::vector<uint8_t> peerEndpoint::DstToBytes() const {
  return std::vector<uint8_t>(pub_.begin(), pub_.end());
}

Result<PublicKey> rawKey(std::string_view text) {
  auto key = wg::uapi::ParseHexKey(text);
  if (!key) return Fail("chave inválida");
  return *key;
}

struct meshBind::State {
  State(Executor executor, std::shared_ptr<wg::Transport> inner, Clock* clock)
      : executor(std::move(executor)), inner(std::move(inner)), clock(clock) {}

  // A STUN query waiting for its answer; lives in the query's frame.
  struct Waiter {
    std::optional<AddrPort> answer;
    Stop wake;  // fired when the answer comes
  };

  Executor executor;
  std::shared_ptr<wg::Transport> inner;
  Clock* clock;
  PeerTable table{
      [](const PublicKey& key) -> wg::EndpointPtr { return std::make_shared<peerEndpoint>(key); }};
  wg::EndpointPtr relay;
  // The bind's own datagrams: pings, pongs, registrations, STUN requests, and relayed copies of
  // datagrams without room in front for the header.
  packet::PacketPool pool;
  // Keyed by transaction id; the pointers refer to Waiters living in running Query frames, and
  // each is removed when its frame ends.
  std::map<StunTransactionId, Waiter*> waiters;

  // One datagram in a buffer of the bind's pool; a null buffer (counted) when the pool is dry.
  packet::PacketBuffer Datagram(std::span<const uint8_t> bytes) {
    packet::PacketBuffer buffer = pool.Acquire();
    // A buffer too small for the bytes counts the same as no buffer.
    auto room = buffer ? buffer.Append(bytes.size()) : std::nullopt;
    if (!room) {
      table.Drops().Count(BindDrop::kNoBuffer);
      return {};
    }
    std::copy(bytes.begin(), bytes.end(), room->begin());
    return buffer;
  }

  // Sends one datagram of the bind's own, best effort.
  Task<void> SendOwn(std::span<const uint8_t> bytes, wg::EndpointPtr to) {
    packet::PacketBuffer buffer = Datagram(bytes);
    // A dry pool or a missing target drops the datagram silently; the send's result is ignored as
    // well.
    if (!buffer || !to) co_return;
    (void)co_await inner->Send(std::span(&buffer, 1), to);
  }

  void Deliver(const StunTransactionId& id, const AddrPort& mapped) {
    auto found = waiters.find(id);
    // An unknown id, or a second answer to the same query, is counted and ignored, so only the
    // first answer wakes the waiter.
    if (found == waiters.end() || found->second->answer) {
      table.Drops().Count(BindDrop::kStunUnmatched);
      return;
    }
    found->second->answer = mapped;
    found->second->wake.Fire();
  }
};

namespace {

using State = meshBind::State;

Task<Result<size_t>> Receive(std::shared_ptr<State> s, std::shared_ptr<wg::ReceiveFunc> inner,
                             std::span<packet::PacketBuffer> packets,
                             std::span<wg::EndpointPtr> endpoints) {
  Result<size_t> got = co_await (*inner)(packets, endpoints);
  if (!got || *got == 0) co_return got;
  ReceiveEvents events;
  // The caller is told kept, not got, so datagrams ReceiveBatch did not keep are not passed on.
  const size_t kept =
      ReceiveBatch(s->table, packets.first(*got), endpoints.first(*got), s->clock->Now(), events);
  for (const auto& answer : events.stun) s->Deliver(answer.id, answer.mapped);
  for (const auto& pong : events.pongs) {
    const auto bytes = BuildPong(pong.nonce);
    // Pongs go out one by one before the receive completes, so the caller waits for them.
    co_await s->SendOwn(bytes, pong.to);
  }
  co_return kept;
}

// Frames every datagram for the relay, in place when the headroom allows, and sends them all in
// one send of the inner transport. A datagram that cannot be framed is left out and counted.
Task<Result<void>> SendRelayTo(std::shared_ptr<State> s, std::span<packet::PacketBuffer> packets,
                               PublicKey receiver) {
  const PublicKey& self = s->table.Self();
  size_t framed = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    packet::PacketBuffer& packet = packets[i];
    // Framing in place needs kRelayHeaderSize bytes of headroom before the data.
    if (auto head = packet.Prepend(kRelayHeaderSize)) {
      WriteRelayHeader(head->first<kRelayHeaderSize>(), receiver, self);
    } else {
      packet::PacketBuffer copy = s->pool.Acquire();
      if (!copy) {
        s->table.Drops().Count(BindDrop::kNoBuffer);
        continue;
      }
      auto room = copy.Append(kRelayHeaderSize + packet.Size());
      if (!room) {
        s->table.Drops().Count(BindDrop::kRelayTooLarge);
        continue;
      }
      WriteRelayHeader(room->first<kRelayHeaderSize>(), receiver, self);
      std::copy(packet.Data().begin(), packet.Data().end(), room->begin() + kRelayHeaderSize);
      // The copy takes the original's slot in the span.
      packet = std::move(copy);
    }
    // Compacts framed datagrams to the front in their order; skipped ones end up past the sent
    // prefix. Example: if the second of three fails, the third is swapped into slot 1 and two are
    // sent.
    if (framed != i) std::swap(packets[framed], packets[i]);
    ++framed;
  }
  if (framed == 0) co_return Result<void>{};
  // Copied so the endpoint stays alive across the send even if SetRelay replaces it.
  const wg::EndpointPtr relay = s->relay;
  co_return co_await s->inner->Send(packets.first(framed), relay);
}

Task<Result<void>> SendToPeer(std::shared_ptr<State> s, std::span<packet::PacketBuffer> packets,
                              PublicKey key) {
  const PeerConn& peer = s->table.Peer(key);
  switch (s->table.ChoosePath(peer, s->clock->Now())) {
    case PathKind::kDirect: {
      const wg::EndpointPtr to = peer.directEp;
      co_return co_await s->inner->Send(packets, to);
    }
    case PathKind::kRelay:
      co_return co_await SendRelayTo(s, packets, key);
    case PathKind::kNone:
      break;
  }
  // kNone falls out of the switch to this failure.
  co_return Fail("sem caminho para o peer");
}

Task<void> SetPeers(std::shared_ptr<State> s, std::vector<Peer> peers) {
  for (const Peer& peer : peers) {
    auto key = rawKey(peer.PublicKey);
    if (!key) continue;
    // The peer is entered before any endpoint checks, so a peer whose endpoint is empty or does
    // not resolve is still in the table.
    s->table.Peer(*key);
    if (peer.Endpoint.empty()) continue;
    // Peers resolve one at a time; a failure skips only that peer's direct address.
    auto direct = co_await resolveAddrPort(peer.Endpoint);
    if (!direct) continue;
    // The address goes through its text form so the inner transport builds its own endpoint type.
    auto endpoint = s->inner->ParseEndpoint(direct->ToString());
    if (!endpoint) continue;
    s->table.SetDirect(s->table.Peer(*key), *direct, *endpoint);
  }
}

// Pings the peer at its direct address (never through the relay); nothing without one.
Task<void> SendPing(std::shared_ptr<State> s, PublicKey key) {
  PeerConn* peer = s->table.Find(key);
  if (peer == nullptr || !peer->directEp) co_return;
  PingNonce nonce;
  // No ping goes out when random bytes are unavailable; the nonce is noted in the table before the
  // send.
  if (!crypto::RandomFill(nonce)) co_return;
  s->table.NotePing(*peer, nonce);
  const auto bytes = BuildPing(s->table.Self(), nonce);
  co_await s->SendOwn(bytes, peer->directEp);
}

Task<std::vector<PublicKey>> ProbePass(std::shared_ptr<State> s) {
  std::vector<PublicKey> died;
  // Keys are copied first because the loop suspends while the table can change, and each peer is
  // looked up again after its ping.
  const std::vector<PublicKey> keys = s->table.Keys();
  for (const PublicKey& key : keys) {
    co_await SendPing(s, key);
    PeerConn* peer = s->table.Find(key);
    if (peer != nullptr && PeerTable::MarkIfDead(*peer, s->clock->Now())) died.push_back(key);
  }
  co_return died;
}

Task<void> RegisterLoop(std::shared_ptr<State> s, Stop stop) {
  if (!s->relay) co_return;
  const auto registration = BuildRegistration(s->table.Self());
  while (!stop.Fired()) {
    co_await s->SendOwn(registration, s->relay);
    // Sends once, then again every kRegistrationInterval; ends when Sleep returns false or stop
    // has fired.
    if (!co_await s->clock->Sleep(kRegistrationInterval, stop)) co_return;
  }
}

// One Binding exchange with one server.
Task<Result<AddrPort>> Query(std::shared_ptr<State> s, Stop stop, wg::EndpointPtr server) {
  StunTransactionId id;
  if (auto drawn = crypto::RandomFill(id); !drawn) co_return Fail(drawn.error());
  // The wake signal is a child of stop, so stopping the query also cuts its sleep short, while an
  // answer fires only the child.
  State::Waiter waiter{std::nullopt, stop.Child()};
  // A clashing id means another waiting query drew the same id; this one fails rather than replace
  // it.
  if (!s->waiters.try_emplace(id, &waiter).second) co_return Fail("consulta STUN repetida");
  // Every way out of the query takes it out of the table again.
  struct Unlist {
    State& s;
    StunTransactionId id;
    // Runs on every return, so no pointer to this frame stays in the map.
    ~Unlist() { s.waiters.erase(id); }
  } unlist{*s, id};

  const auto request = BuildBindingRequest(id);
  for (int attempt = 0; attempt < kStunAttempts; ++attempt) {
    packet::PacketBuffer buffer = s->Datagram(request);
    // A dry pool skips this attempt's send but still waits.
    if (buffer) {
      auto sent = co_await s->inner->Send(std::span(&buffer, 1), server);
      if (!sent) co_return Fail(sent.error());
    }
    // Sleeps up to kStunAttemptWait, woken early by an answer or by stop; four unanswered attempts
    // wait about 2 s in all.
    if (!waiter.answer) (void)co_await s->clock->Sleep(kStunAttemptWait, waiter.wake);
    if (waiter.answer) co_return *waiter.answer;
    // An answer that arrived together with stop is still returned, because the answer is checked
    // first.
    if (stop.Fired()) co_return Fail(stop.Err());
  }
  co_return Fail("sem resposta do servidor STUN");
}

Task<Result<AddrPort>> Discover(std::shared_ptr<State> s, Stop stop,
                                std::vector<std::string> servers) {
  std::optional<Error> last;
  // Servers are tried in order; the first mapped address wins, and each failure replaces the
  // remembered error.
  for (const std::string& server : servers) {
    auto address = co_await ResolveUdp4(server);
    if (!address) {
      last = address.error();
      continue;
    }
    auto endpoint = s->inner->ParseEndpoint(address->ToString());
    if (!endpoint) {
      last = endpoint.error();
      continue;
    }
    auto mapped = co_await Query(s, stop, *endpoint);
    if (mapped) co_return *mapped;
    last = mapped.error();
  }
  // An empty server list fails with this error under the STUN prefix.
  if (!last) last = Error("nenhum servidor STUN informado");
  co_return Fail(Error::Prefix("descoberta STUN falhou", *last));
}

}  // namespace

meshBind::meshBind(Executor executor, std::shared_ptr<wg::Transport> inner, BindOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(inner),
                                     options.clock != nullptr ? options.clock : &SteadyClock())) {}

meshBind::~meshBind() = default;

void meshBind::SetRelay(const PublicKey& self, wg::EndpointPtr relay) {
  state_->table.SetManaged(self);
  state_->relay = std::move(relay);
}

bool meshBind::managed() const { return state_->relay != nullptr; }

Result<wg::Transport::Opened> meshBind::Open(uint16_t port) {
  auto opened = state_->inner->Open(port);
  if (!opened) return opened;
  for (auto& receiver : opened->receivers) {
    // Each receiver of the inner transport is wrapped; the original moves into a shared_ptr so
    // every copy of the lambda calls the same one.
    receiver = [s = state_, inner = std::make_shared<wg::ReceiveFunc>(std::move(receiver))](
                   std::span<packet::PacketBuffer> packets, std::span<wg::EndpointPtr> endpoints) {
      return Receive(s, inner, packets, endpoints);
    };
  }
  return opened;
}

Result<void> meshBind::Close() { return state_->inner->Close(); }

Result<void> meshBind::SetMark(uint32_t mark) { return state_->inner->SetMark(mark); }

// Not a coroutine: a send to an ordinary endpoint costs one type test on top of the inner send.
Task<Result<void>> meshBind::Send(std::span<packet::PacketBuffer> packets,
                                  const wg::EndpointPtr& to) {
  // Only a peerEndpoint takes the mesh path; any other endpoint goes straight through.
  const auto* peer = dynamic_cast<const peerEndpoint*>(to.get());
  if (peer == nullptr) return state_->inner->Send(packets, to);
  return SendToPeer(state_, packets, peer->Pub());
}

Result<wg::EndpointPtr> meshBind::ParseEndpoint(std::string_view text) {
  if (!text.starts_with(kManagedPrefix)) return state_->inner->ParseEndpoint(text);
  auto key = rawKey(text.substr(kManagedPrefix.size()));
  if (!key) return Fail("endpoint gerenciado inválido: " + Quote(text));
  return wg::EndpointPtr(std::make_shared<peerEndpoint>(*key));
}

size_t meshBind::BatchSize() const { return state_->inner->BatchSize(); }

Task<void> meshBind::setPeers(std::vector<Peer> peers) {
  return SetPeers(state_, std::move(peers));
}

Task<std::vector<PublicKey>> meshBind::probePass() { return ProbePass(state_); }

Task<void> meshBind::registerLoop(Stop stop) { return RegisterLoop(state_, std::move(stop)); }

Task<Result<AddrPort>> meshBind::discover(Stop stop, std::vector<std::string> servers) {
  return Discover(state_, std::move(stop), std::move(servers));
}

std::optional<meshBind::PeerView> meshBind::PeerInfo(const PublicKey& key) const {
  const PeerConn* peer = state_->table.Find(key);
  if (peer == nullptr) return std::nullopt;
  // The last field is computed from the current time on each call.
  return PeerView{peer->direct, peer->alive, PeerTable::DirectAlive(*peer, state_->clock->Now())};
}

const packet::DropCounters<BindDrop>& meshBind::Drops() const { return state_->table.Drops(); }

}  // namespace wm::mesh
