/*
 * Wraps the process-wide usrsctp stack as one SCTP association per transport, carrying WebRTC data
 * channels over packets that the owner moves through DTLS. Open registers an id, creates and binds
 * the socket; Start connects and replays packets that came early; Input feeds peer packets to
 * usrsctp, and usrsctp's outgoing packets reach callbacks_.sendPacket either from a thread-local
 * outbox filled during our own calls or posted through the registry from usrsctp's threads.
 * Received data, notifications and send space are posted the same way to the owner, where DCEP
 * opens channels, PPIDs classify messages, and a channel is removed once both stream directions
 * are reset. Everything after New runs on the owner executor.
 */
#include "webrtc/sctp_transport.hpp"

// Without it, usrsctp.h spells the fixed-width integers as macros on mingw.
#define SCTP_STDINT_INCLUDE <stdint.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

namespace wm::webrtc {

// Count and any value outside the enum map to "?".
std::string_view DropReasonName(SctpDrop reason) {
  switch (reason) {
    case SctpDrop::kUnknownPpid:
      return "ppid_desconhecido";
    case SctpDrop::kNoChannel:
      return "sem_canal";
    case SctpDrop::kBadControl:
      return "controle_invalido";
    case SctpDrop::kTooLarge:
      return "grande_demais";
    case SctpDrop::kEarlyInput:
      return "antes_do_inicio";
    case SctpDrop::kSendFailed:
      return "envio_recusado";
    case SctpDrop::Count:
      break;
  }
  return "?";
}

namespace {

// Used for both stream counts in SCTP_INITMSG and as the bound on channel ids in OpenChannel.
constexpr uint16_t kMaxStreams = 1024;
constexpr uint32_t kPathMtu = 1200;  // leaves room for DTLS, UDP and IP on any path
// Bounds for the socket send buffer Open derives from the peer's message size limit.
constexpr int kMinSendBuffer = 1 << 20;
constexpr int kMaxSendBuffer = 16 << 20;
// Packets that arrive before Start are kept up to this count; later ones are counted as
// kEarlyInput and dropped.
constexpr size_t kMaxEarlyPackets = 32;

// usrsctp is one stack per process: started once and never finished, since its threads may still
// run timers of aborted associations. Transports are known to its callbacks only by a number that
// is never reused; the callbacks find the transport's trampoline here, under the lock, and post
// while holding it, so once an id is gone from the table nothing more is posted for it.
struct Registry {
  std::mutex mu;
  bool started = false;
  // Starts at 1 so that an id of 0 means "not registered", which Teardown and the destructor test.
  uintptr_t nextId = 1;
  std::unordered_map<uintptr_t, Trampoline<SctpTransport>> live;
};

Registry& Reg() {
  static auto* registry = new Registry;  // never destroyed: usrsctp's threads outlive main
  return *registry;
}

// context is a transport id cast to a pointer; an id no longer in the table gets nothing posted.
template <class F>
void PostTo(void* context, F fn) {
  auto& reg = Reg();
  std::lock_guard lock(reg.mu);
  auto it = reg.live.find(reinterpret_cast<uintptr_t>(context));
  if (it != reg.live.end()) it->second.Post(std::move(fn));
}

// Packets emitted while the owner thread is inside one of our usrsctp calls are collected here
// and sent when that call returns.
thread_local std::vector<std::vector<uint8_t>>* tlsOutbox = nullptr;
// The outbox belongs only to the transport with this id; packets another association emits during
// the same call take the PostTo path.
thread_local uintptr_t tlsOutboxId = 0;

}  // namespace

// The C callbacks, friends of the transport so that their posted work may call its handlers.
struct SctpCallbacks {
  // Copies the packet because it is either kept in the outbox or delivered later by a posted task;
  // always reports success to usrsctp.
  static int ConnOutput(void* addr, void* buffer, size_t length, uint8_t /*tos*/,
                        uint8_t /*setDf*/) noexcept {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> packet(bytes, bytes + length);
    // Inside CallUsrsctp for this same transport the packet waits in the outbox and is handed out
    // once the usrsctp call returns.
    if (tlsOutbox != nullptr && tlsOutboxId == reinterpret_cast<uintptr_t>(addr)) {
      tlsOutbox->push_back(std::move(packet));
      return 0;
    }
    PostTo(addr, [packet = std::move(packet)](SctpTransport& t) mutable {
      t.DeliverPacket(std::move(packet));
    });
    return 0;
  }

