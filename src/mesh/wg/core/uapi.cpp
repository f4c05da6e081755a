/*
 * Reads and writes the line-based key=value configuration text. ParseSet turns a set request into
 * a DeviceConfig and FormatSet writes one back; FormatGet writes a DeviceStatus as a get reply and
 * ParseGet reads such a reply. Both parsers use forEachLine. They send each key either to the
 * device, which is allowed only before the first public_key, or to the peer that the latest
 * public_key opened. Secret keys pass through helpers that wipe their temporary copies.
 */
#include "mesh/wg/core/uapi.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <type_traits>

#include "common/crypto.hpp"
#include "common/quote.hpp"

namespace wm::wg::uapi {
namespace {

using packet::IpPrefix;

// Values go into error messages quoted and cut short: a line may be as long as its sender likes.
std::string quoted(std::string_view value) {
  // Longer values are quoted as their first 80 characters, with "..." after the closing quote.
  constexpr size_t kLimit = 80;
  if (value.size() <= kLimit) return Quote(value);
  return Quote(value.substr(0, kLimit)) + "...";
}

std::unexpected<Error> badValue(std::string_view key, std::string_view value) {
  return Fail("valor inválido para " + std::string(key) + ": " + quoted(value));
}

// A secret's text is never repeated, not even in an error: it may be a real key in the wrong form.
std::unexpected<Error> badSecret(std::string_view key) {
  return Fail("valor inválido para " + std::string(key) + ": esperados 64 dígitos hexadecimais");
}

bool oneOf(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Decimal digits only (no blanks, no "+"; a "-" only for a signed T), within T.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
  if (text.empty() || text[0] == '+' || (std::is_unsigned_v<T> && text[0] == '-')) {
    return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value out of range (65536 for uint16_t) sets ec, and one with trailing text ("80 ") leaves
  // end short of the text's end: both give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<SecretKey> parseSecret(std::string_view text) {
  auto key = ParseHexKey(text);
  if (!key) return std::nullopt;
  SecretKey secret(*key);
  // The bytes now live in the SecretKey, so the temporary Key is wiped before it goes out of
  // scope.
  crypto::Wipe(*key);
  return secret;
}

// Calls `fn(key, value)` for each line up to the end of `text` or an empty line, which must be
// the last one. A final line without its "\n" counts.
template <class F>
Result<void> forEachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Drops the line and its '\n'. A last line without '\n' empties text, so the loop ends after
    // it.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // "a=1\n\n" is accepted and "a=1\n\nb=2\n" is refused; text with no empty line at all is
    // accepted too.
    if (line.empty()) {
      if (!text.empty()) return Fail("texto depois da linha vazia que encerra a configuração");
      break;
    }
    // Splits at the first '=', so a value may itself contain '='. An empty key reaches the caller,
    // which refuses it as unknown.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return Fail("linha inválida na configuração: " + quoted(line));
    if (auto r = fn(line.substr(0, eq), line.substr(eq + 1)); !r) return r;
  }
  return {};
}

// ParseSet calls this only for its four device keys, so the last branch is replace_peers. A key
// given twice keeps its last value; listen_port=0 is stored as a present 0.
Result<void> setDeviceKey(DeviceConfig& config, std::string_view key, std::string_view value) {
  if (key == "private_key") {
    config.privateKey = parseSecret(value);
    if (!config.privateKey) return badSecret(key);
  } else if (key == "listen_port") {
    config.listenPort = parseNumber<uint16_t>(value);
    if (!config.listenPort) return badValue(key, value);
  } else if (key == "fwmark") {
    config.fwmark = parseNumber<uint32_t>(value);
    if (!config.fwmark) return badValue(key, value);
  } else {  // replace_peers
    if (value != "true") return badValue(key, value);
    config.replacePeers = true;
  }
  return {};
}

Result<void> setPeerKey(PeerConfig& peer, std::string_view key, std::string_view value) {
  if (key == "preshared_key") {
    peer.presharedKey = parseSecret(value);
    if (!peer.presharedKey) return badSecret(key);
  } else if (key == "endpoint") {
    if (value.empty()) return badValue(key, value);
    // Kept as text: nothing here resolves or checks the address.
    peer.endpoint = std::string(value);
  } else if (key == "persistent_keepalive_interval") {
    peer.persistentKeepalive = parseNumber<uint16_t>(value);
    if (!peer.persistentKeepalive) return badValue(key, value);
  } else if (key == "allowed_ip") {
    const auto prefix = IpPrefix::Parse(value);
    if (!prefix) return badValue(key, value);
    peer.allowedIps.push_back(*prefix);
  } else if (key == "protocol_version") {
    // Checked but not stored, and FormatSet never writes it.
    if (value != "1") return Fail("versão de protocolo não suportada: " + quoted(value));
  } else {  // the flags
    if (value != "true") return badValue(key, value);
    if (key == "remove") {
      peer.remove = true;
    } else if (key == "update_only") {
      peer.updateOnly = true;
    } else {
      // Drops the prefixes that this peer block gave so far: after allowed_ip=A,
      // replace_allowed_ips=true, allowed_ip=B, only B remains.
      peer.replaceAllowedIps = true;
      peer.allowedIps.clear();
    }
  }
  return {};
}

void addLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

void addKey(std::string& out, std::string_view key, const Key& bytes) {
  std::string hex = mesh::KeyText(bytes);
  addLine(out, key, hex);
  // The hex text is wiped once it has been copied into out.
  crypto::Wipe(std::span(reinterpret_cast<uint8_t*>(hex.data()), hex.size()));
}

}  // namespace

