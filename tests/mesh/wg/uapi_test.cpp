/*
 * Tests the line-based configuration text. ParseSet reads set text into a DeviceConfig and
 * FormatSet writes it back; FormatGet writes a DeviceStatus as get text and ParseGet reads it
 * back. Each line is key=value: device keys come first, each public_key opens a new peer block
 * that the following peer keys fill, and an empty line ends the text. Errors are compared by their
 * exact Portuguese message, so changing a message means changing these tables. K, H, P and Lines
 * build keys, their hex, prefixes and line-ended text.
 */
#include "mesh/wg/core/uapi.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/hex.hpp"

namespace wm::wg::uapi {
namespace {

using packet::IpPrefix;

// A key whose bytes count up from `first`, and its text.
Key K(uint8_t first) {
  Key k;
  // Bytes wrap past 255, and keys with different first bytes differ in every byte.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}
// HexEncode writes lower case, the case FormatSet and FormatGet are expected to write.
std::string H(uint8_t first) { return HexEncode(K(first)); }
std::string Upper(std::string s) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// The parse result is dereferenced unchecked, so only prefixes that parse are passed in.
IpPrefix P(const char* text) { return *IpPrefix::Parse(text); }
// Each line followed by "\n".
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  // An empty string in the list yields the bare line feed that ends get text.
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(UapiSet, ReadsEveryKeyOfDeviceAndPeersAndWritesThemBack) {
  // The private key is given in upper case to show the parser takes either case, and the three
  // peer blocks show a plain peer, an update_only peer and a removed peer.
  const std::string text = Lines({
      "private_key=" + Upper(H(0x10)),
      "listen_port=51820",
      "fwmark=0",
      "replace_peers=true",
      "public_key=" + H(0x20),
      "preshared_key=" + H(0x30),
      "endpoint=[::1]:51821",
      "persistent_keepalive_interval=25",
      "replace_allowed_ips=true",
      "allowed_ip=10.7.0.3/24",
      "allowed_ip=2001:db8::1/64",
      "public_key=" + H(0x40),
      "update_only=true",
      "endpoint=wm:" + H(0x40),
      "allowed_ip=0.0.0.0/0",
      "public_key=" + H(0x50),
      "remove=true",
  });
  // The extra line feed after the last line is the empty line that ends the text.
  const auto config = ParseSet(text + "\n");
  ASSERT_TRUE(config.has_value()) << config.error().Message();

  DeviceConfig want;
  want.privateKey = SecretKey(K(0x10));
  want.listenPort = 51820;
  want.fwmark = 0;
  want.replacePeers = true;
  PeerConfig& first = want.peers.emplace_back();
  first.publicKey = K(0x20);
  first.presharedKey = SecretKey(K(0x30));
  first.endpoint = "[::1]:51821";
  first.persistentKeepalive = 25;
  first.replaceAllowedIps = true;
  first.allowedIps = {P("10.7.0.3/24"), P("2001:db8::1/64")};  // not masked
  PeerConfig& second = want.peers.emplace_back();
  second.publicKey = K(0x40);
  second.updateOnly = true;
  // The endpoint is kept as the text given, whatever its form.
  second.endpoint = "wm:" + H(0x40);
  second.allowedIps = {P("0.0.0.0/0")};
  PeerConfig& third = want.peers.emplace_back();
  third.publicKey = K(0x50);
  third.remove = true;
  EXPECT_EQ(*config, want);

  // Written back in lower case, in the same order, without the closing empty line.
  std::string lower = text;
  // 64 characters are the hex of the 32-byte key, which FormatSet is expected to write in lower
  // case.
  lower.replace(lower.find(Upper(H(0x10))), 64, H(0x10));
  EXPECT_EQ(FormatSet(*config), lower);
}

// One text each: "" when it must parse, else the exact error.
struct Case {
  std::string text;
  std::string error;
};

TEST(UapiSet, ChecksEachValue) {
  // A public_key line comes first, so the peer keys after it fall in a peer block.
  const std::string peer = "public_key=" + H(1) + "\n";
  const std::string secretError = ": esperados 64 dígitos hexadecimais";
  // listen_port takes only plain decimal digits from 0 to 65535, with no sign, space or trailing
  // carriage return, so lines are split on line feed alone. A long bad value is quoted up to 80
  // characters and then "...". fwmark takes values up to 4294967295. Flags take only "true",
  // allowed_ip needs a valid prefix length, protocol_version takes only 1, and keys match
  // case-sensitively.
  const Case cases[] = {
      {"listen_port=0", ""},
      {"listen_port=65535", ""},
      {"listen_port=65536", R"(valor inválido para listen_port: "65536")"},
      {"listen_port=x", R"(valor inválido para listen_port: "x")"},
      {"listen_port=", R"(valor inválido para listen_port: "")"},
      {"listen_port=-1", R"(valor inválido para listen_port: "-1")"},
      {"listen_port=+1", R"(valor inválido para listen_port: "+1")"},
      {"listen_port= 1", R"(valor inválido para listen_port: " 1")"},
      {"listen_port=1\r", R"(valor inválido para listen_port: "1\r")"},
      {"listen_port=" + std::string(100, '9'),
       "valor inválido para listen_port: \"" + std::string(80, '9') + "\"..."},
      {"fwmark=4294967295", ""},
      {"fwmark=4294967296", R"(valor inválido para fwmark: "4294967296")"},
      {"private_key=" + std::string(64, '0'), ""},
      {"private_key=" + Upper(H(0xa0)), ""},
      // The text of a secret never reaches the message: it may be a real key in base64.
      {"prjaxvv_asl=AGR3bWsE3f2w+3v2s1fNSwsuKKqRgepCzSjyOv4Gs0l=",
       "valor inválido para private_key" + secretError},
      {"private_key=" + H(1).substr(1), "valor inválido para private_key" + secretError},
      {"private_key=" + H(1) + "0", "valor inválido para private_key" + secretError},
      {"replace_peers=true", ""},
      {"replace_peers=false", R"(valor inválido para replace_peers: "false")"},
      {"public_key=" + Upper(H(1)), ""},
      {"public_key=zz", R"(chave pública inválida: "zz")"},
      {"public_key=" + H(1).substr(2) + "zz",
       "chave pública inválida: \"" + H(1).substr(2) + "zz\""},
      {peer + "preshared_key=" + std::string(64, '0'), ""},
      {peer + "preshared_key=xyz", "valor inválido para preshared_key" + secretError},
      {peer + "endpoint=host.example:51820", ""},
      {peer + "endpoint=", R"(valor inválido para endpoint: "")"},
      {peer + "persistent_keepalive_interval=0", ""},
      {peer + "persistent_keepalive_interval=65535", ""},
      {peer + "persistent_keepalive_interval=65536",
       R"(valor inválido para persistent_keepalive_interval: "65536")"},
      {peer + "allowed_ip=::/0", ""},
      {peer + "allowed_ip=10.0.0.0/33", R"(valor inválido para allowed_ip: "10.0.0.0/33")"},
      {peer + "allowed_ip=10.0.0.1", R"(valor inválido para allowed_ip: "10.0.0.1")"},
      {peer + "protocol_version=1", ""},
      {peer + "protocol_version=2", R"(versão de protocolo não suportada: "2")"},
      {peer + "update_only=yes", R"(valor inválido para update_only: "yes")"},
      {peer + "remove=1", R"(valor inválido para remove: "1")"},
      {peer + "replace_allowed_ips=false", R"(valor inválido para replace_allowed_ips: "false")"},
      {"foo=bar", R"(chave inválida na configuração: "foo")"},
      {"set=1", R"(chave inválida na configuração: "set")"},
      {peer + "Endpoint=1.2.3.4:5", R"(chave inválida na configuração: "Endpoint")"},
      {"listen_port", R"(linha inválida na configuração: "listen_port")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto config = ParseSet(c.text + "\n");
    if (c.error.empty()) {
      // The streamed error message is evaluated only when the EXPECT fails, that is, only when
      // parsing failed.
      EXPECT_TRUE(config.has_value()) << config.error().Message();
    } else {
      // The ASSERT stops the test before error() is read from a config that parsed unexpectedly.
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().Message(), c.error);
    }
  }
}

// Device keys must come before any public_key and peer keys after one. A key on the wrong side is
// refused by name, and nothing may follow the ending empty line, not even another empty line.
TEST(UapiSet, DeviceKeysComeFirstAndPeerKeysFollowAPublicKey) {
  const std::string peer = "public_key=" + H(1) + "\n";
  const Case cases[] = {
      {"endpoint=1.2.3.4:5\n", R"(chave de peer antes de public_key: "endpoint")"},
      {"replace_allowed_ips=true\n", R"(chave de peer antes de public_key: "replace_allowed_ips")"},
      {peer + "listen_port=1\n", R"(chave do dispositivo depois de public_key: "listen_port")"},
      {peer + "replace_peers=true\n",
       R"(chave do dispositivo depois de public_key: "replace_peers")"},
      // An empty line ends the text; nothing may follow it.
      {"listen_port=1\n\nfwmark=1\n", "texto depois da linha vazia que encerra a configuração"},
      {"listen_port=1\n\n\n", "texto depois da linha vazia que encerra a configuração"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No line feed is appended here, because each text sets its own line ends to test the ending
    // empty line.
    const auto config = ParseSet(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Message(), c.error);
  }
}

TEST(UapiSet, LinesApplyInOrder) {
  // Nothing at all, a lone empty line, a last line without its line feed.
  EXPECT_EQ(ParseSet(""), DeviceConfig{});
  EXPECT_EQ(ParseSet("\n"), DeviceConfig{});
  EXPECT_EQ(ParseSet("listen_port=7")->listenPort, 7);
  // A key given twice: the later value stands.
  EXPECT_EQ(ParseSet("listen_port=1\nlisten_port=2\n")->listenPort, 2);

  // replace_allowed_ips undoes the allowed_ip lines before it; a key may come back in a later
  // block, and each block is its own change.
  const auto config = ParseSet(Lines({
      "public_key=" + H(1),
      "allowed_ip=10.0.0.0/8",
      "replace_allowed_ips=true",
      "allowed_ip=10.1.0.0/16",
      "public_key=" + H(2),
      "public_key=" + H(1),
      "allowed_ip=10.2.0.0/16",
  }));
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  // A repeated public_key makes a new entry rather than merging into the first, hence three peers.
  ASSERT_EQ(config->peers.size(), 3u);
  EXPECT_TRUE(config->peers[0].replaceAllowedIps);
  EXPECT_EQ(config->peers[0].allowedIps, std::vector<IpPrefix>{P("10.1.0.0/16")});
  EXPECT_EQ(config->peers[1].publicKey, K(2));
  EXPECT_EQ(config->peers[2].publicKey, K(1));
  // The third block has no replace_allowed_ips of its own, so its flag stays false even though the
  // first H(1) block set it.
  EXPECT_FALSE(config->peers[2].replaceAllowedIps);
  EXPECT_EQ(config->peers[2].allowedIps, std::vector<IpPrefix>{P("10.2.0.0/16")});
}

// FormatGet writes the device keys first. Then, for each peer, it writes public_key,
// preshared_key, protocol_version=1, endpoint only when set, the handshake time, byte counts,
// keepalive and the allowed_ip lines. It ends with errno=0 and an empty line; unset numbers print
// as 0, as the second peer shows.
TEST(UapiGet, WritesTheStateAndReadsItBack) {
  DeviceStatus status;
  status.privateKey = SecretKey(K(0x10));
  status.listenPort = 51820;
  PeerStatus& first = status.peers.emplace_back();
  first.publicKey = K(0x20);
  first.presharedKey = SecretKey(K(0x30));
  first.endpoint = "192.0.2.1:51820";
  first.lastHandshakeSec = 1700000000;
  first.lastHandshakeNsec = 5;
  first.txBytes = 1234;
  // UINT64_MAX checks that the count is written in full, as 18446744073709551615, and read back
  // without overflow.
  first.rxBytes = UINT64_MAX;
  first.persistentKeepalive = 25;
  first.allowedIps = {P("10.7.0.0/24"), P("2001:db8::/64")};
  PeerStatus& second = status.peers.emplace_back();
  second.publicKey = K(0x40);

  const std::string text = FormatGet(status);
  EXPECT_EQ(text, Lines({
                      "private_key=" + H(0x10),
                      "listen_port=51820",
                      "public_key=" + H(0x20),
                      "preshared_key=" + H(0x30),
                      "protocol_version=1",
                      "endpoint=192.0.2.1:51820",
                      "last_handshake_time_sec=1700000000",
                      "last_handshake_time_nsec=5",
                      "tx_bytes=1234",
                      "rx_bytes=18446744073709551615",
                      "persistent_keepalive_interval=25",
                      "allowed_ip=10.7.0.0/24",
                      "allowed_ip=2001:db8::/64",
                      "public_key=" + H(0x40),
                      "preshared_key=" + std::string(64, '0'),
                      "protocol_version=1",
                      "last_handshake_time_sec=0",
                      "last_handshake_time_nsec=0",
                      "tx_bytes=0",
                      "rx_bytes=0",
                      "persistent_keepalive_interval=0",
                      "errno=0",
                      "",
                  }));
  // Reading the text back must give a status equal to the one written.
  const auto back = ParseGet(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, status);

  // A device without key, port or peers says only that all went well.
  EXPECT_EQ(FormatGet(DeviceStatus{}), "errno=0\n\n");
}

TEST(UapiGet, RefusesFailedOrUnfinishedReplies) {
  // A nonzero errno fails with its number, and a reply without errno or with any line after it is
  // unfinished. Peer keys and their values are checked as in set text.
  const Case cases[] = {
      {"errno=5\n\n", "o dispositivo respondeu errno=5"},
      {"listen_port=1\n\n", "resposta sem errno"},
      {"errno=0\nlisten_port=1\n\n", R"(linha depois de errno: "listen_port")"},
      {"tx_bytes=1\nerrno=0\n\n", R"(chave de peer antes de public_key: "tx_bytes")"},
      {"public_key=" + H(1) + "\ntx_bytes=x\nerrno=0\n\n", R"(valor inválido para tx_bytes: "x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto status = ParseGet(c.text);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace wm::wg::uapi
