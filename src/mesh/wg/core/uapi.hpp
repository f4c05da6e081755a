#pragma once

// The configuration text of a device: "key=value" lines, each ended by "\n". A "set" text carries
// changes (device keys first, then one block of keys per peer, each block starting at public_key);
// a "get" text reports the device's state with the same keys plus counters, ended by "errno=0" and
// an empty line. Keys are 64 hexadecimal digits (written in lower case, read in either case).
//
// The texts are what follows the operation line ("set=1" or "get=1") of a request; the caller that
// reads requests from a stream splits them at the empty line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "packet/ip.hpp"

namespace wm::wg::uapi {

// A public key.
using Key = std::array<uint8_t, 32>;

// 32 bytes of secret key material (a private or preshared key) that wipe themselves when they go.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const Key& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const Key& Bytes() const { return bytes_; }
  // All zeros: "no key" wherever a key is optional.
  bool IsZero() const;

  // Not constant-time: for configuration, never for authentication.
  friend bool operator==(const SecretKey&, const SecretKey&) = default;

 private:
  Key bytes_{};
};

// Exactly 64 hexadecimal digits, either case; nullopt for anything else.
std::optional<Key> ParseHexKey(std::string_view text);

// One peer's block of a set text, from its public_key line up to the next one. What is absent
// stays as the peer has it.
struct PeerConfig {
  Key publicKey{};
  // remove=true: the peer goes; the rest of its block does nothing.
  bool remove = false;
  // update_only=true: the block applies only to a peer that exists already; no peer is created.
  bool updateOnly = false;
  // All zeros: no preshared key.
  std::optional<SecretKey> presharedKey;
  // As written; the device hands it to its transport's endpoint parser.
  std::optional<std::string> endpoint;
  // Seconds; 0 turns the keepalive off.
  std::optional<uint16_t> persistentKeepalive;
  // replace_allowed_ips=true: the peer's prefixes are dropped before `allowedIps` are added. The
  // parser forgets the allowed_ip lines of the block that came before it, so the two fields
  // together say what the lines in their order did.
  bool replaceAllowedIps = false;
  // In the text's order, address bits as written (the allowed-IPs table masks them).
  std::vector<packet::IpPrefix> allowedIps;

  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

// A set text as changes to apply in order.
struct DeviceConfig {
  // All zeros: the device has no private key any more.
  std::optional<SecretKey> privateKey;
  // 0: any free port.
  std::optional<uint16_t> listenPort;
  // 0: no mark.
  std::optional<uint32_t> fwmark;
  // replace_peers=true: every peer goes before `peers` apply.
  bool replacePeers = false;
  // In the text's order; a public key may come back in a later block, which applies after the
  // earlier ones.
  std::vector<PeerConfig> peers;

  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// Reads a set text up to its end or to an empty line (which must be the last line). The last line
// may lack its "\n". Rules beyond the values' syntax: device keys (private_key, listen_port,
// fwmark, replace_peers) only before the first public_key, peer keys only after one;
// protocol_version only 1; the flags only "true". The errors name the key and the value, except
// for secret keys, whose text is never repeated.
Result<DeviceConfig> ParseSet(std::string_view text);

// The set text of `config` (keys in lower case, every line ended by "\n", no empty line): what
// ParseSet reads back to an equal DeviceConfig. It holds the private and preshared keys.
std::string FormatSet(const DeviceConfig& config);

// One peer's state for a get text.
struct PeerStatus {
  Key publicKey{};
  // All zeros when the peer has none.
  SecretKey presharedKey;
  // The transport's text of the peer's current endpoint; empty when it has none.
  std::string endpoint;
  // Wall-clock time of the last completed handshake since the Unix epoch; both 0: never. The
  // device converts from its steady clock with a wall-clock reading its driver gives it.
  int64_t lastHandshakeSec = 0;
  uint32_t lastHandshakeNsec = 0;
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  uint16_t persistentKeepalive = 0;
  // As the allowed-IPs table reports them (AllowedIps::EntriesOf).
  std::vector<packet::IpPrefix> allowedIps;

  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

// A device's state for a get text.
struct DeviceStatus {
  // All zeros when the device has none.
  SecretKey privateKey;
  // 0 when the device is not listening.
  uint16_t listenPort = 0;
  uint32_t fwmark = 0;
  std::vector<PeerStatus> peers;

  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

// The get text: private_key, listen_port and fwmark when not zero; per peer public_key,
// preshared_key, protocol_version=1, endpoint when known, last_handshake_time_sec and _nsec,
// tx_bytes, rx_bytes, persistent_keepalive_interval and one allowed_ip line per prefix; then
// "errno=0" and the empty line. It holds the private and preshared keys.
std::string FormatGet(const DeviceStatus& status);

// Reads a get text back (for tests and tools that talk to a device by text). A reply whose errno
// is not 0 is an error naming it.
Result<DeviceStatus> ParseGet(std::string_view text);

}  // namespace wm::wg::uapi