  static int Receive(struct socket* /*sock*/, union sctp_sockstore /*addr*/, void* data,
                     size_t length, struct sctp_rcvinfo info, int flags, void* ulpInfo) noexcept {
    // A null buffer is treated as the socket having closed, which ends the transport.
    if (data == nullptr) {
      PostTo(ulpInfo, [](SctpTransport& t) { t.OnSocketClosed(); });
      return 1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> copy(bytes, bytes + length);
    std::free(data);  // usrsctp hands the buffer over
    const ChannelId sid = info.rcv_sid;
    // The PPID arrives in network byte order and is converted before it is classified.
    const uint32_t ppid = ntohl(info.rcv_ppid);
    PostTo(ulpInfo, [copy = std::move(copy), sid, ppid, flags](SctpTransport& t) mutable {
      t.OnData(std::move(copy), sid, ppid, flags);
    });
    return 1;
  }

  // Only a trigger: the owner drains its queues, whatever amount usrsctp reports as free.
  static int SendSpace(struct socket* /*sock*/, uint32_t /*free*/, void* ulpInfo) noexcept {
    PostTo(ulpInfo, [](SctpTransport& t) { t.OnSendSpace(); });
    return 0;
  }
};

namespace {

// Runs the global setup once per process under the registry lock; ConnOutput becomes the output
// function for every transport's packets.
void StartUsrsctp() {
  auto& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (reg.started) return;
  reg.started = true;
  usrsctp_init(0, &SctpCallbacks::ConnOutput, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // Neither is of use inside DTLS, and peers do not ask for them.
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(8192);
}

// The transport id stands in as the AF_CONN address, so ConnOutput gets it back as addr; the port
// goes in network order.
sockaddr_conn ConnAddress(uintptr_t id, uint16_t port) {
  sockaddr_conn addr{};
  addr.sconn_family = AF_CONN;
  addr.sconn_port = htons(port);
  addr.sconn_addr = reinterpret_cast<void*>(id);
  return addr;
}

// The option length is sizeof(T), so value must have the exact type the option expects; true on
// success.
template <class T>
bool SetOption(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, static_cast<socklen_t>(sizeof(value))) == 0;
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

// Installs a fresh outbox for this transport for the length of call, restores the previous one so
// nested calls work, then hands out the collected packets in emission order after usrsctp has
// returned.
template <class F>
auto SctpTransport::CallUsrsctp(F call) {
  std::vector<std::vector<uint8_t>> outbox;
  auto* previousBox = tlsOutbox;
  const uintptr_t previousId = tlsOutboxId;
  tlsOutbox = &outbox;
  tlsOutboxId = id_;
  auto result = call();
  tlsOutbox = previousBox;
  tlsOutboxId = previousId;
  // Delivered after restoring the outer outbox, so a sendPacket that calls back into usrsctp does
  // not fill this finished outbox.
  for (auto& packet : outbox) DeliverPacket(std::move(packet));
  return result;
}

SctpTransport::SctpTransport(Executor owner, Options options, Callbacks callbacks)
    : executor_(owner), owner_(owner), options_(options), callbacks_(std::move(callbacks)) {}

// Both ports must be nonzero; when Open fails it has already torn down, and the transport dies
// here.
Result<std::unique_ptr<SctpTransport>> SctpTransport::New(Executor owner, Options options,
                                                          Callbacks callbacks) {
  if (options.localPort == 0 || options.remotePort == 0) return Fail("porta SCTP inválida");
  std::unique_ptr<SctpTransport> transport(
      new SctpTransport(std::move(owner), options, std::move(callbacks)));
  if (auto opened = transport->Open(); !opened) return Fail(opened.error());
  return transport;
}

// The id is registered before any usrsctp call, so callbacks made from here on can reach this
// transport.
Result<void> SctpTransport::Open() {
  StartUsrsctp();
  {
    auto& reg = Reg();
    std::lock_guard lock(reg.mu);
    id_ = reg.nextId++;
    reg.live.emplace(id_, Trampoline<SctpTransport>(executor_, life_.Watch(this)));
  }
  void* context = reinterpret_cast<void*>(id_);
  usrsctp_register_address(context);

  // Twice the peer's limit, clamped to 1..16 MiB: a 256 KiB limit gives 512 KiB, raised to 1 MiB,
  // and maxSendSize_ becomes 256 KiB. A limit of 0 gives 1 MiB for both, so 0 means no peer limit.
  const uint64_t wanted = options_.remoteMaxMessageSize * 2;
  const int sendBuffer =
      static_cast<int>(std::clamp<uint64_t>(wanted, kMinSendBuffer, kMaxSendBuffer));
  maxSendSize_ = static_cast<uint64_t>(sendBuffer);
  if (options_.remoteMaxMessageSize != 0) {
    maxSendSize_ = std::min(maxSendSize_, options_.remoteMaxMessageSize);
  }

  // SendSpace is called once sendBuffer / 2 bytes are free; context comes back as ulpInfo to
  // Receive and SendSpace.
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpCallbacks::Receive,
                         &SctpCallbacks::SendSpace, static_cast<uint32_t>(sendBuffer / 2), context);
  if (sock_ == nullptr) {
    // errno is saved before Teardown, whose usrsctp calls may change it.
    const int err = errno;
    Teardown();
    return Fail("falha ao criar o socket SCTP: " + ErrnoText(err));
  }
  if (!SetOption(sock_, SOL_SOCKET, SO_SNDBUF, sendBuffer)) {
    Teardown();
    return Fail("falha ao configurar o socket SCTP: SO_SNDBUF");
  }
  if (auto configured = Configure(); !configured) {
    Teardown();
    return configured;
  }
  auto local = ConnAddress(id_, options_.localPort);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    const int err = errno;
    Teardown();
    return Fail("falha ao associar o socket SCTP: " + ErrnoText(err));
  }
  return {};
}

// Applies the socket options needed for data channels; fails naming the first option that usrsctp
// refuses.
Result<void> SctpTransport::Configure() {
  if (usrsctp_set_non_blocking(sock_, 1) != 0) return Fail("falha ao configurar o socket SCTP");
  // Close() aborts: the peer connection is going away, nothing is left to flush politely.
  const linger abortive{1, 0};
  // Whole messages up to our limit must fit in the receive buffer with room to spare.
  const int receiveBuffer =
      static_cast<int>(std::clamp<uint64_t>(options_.localMaxMessageSize * 4, 1 << 20, 16 << 20));
  const int on = 1;
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  // Lets both sides reset streams, which is how data channels close.
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kMaxStreams;
  init.sinit_max_instreams = kMaxStreams;
  // Large messages come in pieces that we put together again.
  const uint32_t partialDeliveryPoint = 64 * 1024;
  sctp_paddrparams path{};
  path.spp_assoc_id = SCTP_FUTURE_ASSOC;
  path.spp_pathmtu = kPathMtu;
  // Path MTU discovery is off; the fixed 1200 applies.
  path.spp_flags = SPP_PMTUD_DISABLE;

  struct Step {
    const char* name;
    bool ok;
  };
  // Each SetOption runs while the array is built, so every option is tried before the first
  // failure is reported.
  const Step steps[] = {
      {"SO_LINGER", SetOption(sock_, SOL_SOCKET, SO_LINGER, abortive)},
      {"SO_RCVBUF", SetOption(sock_, SOL_SOCKET, SO_RCVBUF, receiveBuffer)},
      {"SCTP_ENABLE_STREAM_RESET", SetOption(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)},
      {"SCTP_NODELAY", SetOption(sock_, IPPROTO_SCTP, SCTP_NODELAY, on)},
      {"SCTP_RECVRCVINFO", SetOption(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on)},
      {"SCTP_INITMSG", SetOption(sock_, IPPROTO_SCTP, SCTP_INITMSG, init)},
      {"SCTP_PARTIAL_DELIVERY_POINT",
       SetOption(sock_, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, partialDeliveryPoint)},
      {"SCTP_PEER_ADDR_PARAMS", SetOption(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path)},
  };
  for (const auto& step : steps) {
    if (!step.ok) return Fail(std::string("falha ao configurar o socket SCTP: ") + step.name);
  }
  // Subscribed events arrive through Receive with MSG_NOTIFICATION set and are handled by
  // OnNotification.
  for (uint16_t type :
       {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_SEND_FAILED_EVENT,
        SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    if (!SetOption(sock_, IPPROTO_SCTP, SCTP_EVENT, event)) {
      return Fail("falha ao configurar o socket SCTP: SCTP_EVENT");
    }
  }
  return {};
}

SctpTransport::~SctpTransport() {
  // A transport that New() gave up on may die on the thread that made it.
  if (id_ != 0) owner_.AssertOwner("SctpTransport::~SctpTransport");
  Teardown();
}

void SctpTransport::Close() {
  owner_.AssertOwner("SctpTransport::Close");
  Teardown();
}

// Safe to run more than once: after the first full run closed_ is set and id_ is 0. closed_ is set
// first so callbacks reached during usrsctp_close see the transport closed.
void SctpTransport::Teardown() {
  if (closed_ && id_ == 0) return;
  closed_ = true;
  connected_ = false;
  if (sock_ != nullptr) {
    // The ABORT this emits still goes out, before Close returns.
    struct socket* sock = std::exchange(sock_, nullptr);
    // Lets DeliverPacket pass packets on even though closed_ is already set.
    flushingClose_ = true;
    CallUsrsctp([&] {
      usrsctp_close(sock);
      return 0;
    });
    flushingClose_ = false;
  }
  // After erase, PostTo drops anything usrsctp's threads emit for this id.
  if (id_ != 0) {
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    auto& reg = Reg();
    std::lock_guard lock(reg.mu);
    reg.live.erase(id_);
    id_ = 0;
  }
  // The callbacks stay (gated by closed_): Close() may run inside one of them.
  channels_.clear();
  partial_.clear();
  pendingResets_.clear();
  earlyInput_.clear();
}

// onClosed is moved to a local first, so it fires at most once and stays valid even if it destroys
// the transport; nothing of the transport is touched after it runs.
void SctpTransport::Terminate(const Error& error) {
  if (closed_) return;
  auto onClosed = std::move(callbacks_.onClosed);
  Close();
  if (onClosed) onClosed(error);
}

void SctpTransport::DeliverPacket(std::vector<uint8_t> packet) {
  if ((!closed_ || flushingClose_) && callbacks_.sendPacket) {
    callbacks_.sendPacket(std::move(packet));
  }
}

// Only the first call connects. A nonblocking connect reports EINPROGRESS, which counts as
// success; completion arrives later as SCTP_COMM_UP.
void SctpTransport::Start() {
  owner_.AssertOwner("SctpTransport::Start");
  if (closed_ || started_) return;
  started_ = true;
  auto remote = ConnAddress(id_, options_.remotePort);
  const int err = CallUsrsctp([&] {
    const int rc = usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    return rc == 0 ? 0 : errno;
  });
  // Packets handed out during connect may have closed the transport.
  if (closed_) return;
  if (err != 0 && err != EINPROGRESS) {
    Terminate(Error("falha ao conectar SCTP: " + ErrnoText(err)));
    return;
  }
  auto early = std::move(earlyInput_);
  // A moved-from deque has no guaranteed contents, so it is emptied explicitly.
  earlyInput_.clear();
  for (const auto& packet : early) {
    // A replayed packet may end the association; the rest are then discarded.
    if (closed_) return;
    Input(packet);
  }
}

// Empty packets are ignored; before Start packets are buffered, not passed to usrsctp.
void SctpTransport::Input(std::span<const uint8_t> packet) {
  owner_.AssertOwner("SctpTransport::Input");
  if (closed_ || packet.empty()) return;
  if (!started_) {
    if (earlyInput_.size() < kMaxEarlyPackets) {
      earlyInput_.emplace_back(packet.begin(), packet.end());
    } else {
      drops_.Count(SctpDrop::kEarlyInput);
    }
    return;
  }
  CallUsrsctp([&] {
    usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
    return 0;
  });
}

// Returns 0 or the errno of usrsctp_sendv. Control messages always go ordered and fully reliable;
// other messages use the channel's retransmission or lifetime limit, with reliabilityParameter as
// the count or milliseconds as dcep defines.
int SctpTransport::SendNow(ChannelId sid, const Channel& channel, uint32_t ppid,
                           std::span<const uint8_t> bytes) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  const bool control = ppid == dcep::kPpidControl;
  // The opener sends ordered until the ACK tells that the other side knows the channel.
  if (!control && channel.acked && !channel.info.ordered) {
    spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
  }
  if (!control && dcep::IsRexmitLimited(channel.type)) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = channel.reliabilityParameter;
  } else if (!control && dcep::IsTimeLimited(channel.type)) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = channel.reliabilityParameter;
  }
  const ssize_t sent = usrsctp_sendv(sock_, bytes.data(), bytes.size(), nullptr, 0, &spa,
                                     static_cast<socklen_t>(sizeof(spa)), SCTP_SENDV_SPA, 0);
  return sent < 0 ? errno : 0;
}

