#pragma once

// The panel's HTTP API for agents: pairing, the tunnel session poll and the private-network poll,
// authenticated (after pairing) by Ed25519 signatures over short texts.

#include <cstdint>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "net/async.hpp"
#include "proto/messages.hpp"

namespace wm::agent {

// The panel answered with status 300 or above.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
  // The panel no longer knows this machine or its key: retrying the same way will not help.
  bool Permanent() const { return Code == "AGENT_NOT_PAIRED" || Code == "BAD_SIGNATURE"; }
};
Error NewAPIError(APIError api);

struct EnrollResult {
  int64_t MachineID = 0;
  std::string MachineNome;
};

struct RemoteTunnel {
  std::string Name;
  proto::Proto Proto;
  std::string Host;
  int64_t Port = 0;  // as the panel gives it; the edge judges it
  std::string Local;
};

struct SessionResult {
  std::string EdgeURL;
  std::string Ticket;
  int PollSeconds = 0;
  std::vector<RemoteTunnel> Tunnels;
};

struct NetPeer {
  std::string PublicKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
};

struct NetworkResult {
  bool Enabled = false;
  std::string IP;
  std::string CIDR;
  int Keepalive = 0;
  std::vector<NetPeer> Peers;
  std::vector<std::string> Stun;
  std::string Relay;
  std::vector<std::string> Routes;
  bool Gateway = false;
};

// The texts an agent signs to prove who it is.
std::string SessionMessage(int64_t machineID, int64_t ts);
std::string NetworkMessage(int64_t machineID, int64_t ts);
std::string ControlWSMessage(int64_t machineID, int64_t ts);

// Whole seconds since 1970-01-01 00:00:00 UTC.
int64_t UnixNow();

// The signature of `text` in URL-safe Base64 without padding.
Result<std::string> SignText(const crypto::Ed25519PrivateKey& key, std::string_view text);

class ControlPlane {
 public:
  std::string BaseURL;  // without trailing "/"

  Task<Result<EnrollResult>> Enroll(const Stop& stop, std::string token,
                                    crypto::Ed25519PublicKey publicKey) const;
  Task<Result<SessionResult>> Session(const Stop& stop, int64_t machineID,
                                      crypto::Ed25519PrivateKey key, bool edgeConnected,
                                      std::vector<proto::TunnelStatus> tunnels) const;
  Task<Result<NetworkResult>> Network(const Stop& stop, int64_t machineID,
                                      crypto::Ed25519PrivateKey key, std::string wgPublicKey,
                                      int listenPort, std::string endpoint) const;

 private:
  Task<Result<std::string>> post(const Stop& stop, std::string path, Json body) const;
};

// A client for the panel at `baseURL` (trailing slashes removed); 20 s per request.
ControlPlane NewControlPlane(std::string_view baseURL);

}  // namespace wm::agent

namespace wm {

template <>
struct JsonFields<agent::EnrollResult> {
  static constexpr auto fields =
      std::make_tuple(JsonField("machine_id", &agent::EnrollResult::MachineID),
                      JsonField("machine_nome", &agent::EnrollResult::MachineNome));
};

template <>
struct JsonFields<agent::RemoteTunnel> {
  static constexpr auto fields =
      std::make_tuple(JsonField("name", &agent::RemoteTunnel::Name),
                      JsonField("proto", &agent::RemoteTunnel::Proto),
                      JsonField("host", &agent::RemoteTunnel::Host, kOmitEmpty),
                      JsonField("port", &agent::RemoteTunnel::Port, kOmitEmpty),
                      JsonField("local", &agent::RemoteTunnel::Local));
};

template <>
struct JsonFields<agent::SessionResult> {
  static constexpr auto fields =
      std::make_tuple(JsonField("edge_url", &agent::SessionResult::EdgeURL),
                      JsonField("ticket", &agent::SessionResult::Ticket),
                      JsonField("poll_seconds", &agent::SessionResult::PollSeconds),
                      JsonField("tunnels", &agent::SessionResult::Tunnels));
};

template <>
struct JsonFields<agent::NetPeer> {
  static constexpr auto fields =
      std::make_tuple(JsonField("public_key", &agent::NetPeer::PublicKey),
                      JsonField("endpoint", &agent::NetPeer::Endpoint, kOmitEmpty),
                      JsonField("allowed_ips", &agent::NetPeer::AllowedIPs));
};

template <>
struct JsonFields<agent::NetworkResult> {
  static constexpr auto fields =
      std::make_tuple(JsonField("enabled", &agent::NetworkResult::Enabled),
                      JsonField("ip", &agent::NetworkResult::IP, kOmitEmpty),
                      JsonField("cidr", &agent::NetworkResult::CIDR, kOmitEmpty),
                      JsonField("keepalive", &agent::NetworkResult::Keepalive, kOmitEmpty),
                      JsonField("peers", &agent::NetworkResult::Peers, kOmitEmpty),
                      JsonField("stun", &agent::NetworkResult::Stun, kOmitEmpty),
                      JsonField("relay", &agent::NetworkResult::Relay, kOmitEmpty),
                      JsonField("routes", &agent::NetworkResult::Routes, kOmitEmpty),
                      JsonField("gateway", &agent::NetworkResult::Gateway, kOmitEmpty));
};

}  // namespace wm
