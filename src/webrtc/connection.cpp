/*
 * Runs one peer connection that answers a remote offer: ICE with optional TURN relays, then DTLS,
 * then SCTP data channels. Signalling calls come from the owner in order: SetRemoteDescription,
 * CreateAnswer, SetLocalDescription, with AddIceCandidate after the offer. Setting the answer arms
 * the connect deadline and starts gathering after kGatherDelay. Every input (a datagram, a tick, a
 * remote candidate) feeds a core and then calls Flush, which pumps transmits and events among the
 * ICE agent, TURN clients, DTLS and SCTP until nothing moves. TimerLoop sleeps until the earliest
 * deadline or a wake, and Teardown ends everything once.
 */
#include "webrtc/connection.hpp"

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "net/ip_address.hpp"
#include "platform/interfaces.hpp"
#include "webrtc/core/candidate.hpp"
#include "webrtc/core/demux.hpp"
#include "webrtc/core/ice_url.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/runtime.hpp"

namespace wm::webrtc {

namespace {

using Clock = std::chrono::steady_clock;

// The answer's limit for messages from the browser; SCTP reassembles up to it.
constexpr uint64_t kLocalMaxMessageSize = 262144;
// Relayed candidates sit behind their own ids, apart from the sockets'.
constexpr ice::SocketId kFirstRelayId = 1000;
// One buffer per socket is reused for every datagram; 65536 bytes hold any UDP payload.
constexpr size_t kReceiveBufferSize = 65536;
// The caller sends the answer right after SetLocalDescription returns, from its own thread; a
// candidate trickled before it would reach a browser that cannot take candidates yet.
constexpr auto kGatherDelay = std::chrono::milliseconds(20);

// ICE credentials: 6 random bytes make an 8-character ufrag, 18 a 24-character password, all
// ice-chars (Base64 of a multiple of 3 bytes has no padding).
Result<std::string> RandomIceText(size_t bytes) {
  auto random = crypto::RandomBytes(bytes);
  if (!random) return Fail(random.error());
  return Base64Encode(*random);
}

uint64_t RandomU64() {
  uint64_t value = 0;
  auto filled = crypto::RandomFill({reinterpret_cast<uint8_t*>(&value), sizeof value});
  (void)filled;
  return value;
}

IceCandidateInit ToInit(const Candidate& candidate, const std::string& mid, size_t mlineIndex,
                        const std::string& ufrag) {
  IceCandidateInit init;
  init.candidate = FormatCandidate(candidate);
  init.sdpMid = mid;
  // The index of the offer's data section, narrowed to 16 bits.
  init.sdpMLineIndex = static_cast<uint16_t>(mlineIndex);
  init.usernameFragment = ufrag;
  return init;
}

}  // namespace

Connection::Connection(Configuration config)
    : config_(std::move(config)),
      owner_(Runtime::Get().GetExecutor()),
      tasks_(Runtime::Get().GetExecutor()),
      wake_(Runtime::Get().GetExecutor()) {}

Connection::~Connection() = default;

Result<std::shared_ptr<Connection>> Connection::New(Configuration config) {
  // The shared_ptr exists before the rest is filled in, so the timer task below can hold its own
  // copy.
  std::shared_ptr<Connection> c(new Connection(std::move(config)));
  auto certificate = GenerateCertificate();
  if (!certificate) return Fail(certificate.error());
  c->certificate_ = std::move(*certificate);
  auto ufrag = RandomIceText(6);
  auto pwd = RandomIceText(18);
  if (!ufrag || !pwd) return Fail("gerando credenciais ICE: sem fonte aleatória");
  c->localCredentials_ = {*ufrag, *pwd};
  ice::Config iceConfig;
  iceConfig.local = c->localCredentials_;
  // Under relay policy the agent keeps only relayed candidates, and StartGathering skips host
  // sockets and STUN too.
  iceConfig.relayOnly = c->config_.policy == IceTransportPolicy::kRelay;
  c->ice_ = std::make_unique<ice::Agent>(iceConfig, RandomU64());
  // The coroutine's shared_ptr parameter keeps the connection alive until tasks_ is cancelled in
  // Teardown.
  c->tasks_.Spawn(c->TimerLoop(c));
  return c;
}

bool Connection::Closed() const {
  const auto state = state_.load();
  return state == PeerConnectionState::kClosed || state == PeerConnectionState::kFailed;
}

// ---- Signalling ----

Result<void> Connection::SetRemoteDescription(const SessionDescription& offer) {
  owner_.AssertOwner("Connection::SetRemoteDescription");
  if (Closed()) return Fail("conexão encerrada");
  if (offer.type != "offer") {
    return Fail("descrição remota do tipo \"" + offer.type +
                "\" não suportada: esperava uma oferta");
  }
  // A connection takes exactly one offer; a second one is refused.
  if (offer_) return Fail("a oferta remota já foi aplicada");
  auto parsed = ParseOffer(offer.sdp);
  if (!parsed) return Fail(parsed.error());
  // DTLS is made here because both the local role and the peer's expected digest come from the
  // offer. It starts only once ICE selects a pair.
  auto dtls = DtlsTransport::New(certificate_, LocalDtlsRole(*parsed), parsed->fingerprint.digest);
  if (!dtls) return Fail(dtls.error());
  dtls_ = std::move(*dtls);
  const auto now = Clock::now();
  ice_->SetRemoteCredentials({parsed->iceUfrag, parsed->icePwd}, now);
  offer_ = std::move(*parsed);
  // Offer candidates that fail to parse or are refused are skipped without error; only
  // AddIceCandidate reports such failures.
  for (const auto& text : offer_->candidates) {
    if (auto candidate = ParseCandidate(text)) (void)ice_->AddRemoteCandidate(*candidate, now);
  }
  if (offer_->endOfCandidates) ice_->SetRemoteEndOfCandidates();
  Flush(now);
  return {};
}

Result<SessionDescription> Connection::CreateAnswer() {
  owner_.AssertOwner("Connection::CreateAnswer");
  if (Closed()) return Fail("conexão encerrada");
  if (!offer_) return Fail("sem oferta remota para responder");
  AnswerParams params;
  params.iceUfrag = localCredentials_.ufrag;
  params.icePwd = localCredentials_.pwd;
  const auto fingerprint = certificate_->Digest();
  params.fingerprintSha256.assign(fingerprint.begin(), fingerprint.end());
  // The local SCTP port is fixed at 5000, the same value StartSctp uses as localPort.
  params.sctpPort = 5000;
  params.maxMessageSize = kLocalMaxMessageSize;
  // Shifting right by 2 keeps the session id below 2^62.
  params.sessionId = RandomU64() >> 2;
  answer_ = SessionDescription{"answer", BuildAnswer(*offer_, params)};
  return *answer_;
}

Result<void> Connection::SetLocalDescription(const SessionDescription& answer) {
  owner_.AssertOwner("Connection::SetLocalDescription");
  if (Closed()) return Fail("conexão encerrada");
  if (answer.type != "answer") return Fail("a descrição local deve ser uma resposta");
  // Only the exact text from CreateAnswer is accepted, so the answer sent and the connection's own
  // parameters cannot differ.
  if (!answer_ || answer.sdp != answer_->sdp) {
    return Fail("a descrição local não é a resposta criada por esta conexão");
  }
  if (localDescription_) return Fail("a descrição local já foi definida");
  localDescription_ = answer;
  // OnTick fails the connection if this passes before DTLS connects; OnDtlsState clears it on
  // connect.
  connectDeadline_ = Clock::now() + config_.connectTimeout;
  SetState(PeerConnectionState::kConnecting);
  // The task ends early if tasks_ is cancelled during the delay, so a torn-down connection never
  // starts gathering.
  tasks_.Spawn([](std::shared_ptr<Connection> self) -> Task<void> {
    if (!co_await SleepFor(kGatherDelay, self->tasks_.Signal())) co_return;
    self->StartGathering();
  }(shared_from_this()));
  return {};
}

std::optional<SessionDescription> Connection::LocalDescription() const { return localDescription_; }

Result<void> Connection::AddIceCandidate(const IceCandidateInit& init) {
  owner_.AssertOwner("Connection::AddIceCandidate");
  if (Closed()) return Fail("conexão encerrada");
  if (!offer_) return Fail("candidato ICE antes da descrição remota");
  const auto now = Clock::now();
  // An empty candidate string is the remote side's end-of-candidates marker.
  if (init.candidate.empty()) {
    ice_->SetRemoteEndOfCandidates();
    Flush(now);
    return {};
  }
  auto candidate = ParseCandidate(init.candidate);
  if (!candidate) return Fail(candidate.error());
  // The agent refuses a candidate of another session by its ufrag, whichever field names it.
  if (candidate->ufrag.empty() && init.usernameFragment) candidate->ufrag = *init.usernameFragment;
  auto added = ice_->AddRemoteCandidate(*candidate, now);
  Flush(now);
  // Flush runs even when the agent refused the candidate; the refusal is still returned.
  return added;
}

// ---- Gathering ----

void Connection::StartGathering() {
  gathering_ = true;
  // Counted as a gather of its own until every server was named: a lookup may end at once.
  ++pendingGathers_;
  const auto now = Clock::now();
  // Host candidates come from one UDP socket per interface address, on an ephemeral port. An
  // address that fails to bind is skipped.
  if (config_.policy != IceTransportPolicy::kRelay) {
    if (auto addresses = platform::InterfaceAddresses()) {
      for (const auto& address : *addresses) {
        auto socket = BindSocket({address, 0});
        if (socket) ice_->AddHostCandidate(socket->id, socket->local);
      }
    }
  }
  for (const auto& server : config_.iceServers) {
    for (const auto& text : server.urls) {
      auto url = ParseIceUrl(text);
      // TURN over TCP or TLS and STUN over TLS are not spoken here.
      if (!url || url->Secure() || url->transport != "udp") continue;
      if (url->IsTurn()) {
        ++pendingGathers_;
        tasks_.Spawn(
            GatherTurn(shared_from_this(), url->HostPort(), server.username, server.credential));
      } else if (config_.policy != IceTransportPolicy::kRelay) {
        ++pendingGathers_;
        tasks_.Spawn(GatherStun(shared_from_this(), url->HostPort()));
      }
    }
  }
  // This drops the start's own count. With no servers at all, this Flush can finish gathering at
  // once.
  --pendingGathers_;
  Flush(now);
}

// Returns nullptr on a bind or address failure. Each bound socket gets its own ReceiveLoop.
std::shared_ptr<Connection::LocalSocket> Connection::BindSocket(const packet::AddrPort& local) {
  auto bound = UdpSocket::Bind(Runtime::Get().GetExecutor(), ToUdpEndpoint(local));
  if (!bound) return nullptr;
  auto endpoint = bound->LocalEndpoint();
  if (!endpoint) return nullptr;
  auto socket = std::make_shared<LocalSocket>(
      LocalSocket{nextSocketId_++, std::move(*bound), ToAddrPort(*endpoint)});
  sockets_.push_back(socket);
  tasks_.Spawn(ReceiveLoop(shared_from_this(), socket));
  return socket;
}

Task<void> Connection::GatherStun(std::shared_ptr<Connection> self, std::string hostPort) {
  auto server = co_await ResolveUdp4(hostPort);
  // The count drops whether or not the lookup succeeded, so an unreachable STUN server never holds
  // gathering open.
  --self->pendingGathers_;
  // Closed is checked after the await because the connection may have torn down during the lookup.
  if (server && !self->Closed()) self->ice_->AddStunServer(*server, Clock::now());
  self->Flush(Clock::now());
}

Task<void> Connection::GatherTurn(std::shared_ptr<Connection> self, std::string hostPort,
                                  std::string username, std::string password) {
  auto server = co_await ResolveUdp4(hostPort);
  std::shared_ptr<LocalSocket> socket;
  if (server && !self->Closed()) {
    socket = self->BindSocket({packet::IpAddr::V4(std::array<uint8_t, 4>{0, 0, 0, 0}), 0});
  }
  if (!socket) {
    // Without a server or a socket, this gather ends here. Otherwise the count drops in
    // OnTurnEvent when the allocation succeeds or fails.
    --self->pendingGathers_;
    self->Flush(Clock::now());
    co_return;
  }
  auto relay = std::make_unique<Relay>();
  // The relay id is kFirstRelayId plus the relay's index in relays_: the first relay is 1000 and
  // the second 1001. SendFrom reverses this mapping.
  relay->id = kFirstRelayId + static_cast<ice::SocketId>(self->relays_.size());
  relay->socket = socket;
  relay->client = std::make_unique<turn::Client>(
      turn::ServerConfig{*server, std::move(username), std::move(password)},
      [](std::span<uint8_t> out) { (void)crypto::RandomFill(out); });
  relay->client->Start(Clock::now());
  self->relays_.push_back(std::move(relay));
  self->Flush(Clock::now());
}

// ---- Datagrams ----

Task<void> Connection::ReceiveLoop(std::shared_ptr<Connection> self,
                                   std::shared_ptr<LocalSocket> socket) {
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  while (!self->Closed()) {
    auto got = co_await socket->socket.ReceiveFrom(buffer, self->tasks_.Signal());
    if (!got) {
      // A failed receive ends the loop only if the socket was closed or the tasks were cancelled;
      // any other error just retries.
      if (!socket->socket.IsOpen() || self->tasks_.Signal().Fired()) co_return;
      continue;
    }
    self->OnDatagram(*socket, ToAddrPort(got->from), {buffer.data(), got->size});
  }
}

void Connection::OnDatagram(LocalSocket& socket, const packet::AddrPort& from,
                            std::span<const uint8_t> data) {
  const auto now = Clock::now();
  for (auto& relay : relays_) {
    // A datagram from a relay's server on that relay's socket goes to its TURN client. Everything
    // else is peer traffic for the socket's own base.
    if (relay->socket.get() == &socket && relay->client->Server() == from) {
      relay->client->Input(data, now);
      Flush(now);
      return;
    }
  }
  OnPeerDatagram(socket.id, from, data, now);
  Flush(now);
}

void Connection::OnPeerDatagram(ice::SocketId base, const packet::AddrPort& from,
                                std::span<const uint8_t> data, TimePoint now) {
  switch (ClassifyPacket(data)) {
    case PacketKind::kStun:
      ice_->Input(base, from, data, now);
      break;
    case PacketKind::kDtls: {
      // Only the pair that ICE checked may speak DTLS: anyone else who learnt our port could
      // otherwise end the handshake with a forged alert.
      const auto selected = ice_->Selected();
      if (!dtls_ || !selected || selected->first != base || selected->second != from) break;
      // Only DTLS from the selected pair is counted as received.
      ice_->NoteReceived(base, from, data.size(), now);
      dtls_->Input(data, now);
      break;
    }
    case PacketKind::kChannelData:
    case PacketKind::kUnknown:
      break;
  }
}

void Connection::SendFrom(ice::SocketId base, const packet::AddrPort& to,
                          std::span<const uint8_t> data, TimePoint now) {
  // Ids from kFirstRelayId up name relays: base 1001 sends through relays_[1]'s allocation. A
  // relay id past the end is dropped.
  if (base >= kFirstRelayId) {
    const size_t index = base - kFirstRelayId;
    if (index < relays_.size()) relays_[index]->client->SendTo(to, data, now);
    return;
  }
  for (const auto& socket : sockets_) {
    if (socket->id == base) {
      // A full send buffer drops the datagram: ICE and SCTP retransmit.
      (void)socket->socket.TrySendTo(data, ToUdpEndpoint(to));
      return;
    }
  }
}

bool Connection::SendToServer(Relay& relay) {
  bool sent = false;
  // Drains every pending datagram from the client; the result tells Flush whether anything moved.
  while (auto datagram = relay.client->PollTransmit()) {
    sent = true;
    (void)relay.socket->socket.TrySendTo(*datagram, ToUdpEndpoint(relay.client->Server()));
  }
  return sent;
}

void Connection::SendToPeer(std::span<const uint8_t> data, TimePoint now) {
  auto selected = ice_->Selected();
  // With no selected pair yet, the data is dropped here.
  if (!selected) return;
  ice_->NoteSent(data.size());
  SendFrom(selected->first, selected->second, data, now);
}

// ---- The cores' work ----

void Connection::Flush(TimePoint now) {
  // SCTP may hand a packet to DTLS from inside a call that Flush made: the outer Flush goes round
  // once more instead of entering the cores again.
  if (flushing_) {
    flushAgain_ = true;
    return;
  }
  flushing_ = true;
  // The loop repeats while any step moved data, because one core's output is another's input. For
  // example, an ICE pair event starts DTLS, and the next round sends its first flight.
  for (bool progress = true; progress;) {
    // A nested Flush's request counts as progress, so this round runs again.
    progress = flushAgain_;
    flushAgain_ = false;
    // Every base is known once the last STUN server was named and the last TURN allocation ended.
    if (gathering_ && pendingGathers_ == 0 && !gatheringFinished_ && !Closed()) {
      // gatheringFinished_ makes FinishGathering a one-time call.
      gatheringFinished_ = true;
      ice_->FinishGathering();
    }
    while (auto transmit = ice_->PollTransmit()) {
      progress = true;
      SendFrom(transmit->socket, transmit->to, transmit->bytes, now);
    }
    while (auto event = ice_->PollEvent()) {
      progress = true;
      OnIceEvent(*event, now);
    }
    for (auto& relay : relays_) {
      if (SendToServer(*relay)) progress = true;
      while (auto event = relay->client->PollEvent()) {
        progress = true;
        OnTurnEvent(*relay, std::move(*event), now);
      }
    }
    if (dtls_) {
      while (auto datagram = dtls_->PollTransmit()) {
        progress = true;
        SendToPeer(*datagram, now);
      }
      // SCTP starts as DTLS connects, so packets that came with its last flight find it.
      OnDtlsState();
      while (auto packet = dtls_->PollReceived()) {
        progress = true;
        if (sctp_ && !Closed()) sctp_->Input(*packet);
      }
    }
    // The loop stops as soon as a step has torn the connection down.
    if (Closed()) break;
  }
  flushing_ = false;
  // The end-of-candidates callback runs only after the pumping is over and flushing_ is cleared.
  MaybeEndOfCandidates();
  // Wakes TimerLoop so it recomputes its wait, since the cores' deadlines may have moved.
  wake_.Notify();
}

void Connection::OnIceEvent(const ice::Event& event, TimePoint now) {
  if (const auto* local = std::get_if<ice::LocalCandidateEvent>(&event)) {
    EmitCandidate(local->candidate);
  } else if (std::holds_alternative<ice::GatheringCompleteEvent>(event)) {
    // Remembered for MaybeEndOfCandidates, which also waits for every pending gather to end.
    iceGatheringComplete_ = true;
  } else if (const auto* changed = std::get_if<ice::StateChangedEvent>(&event)) {
    switch (changed->state) {
      case ice::AgentState::kFailed:
        // ICE failure is final. A disconnect only moves Connected to Disconnected, a reconnect
        // moves it back, and earlier states are left alone.
        Teardown(PeerConnectionState::kFailed, true);
        break;
      case ice::AgentState::kDisconnected:
        if (state_.load() == PeerConnectionState::kConnected) {
          SetState(PeerConnectionState::kDisconnected);
        }
        break;
      case ice::AgentState::kConnected:
        if (state_.load() == PeerConnectionState::kDisconnected) {
          SetState(PeerConnectionState::kConnected);
        }
        break;
      default:
        break;
    }
  } else if (std::holds_alternative<ice::SelectedPairChangedEvent>(event)) {
    // DTLS starts on the first selected pair only; later pair changes leave a running handshake
    // alone.
    if (dtls_ && dtls_->State() == DtlsState::kNew) dtls_->Start(now);
  }
}

void Connection::OnTurnEvent(Relay& relay, turn::Event event, TimePoint now) {
  if (auto* allocated = std::get_if<turn::Allocated>(&event)) {
    // Success and failure both end this relay's gather; only success adds a relay candidate.
    --pendingGathers_;
    if (!Closed()) ice_->AddRelayCandidate(relay.id, allocated->relayed, allocated->mapped);
  } else if (std::holds_alternative<turn::Failed>(event)) {
    --pendingGathers_;
  } else if (auto* data = std::get_if<turn::Data>(&event)) {
    // Peer data that arrives through the relay goes through the same STUN and DTLS routing under
    // the relay's id.
    OnPeerDatagram(relay.id, data->peer, data->bytes, now);
  }
}

void Connection::OnDtlsState() {
  switch (dtls_->State()) {
    case DtlsState::kConnected:
      // Runs at most once, since StartSctp either sets sctp_ or tears down.
      if (!sctp_ && !Closed()) {
        connectDeadline_.reset();
        StartSctp();
        // StartSctp may have torn down, so Closed is checked again before reporting Connected.
        if (!Closed()) SetState(PeerConnectionState::kConnected);
      }
      break;
    case DtlsState::kFailed:
      Teardown(PeerConnectionState::kFailed, true);
      break;
    case DtlsState::kClosed:
      Teardown(PeerConnectionState::kClosed, true);
      break;
    default:
      break;
  }
}

void Connection::StartSctp() {
  if (Closed()) return;
  SctpTransport::Options options;
  options.localPort = 5000;
  // The remote port and message size come from the offer, and the local ones match the answer.
  options.remotePort = offer_->sctpPort;
  options.remoteMaxMessageSize = offer_->maxMessageSize;
  options.localMaxMessageSize = kLocalMaxMessageSize;
  // The callbacks hold a weak pointer, so SCTP does not keep the connection alive; each one does
  // nothing once the connection is gone.
  std::weak_ptr<Connection> weak = weak_from_this();
  SctpTransport::Callbacks callbacks;
  callbacks.sendPacket = [weak](std::vector<uint8_t> packet) {
    auto self = weak.lock();
    if (!self || !self->dtls_) return;
    (void)self->dtls_->Send(packet);
    // While tearing down, Teardown itself sends what DTLS holds.
    if (!self->tearingDown_) self->Flush(Clock::now());
  };
  callbacks.onClosed = [weak](const Error&) {
    if (auto self = weak.lock()) self->Teardown(PeerConnectionState::kClosed, true);
  };
  callbacks.onChannelOpened = [weak](const ChannelInfo& info) {
    if (auto self = weak.lock()) self->OnChannelOpened(info);
  };
  callbacks.onMessage = [weak](uint16_t id, bool binary, std::vector<uint8_t> data) {
    if (auto self = weak.lock()) self->OnChannelMessage(id, binary, std::move(data));
  };
  callbacks.onChannelClosed = [weak](uint16_t id) {
    if (auto self = weak.lock()) self->OnChannelClosed(id);
  };
  callbacks.onBufferedAmount = [weak](uint16_t id, uint64_t amount) {
    if (auto self = weak.lock()) self->OnBufferedAmount(id, amount);
  };
  auto sctp = SctpTransport::New(Runtime::Get().GetExecutor(), options, std::move(callbacks));
  if (!sctp) {
    Teardown(PeerConnectionState::kFailed, true);
    return;
  }
  sctp_ = std::move(*sctp);
  sctp_->Start();
}

// ---- Timers ----

std::optional<Connection::TimePoint> Connection::NextDeadline() const {
  // Returns the earliest of the connect deadline and every core's deadline, or nullopt when none
  // is set.
  std::optional<TimePoint> next = connectDeadline_;
  auto consider = [&next](std::optional<TimePoint> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  consider(ice_->NextDeadline());
  for (const auto& relay : relays_) consider(relay->client->NextDeadline());
  if (dtls_) consider(dtls_->NextDeadline());
  return next;
}

void Connection::OnTick(TimePoint now) {
  // Reaching the connect deadline in any state but Connected fails the connection.
  if (connectDeadline_ && now >= *connectDeadline_) {
    connectDeadline_.reset();
    if (state_.load() != PeerConnectionState::kConnected) {
      Teardown(PeerConnectionState::kFailed, true);
      return;
    }
  }
  ice_->Tick(now);
  for (auto& relay : relays_) relay->client->Tick(now);
  if (dtls_) dtls_->Tick(now);
  Flush(now);
}

Task<void> Connection::TimerLoop(std::shared_ptr<Connection> self) {
  while (!self->tasks_.Signal().Fired()) {
    // The deadline is recomputed after waking because Flush may have moved it. OnTick runs only
    // once a deadline has passed, so a wake alone just loops.
    co_await self->wake_.Wait(self->NextDeadline());
    if (self->tasks_.Signal().Fired()) break;
    const auto now = Clock::now();
    if (auto deadline = self->NextDeadline(); deadline && *deadline <= now) self->OnTick(now);
  }
}

// ---- Channels ----

void Connection::OnChannelOpened(const ChannelInfo& info) {
  // SCTP knows the largest message it can send: the browser's limit, or its own buffer's.
  auto channel = std::make_shared<ChannelShared>(weak_from_this(), info.id, info.label,
                                                 info.protocol, sctp_->MaxSendSize());
  // The channel is registered before the callback, so its messages and close find it.
  channels_[info.id] = channel;
  // Nobody takes channels: refuse them.
  if (!onDataChannel_(channel)) CloseChannel(info.id);
}

void Connection::OnChannelMessage(uint16_t id, bool binary, std::vector<uint8_t> data) {
  if (auto it = channels_.find(id); it != channels_.end()) {
    // Messages for ids not in channels_, such as refused or closed channels, are dropped.
    it->second->Deliver(Message{binary, std::move(data)});
  }
}

void Connection::OnChannelClosed(uint16_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  auto channel = it->second;
  // The channel is erased before MarkClosed, so anything it calls back into sees it gone.
  channels_.erase(it);
  channel->MarkClosed(true);
}

void Connection::OnBufferedAmount(uint16_t id, uint64_t amount) {
  if (auto it = channels_.find(id); it != channels_.end()) it->second->SctpDrained(amount);
}

void Connection::SendOnChannel(uint16_t id, bool binary, std::vector<uint8_t> data) {
  auto it = channels_.find(id);
  if (it == channels_.end() || !sctp_) return;
  (void)sctp_->Send(id, binary, data);
  // The channel is told both the bytes it handed over and SCTP's buffered amount for that id
  // afterwards.
  it->second->SendTaken(data.size(), sctp_->BufferedAmount(id));
}

void Connection::CloseChannel(uint16_t id) {
  // Without SCTP there is nothing to negotiate, so the channel closes locally at once.
  if (sctp_) {
    sctp_->CloseChannel(id);
  } else {
    OnChannelClosed(id);
  }
}

// ---- Ends ----

void Connection::SetState(PeerConnectionState state) {
  // exchange makes a repeated state silent: the callback fires only on a real change.
  if (state_.exchange(state) != state) onStateChange_(state);
}

void Connection::Teardown(PeerConnectionState final, bool notify) {
  // tearingDown_ blocks re-entry from callbacks that run during the closing sends below.
  if (Closed() || tearingDown_) return;
  tearingDown_ = true;
  const auto now = Clock::now();
  // Tell the far side what we can first: the SCTP abort and DTLS close_notify, through the TURN
  // allocation when that is the path, then the allocations' release.
  if (sctp_) sctp_->Close();
  if (dtls_) {
    dtls_->Close();
    while (auto datagram = dtls_->PollTransmit()) SendToPeer(*datagram, now);
  }
  for (auto& relay : relays_) {
    relay->client->Close(now);
    SendToServer(*relay);
  }
  ice_->Close();
  // With notify false, the state is stored without the callback, and the channels are marked
  // closed quietly too.
  if (notify) {
    SetState(final);
  } else {
    state_ = final;
  }
  // The channels are moved out first, so a channel callback that calls back into the connection
  // finds none.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, channel] : channels) channel->MarkClosed(notify);
  // Cancelling stops the receive, timer and gathering tasks; the notify wakes TimerLoop so it sees
  // the signal.
  tasks_.Cancel();
  wake_.Notify();
  for (auto& socket : sockets_) socket->socket.Close();
  // Nothing more will be reported: let go of what the callbacks hold.
  onCandidate_.Clear();
  onStateChange_.Clear();
  onDataChannel_.Clear();
}

void Connection::Close() {
  owner_.AssertOwner("Connection::Close");
  // A local close, as in browsers, reports no state change of its own.
  Teardown(PeerConnectionState::kClosed, false);
}

Stats Connection::GetStats() const {
  owner_.AssertOwner("Connection::GetStats");
  return ice_->GetStats();
}

// ---- Callbacks ----

void Connection::EmitCandidate(const Candidate& candidate) {
  // Candidates go out under the offer's data section, with its mid and index and the local ufrag.
  if (!offer_ || Closed()) return;
  const auto& section = offer_->sections[offer_->dataSection];
  onCandidate_(ToInit(candidate, section.mid, offer_->dataSection, localCredentials_.ufrag));
}

void Connection::MaybeEndOfCandidates() {
  // The null end-of-candidates fires once, and only after gathering started, every gather ended,
  // and ICE reported gathering complete.
  if (!gathering_ || endOfCandidatesSent_ || pendingGathers_ > 0 || Closed()) return;
  if (!iceGatheringComplete_) return;
  endOfCandidatesSent_ = true;
  onCandidate_(std::nullopt);
}

void Connection::SetOnIceCandidate(std::function<void(std::optional<IceCandidateInit>)> callback) {
  onCandidate_.Set(std::move(callback));
}

void Connection::SetOnStateChange(std::function<void(PeerConnectionState)> callback) {
  onStateChange_.Set(std::move(callback));
}

void Connection::SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  onDataChannel_.Set(std::move(callback));
}

}  // namespace wm::webrtc