// Sends at once only when nothing waits, so messages of a channel keep their order. userSize is
// what the buffered amount counts: 0 for control messages and for the filler byte of an empty
// message.
Result<void> SctpTransport::Enqueue(ChannelId sid, Channel& channel, uint32_t ppid,
                                    std::span<const uint8_t> bytes, uint64_t userSize) {
  if (channel.queue.empty()) {
    const int err = CallUsrsctp([&] { return SendNow(sid, channel, ppid, bytes); });
    // Handing out the packets may have closed us (a sendPacket that gives up).
    if (closed_) return Fail("transporte SCTP fechado");
    if (err == 0) return {};
    // Errors other than a full buffer fail the send and queue nothing.
    if (err != EWOULDBLOCK && err != EAGAIN) {
      return Fail("falha ao enviar no canal de dados: " + ErrnoText(err));
    }
  }
  // Copied only when it has to wait: usrsctp takes its own copy of what it sends now.
  channel.buffered += userSize;
  channel.queue.push_back(
      Outgoing{ppid, std::vector<uint8_t>(bytes.begin(), bytes.end()), userSize});
  return {};
}

Result<void> SctpTransport::Send(ChannelId id, bool binary, std::span<const uint8_t> data) {
  owner_.AssertOwner("SctpTransport::Send");
  if (closed_) return Fail("transporte SCTP fechado");
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing) {
    return Fail("canal de dados fechado ou desconhecido");
  }
  // Checked against the user's size, so an empty message always passes.
  if (data.size() > maxSendSize_) {
    return Fail("mensagem maior que o limite do canal (" + std::to_string(maxSendSize_) +
                " bytes)");
  }
  // An empty message still needs a byte on the wire; its PPID says to ignore it.
  static constexpr uint8_t kEmptyFiller[1] = {0};
  const auto bytes = data.empty() ? std::span<const uint8_t>(kEmptyFiller) : data;
  // The PPID records whether the message is binary and whether it is empty.
  return Enqueue(id, it->second, dcep::UserPpid(binary, data.empty()), bytes, data.size());
}