SecretKey::~SecretKey() { crypto::Wipe(bytes_); }

bool SecretKey::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

std::optional<Key> ParseHexKey(std::string_view text) {
  auto key = mesh::ParseKeyText(text);
  if (!key) return std::nullopt;
  return *key;
}

Result<DeviceConfig> ParseSet(std::string_view text) {
  DeviceConfig config;
  auto done = forEachLine(text, [&](std::string_view key, std::string_view value) -> Result<void> {
    // Each public_key opens a new peer entry, even for a key already listed, and the peer keys
    // that follow apply to that entry.
    if (key == "public_key") {
      const auto publicKey = ParseHexKey(value);
      if (!publicKey) return Fail("chave pública inválida: " + quoted(value));
      config.peers.emplace_back().publicKey = *publicKey;
      return {};
    }
    if (oneOf(key, {"private_key", "listen_port", "fwmark", "replace_peers"})) {
      if (!config.peers.empty()) {
        return Fail("chave do dispositivo depois de public_key: " + quoted(key));
      }
      return setDeviceKey(config, key, value);
    }
    if (oneOf(key, {"preshared_key", "endpoint", "persistent_keepalive_interval", "allowed_ip",
                    "protocol_version", "remove", "update_only", "replace_allowed_ips"})) {
      if (config.peers.empty()) return Fail("chave de peer antes de public_key: " + quoted(key));
      return setPeerKey(config.peers.back(), key, value);
    }
    // Any key in neither list, an empty one included, fails the whole parse, and no partial config
    // is returned.
    return Fail("chave inválida na configuração: " + quoted(key));
  });
  if (!done) return std::unexpected(done.error());
  return config;
}

// Writes the device lines first, then each peer's block under its public_key. Absent optionals and
// false flags write nothing, and no closing empty line is added.
std::string FormatSet(const DeviceConfig& config) {
  std::string out;
  if (config.privateKey) addKey(out, "private_key", config.privateKey->Bytes());
  if (config.listenPort) addLine(out, "listen_port", std::to_string(*config.listenPort));
  if (config.fwmark) addLine(out, "fwmark", std::to_string(*config.fwmark));
  if (config.replacePeers) addLine(out, "replace_peers", "true");
  for (const PeerConfig& peer : config.peers) {
    addKey(out, "public_key", peer.publicKey);
    if (peer.updateOnly) addLine(out, "update_only", "true");
    if (peer.remove) addLine(out, "remove", "true");
    if (peer.presharedKey) addKey(out, "preshared_key", peer.presharedKey->Bytes());
    if (peer.endpoint) addLine(out, "endpoint", *peer.endpoint);
    if (peer.persistentKeepalive) {
      addLine(out, "persistent_keepalive_interval", std::to_string(*peer.persistentKeepalive));
    }
    // Written before the allowed_ip lines because ParseSet clears the prefixes gathered so far
    // when it reads this flag; in this order ParseSet(FormatSet(c)) keeps the same list.
    if (peer.replaceAllowedIps) addLine(out, "replace_allowed_ips", "true");
    for (const IpPrefix& prefix : peer.allowedIps) addLine(out, "allowed_ip", prefix.ToString());
  }
  return out;
}

