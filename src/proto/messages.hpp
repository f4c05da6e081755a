#pragma once

// Records and framing of the messages that begin every edge stream: the hello and welcome on the
// control stream, the stream header on every data stream.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace wm::proto {

// A tunnel's protocol; the agent produces "http" and "tcp".
using Proto = std::string;

struct TunnelSpec {
  std::string Name;
  proto::Proto Proto;
  std::string Host;  // HTTP tunnels: the public host name asked for
  // TCP tunnels: the public port asked for, as given; not limited to a range here, the edge judges
  // it.
  int64_t Port = 0;
};

struct Hello {
  int Version = 1;
  std::string Ticket;
  std::string AgentVersion;
  std::vector<TunnelSpec> Tunnels;
};

struct TunnelStatus {
  std::string Name;
  std::string URL;
  std::string Error;
};

struct Welcome {
  std::string Error;  // non-empty: the whole connection is refused
  std::vector<TunnelStatus> Tunnels;
};

struct StreamHeader {
  std::string Tunnel;
  std::string Remote;
};

// Largest message body, in bytes.
inline constexpr size_t kMaxMessageSize = 16384;
inline constexpr size_t kMessageLengthSize = 2;

// The framed bytes of a record: 2-byte big-endian body length, then the JSON body. Refuses bodies
// over kMaxMessageSize with "mensagem de %d bytes excede o limite de %d".
Result<std::vector<uint8_t>> FrameMessage(std::string_view body);

// The body length announced by a 2-byte prefix; "tamanho de mensagem inválido" when 0 or too big.
Result<size_t> MessageLength(std::span<const uint8_t, kMessageLengthSize> prefix);

}  // namespace wm::proto

namespace wm {

template <>
struct JsonFields<proto::TunnelSpec> {
  static constexpr auto fields = std::make_tuple(
      JsonField("name", &proto::TunnelSpec::Name), JsonField("proto", &proto::TunnelSpec::Proto),
      JsonField("host", &proto::TunnelSpec::Host, kOmitEmpty),
      JsonField("port", &proto::TunnelSpec::Port, kOmitEmpty));
};

template <>
struct JsonFields<proto::Hello> {
  static constexpr auto fields = std::make_tuple(
      JsonField("version", &proto::Hello::Version), JsonField("ticket", &proto::Hello::Ticket),
      JsonField("agent_version", &proto::Hello::AgentVersion, kOmitEmpty),
      JsonField("tunnels", &proto::Hello::Tunnels));
};

template <>
struct JsonFields<proto::TunnelStatus> {
  static constexpr auto fields =
      std::make_tuple(JsonField("name", &proto::TunnelStatus::Name),
                      JsonField("url", &proto::TunnelStatus::URL, kOmitEmpty),
                      JsonField("error", &proto::TunnelStatus::Error, kOmitEmpty));
};

template <>
struct JsonFields<proto::Welcome> {
  static constexpr auto fields =
      std::make_tuple(JsonField("error", &proto::Welcome::Error, kOmitEmpty),
                      JsonField("tunnels", &proto::Welcome::Tunnels, kOmitEmpty));
};

template <>
struct JsonFields<proto::StreamHeader> {
  static constexpr auto fields =
      std::make_tuple(JsonField("tunnel", &proto::StreamHeader::Tunnel),
                      JsonField("remote", &proto::StreamHeader::Remote, kOmitEmpty));
};

}  // namespace wm