// An unknown channel reports 0.
uint64_t SctpTransport::BufferedAmount(ChannelId id) const {
  owner_.AssertOwner("SctpTransport::BufferedAmount");
  auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second.buffered;
}

Result<void> SctpTransport::OpenChannel(ChannelId id, std::string label, std::string protocol,
                                        dcep::ChannelType type, uint32_t reliabilityParameter) {
  owner_.AssertOwner("SctpTransport::OpenChannel");
  // Needs a live association, and the id must be a stream that SCTP_INITMSG allows.
  if (closed_ || !connected_) return Fail("associação SCTP não conectada");
  if (id >= kMaxStreams) return Fail("identificador de canal fora do limite");
  if (channels_.contains(id)) return Fail("canal de dados já existe");
  dcep::Open open{type, 0, reliabilityParameter, label, protocol};
  auto bytes = dcep::BuildOpen(open);
  if (!bytes) return Fail(bytes.error());
  Channel channel;
  channel.info = ChannelInfo{id, std::move(label), std::move(protocol), dcep::IsOrdered(type)};
  channel.type = type;
  channel.reliabilityParameter = reliabilityParameter;
  // Until the peer's ACK arrives, SendNow sends this channel ordered.
  channel.acked = false;
  // Stored before Enqueue, which keeps a reference to it; removed again if the OPEN cannot be sent
  // or queued.
  auto& stored = channels_.emplace(id, std::move(channel)).first->second;
  auto queued = Enqueue(id, stored, dcep::kPpidControl, *bytes, 0);
  if (!queued) channels_.erase(id);
  return queued;
}