// An all-zero private key, port 0 and fwmark 0 count as unset and are left out. Every peer line
// except endpoint is always written, the preshared key even when it is all zeros. The reply ends
// with errno=0 and the empty line that closes it.
std::string FormatGet(const DeviceStatus& status) {
  std::string out;
  if (!status.privateKey.IsZero()) addKey(out, "private_key", status.privateKey.Bytes());
  if (status.listenPort != 0) addLine(out, "listen_port", std::to_string(status.listenPort));
  if (status.fwmark != 0) addLine(out, "fwmark", std::to_string(status.fwmark));
  for (const PeerStatus& peer : status.peers) {
    addKey(out, "public_key", peer.publicKey);
    addKey(out, "preshared_key", peer.presharedKey.Bytes());
    addLine(out, "protocol_version", "1");
    if (!peer.endpoint.empty()) addLine(out, "endpoint", peer.endpoint);
    addLine(out, "last_handshake_time_sec", std::to_string(peer.lastHandshakeSec));
    addLine(out, "last_handshake_time_nsec", std::to_string(peer.lastHandshakeNsec));
    addLine(out, "tx_bytes", std::to_string(peer.txBytes));
    addLine(out, "rx_bytes", std::to_string(peer.rxBytes));
    addLine(out, "persistent_keepalive_interval", std::to_string(peer.persistentKeepalive));
    for (const IpPrefix& prefix : peer.allowedIps) addLine(out, "allowed_ip", prefix.ToString());
  }
  out += "errno=0\n\n";
  return out;
}

// Accepts the layout FormatGet writes: device lines, then peer blocks, then a last errno line that
// must be 0. Set-only keys such as remove or replace_peers are refused as unknown here.
Result<DeviceStatus> ParseGet(std::string_view text) {
  DeviceStatus status;
  std::optional<int64_t> errnoValue;
  auto done = forEachLine(text, [&](std::string_view key, std::string_view value) -> Result<void> {
    // Once errno has been read, any further non-empty line fails; the closing empty line makes
    // forEachLine stop before it gets here.
    if (errnoValue) return Fail("linha depois de errno: " + quoted(key));
    if (key == "errno") {
      // Signed, so a negative errno such as -1 parses and is reported below as the device's error.
      errnoValue = parseNumber<int64_t>(value);
      if (!errnoValue) return badValue(key, value);
      return {};
    }
    if (key == "public_key") {
      const auto publicKey = ParseHexKey(value);
      if (!publicKey) return Fail("chave pública inválida: " + quoted(value));
      status.peers.emplace_back().publicKey = *publicKey;
      return {};
    }
    // Numbers and keys: check the value, then store it.
    auto number = [&](auto& field) -> Result<void> {
      // The field's declared type is the T of parseNumber, so each field gets its own range.
      const auto n = parseNumber<std::remove_reference_t<decltype(field)>>(value);
      if (!n) return badValue(key, value);
      field = *n;
      return {};
    };
    auto secret = [&](SecretKey& field) -> Result<void> {
      auto s = parseSecret(value);
      if (!s) return badSecret(key);
      field = *s;
      return {};
    };
    if (oneOf(key, {"private_key", "listen_port", "fwmark"})) {
      if (!status.peers.empty()) {
        return Fail("chave do dispositivo depois de public_key: " + quoted(key));
      }
      if (key == "private_key") return secret(status.privateKey);
      if (key == "listen_port") return number(status.listenPort);
      return number(status.fwmark);
    }
    if (oneOf(key, {"preshared_key", "protocol_version", "endpoint", "last_handshake_time_sec",
                    "last_handshake_time_nsec", "tx_bytes", "rx_bytes",
                    "persistent_keepalive_interval", "allowed_ip"})) {
      if (status.peers.empty()) return Fail("chave de peer antes de public_key: " + quoted(key));
      PeerStatus& peer = status.peers.back();
      if (key == "preshared_key") return secret(peer.presharedKey);
      if (key == "last_handshake_time_sec") return number(peer.lastHandshakeSec);
      if (key == "last_handshake_time_nsec") return number(peer.lastHandshakeNsec);
      if (key == "tx_bytes") return number(peer.txBytes);
      if (key == "rx_bytes") return number(peer.rxBytes);
      if (key == "persistent_keepalive_interval") return number(peer.persistentKeepalive);
      if (key == "protocol_version") {
        if (value != "1") return Fail("versão de protocolo não suportada: " + quoted(value));
        return {};
      }
      if (key == "endpoint") {
        if (value.empty()) return badValue(key, value);
        peer.endpoint = std::string(value);
        return {};
      }
      // Only allowed_ip is left of the list at this point.
      const auto prefix = IpPrefix::Parse(value);
      if (!prefix) return badValue(key, value);
      peer.allowedIps.push_back(*prefix);
      return {};
    }
    return Fail("chave inválida na configuração: " + quoted(key));
  });
  if (!done) return std::unexpected(done.error());
  // A reply that parsed but has no errno is refused, and so is a nonzero errno, whose number goes
  // into the message.
  if (!errnoValue) return Fail("resposta sem errno");
  if (*errnoValue != 0) return Fail("o dispositivo respondeu errno=" + std::to_string(*errnoValue));
  return status;
}

}  // namespace wm::wg::uapi
