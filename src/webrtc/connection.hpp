#pragma once

// The peer connection's driver: it lives on the stack's thread (Runtime) and is only touched
// there. It owns the UDP sockets and TURN allocations, moves datagrams between them and the
// protocol cores (ICE, TURN), DTLS and SCTP, keeps one timer for all of them, and turns what they
// report into the public callbacks.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/event.hpp"
#include "net/owner_check.hpp"
#include "net/task_group.hpp"
#include "net/udp.hpp"
#include "webrtc/callback.hpp"
#include "webrtc/certificate.hpp"
#include "webrtc/core/ice_agent.hpp"
#include "webrtc/core/sdp.hpp"
#include "webrtc/core/turn_client.hpp"
#include "webrtc/dtls_transport.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/sctp_transport.hpp"

namespace wm::webrtc {

class ChannelShared;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // On the stack's thread.
  static Result<std::shared_ptr<Connection>> New(Configuration config);
  ~Connection();

  Result<void> SetRemoteDescription(const SessionDescription& offer);
  Result<SessionDescription> CreateAnswer();
  Result<void> SetLocalDescription(const SessionDescription& answer);
  std::optional<SessionDescription> LocalDescription() const;
  Result<void> AddIceCandidate(const IceCandidateInit& init);
  Stats GetStats() const;
  void Close();

  // The state may be read from any thread.
  PeerConnectionState State() const { return state_.load(); }

  // Callbacks, set from any thread, made on the stack's thread.
  void SetOnIceCandidate(std::function<void(std::optional<IceCandidateInit>)> callback);
  void SetOnStateChange(std::function<void(PeerConnectionState)> callback);
  void SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

  // From the channels' facades, on the stack's thread.
  void SendOnChannel(uint16_t id, bool binary, std::vector<uint8_t> data);
  void CloseChannel(uint16_t id);

 private:
  // A local base of ICE: a UDP socket bound to one address, or a TURN allocation on one.
  struct LocalSocket {
    ice::SocketId id = 0;
    UdpSocket socket;
    packet::AddrPort local;
  };
  struct Relay {
    ice::SocketId id = 0;
    std::shared_ptr<LocalSocket> socket;  // the socket that talks to the TURN server
    std::unique_ptr<turn::Client> client;
  };

  explicit Connection(Configuration config);

  void StartGathering();
  Task<void> GatherStun(std::shared_ptr<Connection> self, std::string hostPort);
  Task<void> GatherTurn(std::shared_ptr<Connection> self, std::string hostPort,
                        std::string username, std::string password);
  std::shared_ptr<LocalSocket> BindSocket(const packet::AddrPort& local);
  Task<void> ReceiveLoop(std::shared_ptr<Connection> self, std::shared_ptr<LocalSocket> socket);
  Task<void> TimerLoop(std::shared_ptr<Connection> self);

  // Datagrams in: from a socket, or unwrapped from a TURN allocation (`base` is then its id).
  void OnDatagram(LocalSocket& socket, const packet::AddrPort& from, std::span<const uint8_t> data);
  void OnPeerDatagram(ice::SocketId base, const packet::AddrPort& from,
                      std::span<const uint8_t> data, TimePoint now);
  void SendFrom(ice::SocketId base, const packet::AddrPort& to, std::span<const uint8_t> data,
                TimePoint now);
  void SendToPeer(std::span<const uint8_t> data, TimePoint now);
  // What the TURN client has for its server; false when it had nothing.
  bool SendToServer(Relay& relay);

  // After every input and timer: carries out what the cores left to do, until nothing is left.
  void Flush(TimePoint now);
  void OnIceEvent(const ice::Event& event, TimePoint now);
  void OnTurnEvent(Relay& relay, turn::Event event, TimePoint now);
  void OnDtlsState();
  void StartSctp();
  void OnTick(TimePoint now);
  std::optional<TimePoint> NextDeadline() const;

  // SCTP's reports.
  void OnChannelOpened(const ChannelInfo& info);
  void OnChannelMessage(uint16_t id, bool binary, std::vector<uint8_t> data);
  void OnChannelClosed(uint16_t id);
  void OnBufferedAmount(uint16_t id, uint64_t amount);

  void SetState(PeerConnectionState state);
  // Failure or an end from the far side: everything stops, the channels close.
  void Teardown(PeerConnectionState final, bool notify);
  void EmitCandidate(const Candidate& candidate);
  void MaybeEndOfCandidates();
  bool Closed() const;

  Configuration config_;
  OwnerCheck owner_;
  std::atomic<PeerConnectionState> state_{PeerConnectionState::kNew};
  TaskGroup tasks_;
  Event wake_;

  std::shared_ptr<const Certificate> certificate_;
  ice::Credentials localCredentials_;
  std::optional<RemoteOffer> offer_;
  std::optional<SessionDescription> answer_;
  std::optional<SessionDescription> localDescription_;
  bool flushing_ = false;
  bool tearingDown_ = false;
  bool flushAgain_ = false;
  bool gathering_ = false;
  bool gatheringFinished_ = false;
  bool iceGatheringComplete_ = false;
  size_t pendingGathers_ = 0;
  bool endOfCandidatesSent_ = false;
  std::optional<TimePoint> connectDeadline_;

  std::unique_ptr<ice::Agent> ice_;
  std::vector<std::shared_ptr<LocalSocket>> sockets_;
  std::vector<std::unique_ptr<Relay>> relays_;
  ice::SocketId nextSocketId_ = 1;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SctpTransport> sctp_;
  std::map<uint16_t, std::shared_ptr<ChannelShared>> channels_;

  Callback<std::optional<IceCandidateInit>> onCandidate_;
  Callback<PeerConnectionState> onStateChange_;
  Callback<std::shared_ptr<DataChannel>> onDataChannel_;
};

}  // namespace wm::webrtc