// Marks the channel closing, so Send refuses it; the stream reset is requested now if nothing is
// queued, otherwise Drain requests it once the queue has left.
void SctpTransport::CloseChannel(ChannelId id) {
  owner_.AssertOwner("SctpTransport::CloseChannel");
  if (closed_) return;
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing) return;
  it->second.closing = true;
  if (it->second.queue.empty()) {
    pendingResets_.insert(id);
    TryResets();
  }
}

// Resets every pending outgoing stream in one request. The buffer is the header plus one uint16_t
// per stream: three pending ids add 6 bytes.
void SctpTransport::TryResets() {
  if (closed_ || pendingResets_.empty() || !connected_) return;
  std::vector<uint8_t> buffer(sizeof(sctp_reset_streams) +
                              pendingResets_.size() * sizeof(uint16_t));
  auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  request->srs_assoc_id = SCTP_ALL_ASSOC;
  request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  request->srs_number_streams = static_cast<uint16_t>(pendingResets_.size());
  size_t i = 0;
  for (ChannelId sid : pendingResets_) request->srs_stream_list[i++] = sid;
  const int rc = CallUsrsctp([&] {
    return usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                              static_cast<socklen_t>(buffer.size()));
  });
  // A reset already under way makes usrsctp refuse another: tried again on its completion.
  if (rc == 0) pendingResets_.clear();
}

// Sends each channel's queue in order until usrsctp would block. A message refused for another
// reason is dropped and counted as kSendFailed. Buffered-amount callbacks are made after usrsctp
// returned and the resets were tried, so they may send or close.
void SctpTransport::Drain() {
  if (closed_ || !connected_) return;
  std::vector<std::pair<ChannelId, uint64_t>> drained;
  CallUsrsctp([&] {
    for (auto& [sid, channel] : channels_) {
      const uint64_t before = channel.buffered;
      const bool hadQueue = !channel.queue.empty();
      while (!channel.queue.empty()) {
        const int err =
            SendNow(sid, channel, channel.queue.front().ppid, channel.queue.front().bytes);
        if (err == EWOULDBLOCK || err == EAGAIN) break;
        if (err != 0) drops_.Count(SctpDrop::kSendFailed);
        channel.buffered -= channel.queue.front().userSize;
        channel.queue.pop_front();
      }
      // Only a queue that emptied in this pass adds a reset; closing channels with no queue were
      // already added by CloseChannel or OnStreamReset.
      if (hadQueue && channel.queue.empty() && channel.closing && !channel.outgoingReset) {
        pendingResets_.insert(sid);
      }
      if (channel.buffered != before) drained.emplace_back(sid, channel.buffered);
    }
    return 0;
  });
  TryResets();
  for (const auto& [sid, amount] : drained) {
    // A callback may have closed the transport; the remaining reports are skipped.
    if (closed_) return;
    if (callbacks_.onBufferedAmount) callbacks_.onBufferedAmount(sid, amount);
  }
}

void SctpTransport::OnSendSpace() {
  if (closed_) return;
  Drain();
}

void SctpTransport::OnSocketClosed() { Terminate(Error("associação SCTP encerrada")); }

// A message without MSG_EOR is a piece; pieces of one stream are gathered until the piece that
// carries it. With a 256 KiB limit and 64 KiB pieces, the fifth piece marks the message too large,
// frees what was kept, ignores later pieces and counts one kTooLarge when the last piece arrives.
void SctpTransport::OnData(std::vector<uint8_t> data, ChannelId sid, uint32_t ppid, int flags) {
  if (closed_) return;
  if ((flags & MSG_NOTIFICATION) != 0) {
    OnNotification(data);
    return;
  }
  const bool end = (flags & MSG_EOR) != 0;
  auto partial = partial_.find(sid);
  if (!end || partial != partial_.end()) {
    // Pieces of a large message: kept until its last one, unless it grows past our limit.
    auto& p = partial_[sid];
    if (!p.tooLarge) {
      if (p.bytes.size() + data.size() > options_.localMaxMessageSize) {
        p.tooLarge = true;
        p.bytes = {};
      } else {
        p.bytes.insert(p.bytes.end(), data.begin(), data.end());
      }
    }
    if (!end) return;
    const bool tooLarge = p.tooLarge;
    // The message is handled with the PPID of its last piece.
    data = std::move(p.bytes);
    partial_.erase(sid);
    if (tooLarge) {
      drops_.Count(SctpDrop::kTooLarge);
      return;
    }
  } else if (data.size() > options_.localMaxMessageSize) {
    drops_.Count(SctpDrop::kTooLarge);
    return;
  }
  HandleMessage(sid, ppid, std::move(data));
}

// Control messages are handled on any stream; user data needs a known channel whose incoming
// stream has not been reset.
void SctpTransport::HandleMessage(ChannelId sid, uint32_t ppid, std::vector<uint8_t> data) {
  const auto payload = dcep::ClassifyPpid(ppid);
  if (payload == dcep::Payload::kControl) {
    HandleControl(sid, data);
    return;
  }
  if (payload == dcep::Payload::kOther) {
    drops_.Count(SctpDrop::kUnknownPpid);
    return;
  }
  auto it = channels_.find(sid);
  if (it == channels_.end() || it->second.incomingReset) {
    drops_.Count(SctpDrop::kNoChannel);
    return;
  }
  const bool binary = payload == dcep::Payload::kBinary || payload == dcep::Payload::kBinaryEmpty;
  if (payload == dcep::Payload::kStringEmpty || payload == dcep::Payload::kBinaryEmpty) {
    // Empty PPIDs carry one filler byte, removed here.
    data.clear();
  }
  if (callbacks_.onMessage) callbacks_.onMessage(sid, binary, std::move(data));
}

void SctpTransport::HandleControl(ChannelId sid, std::span<const uint8_t> data) {
  auto message = dcep::Parse(data);
  if (!message) {
    drops_.Count(SctpDrop::kBadControl);
    return;
  }
  if (std::holds_alternative<dcep::Ack>(*message)) {
    auto it = channels_.find(sid);
    // An ACK counts only once, and only for a channel we know.
    if (it == channels_.end() || it->second.acked) {
      drops_.Count(SctpDrop::kBadControl);
      return;
    }
    it->second.acked = true;
    return;
  }
  const auto& open = std::get<dcep::Open>(*message);
  // An OPEN on a stream that already has a channel is refused.
  if (channels_.contains(sid)) {
    drops_.Count(SctpDrop::kBadControl);
    return;
  }
  Channel channel;
  channel.info = ChannelInfo{sid, open.label, open.protocol, dcep::IsOrdered(open.channelType)};
  channel.type = open.channelType;
  channel.reliabilityParameter = open.reliabilityParameter;
  auto& stored = channels_.emplace(sid, std::move(channel)).first->second;
  if (auto acked = Enqueue(sid, stored, dcep::kPpidControl, dcep::BuildAck(), 0); !acked) {
    // If the transport closed meanwhile, Teardown already cleared channels_.
    if (!closed_) channels_.erase(sid);
    drops_.Count(SctpDrop::kSendFailed);
    return;
  }
  // Copied before the callback, which may close the transport and clear channels_.
  const ChannelInfo info = stored.info;
  if (callbacks_.onChannelOpened) callbacks_.onChannelOpened(info);
}

void SctpTransport::OnNotification(std::span<const uint8_t> data) {
  sctp_notification n{};
  // At least the header must be present; each notification type checks its own full size before
  // use.
  if (data.size() < sizeof(n.sn_header)) return;
  std::memcpy(&n, data.data(), std::min(data.size(), sizeof(n)));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (data.size() < sizeof(sctp_assoc_change)) return;
      switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          // A second COMM_UP is ignored.
          if (connected_) return;
          connected_ = true;
          {
            // The path MTU once more, now that the path exists.
            sctp_paddrparams path{};
            path.spp_assoc_id = SCTP_CURRENT_ASSOC;
            path.spp_pathmtu = kPathMtu;
            path.spp_flags = SPP_PMTUD_DISABLE;
            SetOption(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path);
          }
          if (callbacks_.onConnected) callbacks_.onConnected();
          // Sends whatever was queued before the association came up.
          Drain();
          return;
        case SCTP_COMM_LOST:
          Terminate(Error("associação SCTP perdida"));
          return;
        case SCTP_SHUTDOWN_COMP:
          Terminate(Error("associação SCTP encerrada pelo par"));
          return;
        case SCTP_CANT_STR_ASSOC:
          Terminate(Error("não foi possível estabelecer a associação SCTP"));
          return;
        default:
          return;
      }
    }
    case SCTP_STREAM_RESET_EVENT: {
      const size_t header = sizeof(sctp_stream_reset_event);
      if (data.size() < header) return;
      // The stream ids follow the fixed header; their count comes from the bytes left: 4 trailing
      // bytes give 2 streams. An empty list means every stream.
      std::vector<ChannelId> streams((data.size() - header) / sizeof(uint16_t));
      std::memcpy(streams.data(), data.data() + header, streams.size() * sizeof(uint16_t));
      OnStreamReset(n.sn_strreset_event.strreset_flags, streams);
      return;
    }
    // usrsctp has sent everything it held, so queued messages can go now.
    case SCTP_SENDER_DRY_EVENT:
      Drain();
      return;
    default:
      return;
  }
}

// An incoming reset means the peer closed the channel: any unfinished message is dropped and our
// own side closes too. An outgoing reset, or a refused or failed one, ends our side. Channels with
// both sides ended are removed afterwards.
void SctpTransport::OnStreamReset(uint16_t flags, std::span<const ChannelId> streams) {
  std::vector<ChannelId> ids(streams.begin(), streams.end());
  if (ids.empty()) {  // all streams
    for (const auto& [sid, channel] : channels_) ids.push_back(sid);
  }
  const bool failed = (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
  for (ChannelId sid : ids) {
    auto it = channels_.find(sid);
    if (it == channels_.end()) continue;
    auto& channel = it->second;
    if ((flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0) {
      // The other side closed the channel: close ours too once our queue has left.
      channel.incomingReset = true;
      partial_.erase(sid);
      if (!channel.closing) {
        channel.closing = true;
        if (channel.queue.empty()) pendingResets_.insert(sid);
      }
    }
    // A refused reset still ends the stream for us: the channel cannot be used again.
    if ((flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0 || failed) channel.outgoingReset = true;
  }
  TryResets();
  for (ChannelId sid : ids) {
    // TryResets or an earlier onChannelClosed may have closed the transport.
    if (closed_) return;
    FinishIfClosed(sid);
  }
}

// Removes a channel only when both directions are reset, then reports it once.
void SctpTransport::FinishIfClosed(ChannelId sid) {
  auto it = channels_.find(sid);
  if (it == channels_.end() || !it->second.incomingReset || !it->second.outgoingReset) return;
  channels_.erase(it);
  if (callbacks_.onChannelClosed) callbacks_.onChannelClosed(sid);
}

}  // namespace wm::webrtc
