/*
 * Tests the agent's file configuration. ParseConfig turns JSON into a FileConfig, whose
 * LocalPorts, ListenPort and Key derive defaults and the signing key from the stored fields, and
 * EncodeConfig writes it back in a fixed layout that ParseConfig reads again. LoadConfig and
 * SaveConfig wrap these with file handling; the tests check their messages, the replacement of the
 * file through a ".tmp" sibling and, off Windows, the file and directory modes. DefaultConfigPath
 * and DefaultLogPath are checked against environment variables that EnvGuard sets per case and
 * puts back.
 */
#include "agent/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/rotating_file.hpp"
#include "common/base64.hpp"
#include "common/hex.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace wm::agent {
namespace {

namespace fs = std::filesystem;
using wm::testing::TempDir;

// RFC 8032 test 1: seed and public key.
constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The stored private key is the padded standard base64 of the 32-byte seed; Key() must expand it
// to seed followed by kPublicHex, 64 bytes in all.
const std::string kSeedBase64 = Base64Encode(HexDecode(kSeedHex).value());

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it.
void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Just enough to pass LoadConfig's checks (non-empty server, non-zero machine id, a valid key);
// the mesh fields stay at their defaults so EncodeConfig shows how defaults are written.
FileConfig paired() {
  FileConfig c;
  c.Server = "https://painel.example";
  c.MachineID = 42;
  c.PrivateKey = kSeedBase64;
  c.MeshKey = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  return c;
}

TEST(ParseConfig, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  // Key names match whatever their case, and an unknown key is skipped even when its value is a
  // nested object or array.
  auto c = ParseConfig(R"({"SERVER":"https://p","Machine_ID":7,"private_key":"k","mesh_key":"m",
      "mesh_tun":true,"mesh_ifname":"wm0","mesh_listen_port":51821,"mesh_local_ports":[22,3389],
      "extra":{"nested":[1,2]}})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Server, "https://p");
  EXPECT_EQ(c->MachineID, 7);
  EXPECT_EQ(c->PrivateKey, "k");
  EXPECT_EQ(c->MeshKey, "m");
  EXPECT_TRUE(c->MeshTUN);
  EXPECT_EQ(c->MeshIfName, "wm0");
  EXPECT_EQ(c->MeshListenPort, 51821);
  EXPECT_EQ(c->MeshLocalPorts, (std::vector<uint16_t>{22, 3389}));
}

TEST(ParseConfig, WrongTypesFail) {
  // ParseConfig must fail rather than coerce: out-of-range, negative or fractional ports, a string
  // where a number or bool is expected, a top-level array, truncated JSON and empty input.
  const char* cases[] = {
      R"({"mesh_local_ports":[22,65536]})",  // port above 65535
      R"({"mesh_local_ports":[-1]})",
      R"({"mesh_local_ports":[22.5]})",
      R"({"mesh_local_ports":"22"})",
      R"({"machine_id":"42"})",
      R"({"server":1})",
      R"({"mesh_tun":"true"})",
      R"([])",
      R"({"server":)",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseConfig(text)) << text;
}

TEST(FileConfig, LocalPorts) {
  struct Case {
    std::string json;
    std::vector<uint16_t> windows, linux;
  };
  // A missing or null list means unset, so LocalPorts falls back per OS (3389 on windows, 22 on
  // linux); an explicit empty list stays empty with no default.
  const std::vector<Case> cases = {
      {R"({})", {3389}, {22}},
      {R"({"mesh_local_ports":null})", {3389}, {22}},
      {R"({"mesh_local_ports":[]})", {}, {}},
      {R"({"mesh_local_ports":[22,3389]})", {22, 3389}, {22, 3389}},
  };
  for (const auto& c : cases) {
    auto config = ParseConfig(c.json).value();
    EXPECT_EQ(config.LocalPorts("windows"), c.windows) << c.json;
    EXPECT_EQ(config.LocalPorts("linux"), c.linux) << c.json;
  }
}

TEST(FileConfig, ListenPort) {
  // Any value outside 1..65535 gives 51820, so 0, -1, 65536 and 70000 all fall back, while 1 and
  // 65535 are used as they are.
  const std::pair<int64_t, uint16_t> cases[] = {
      {0, 51820}, {-1, 51820},    {70000, 51820}, {65536, 51820},
      {1, 1},     {65535, 65535}, {51821, 51821},
  };
  for (const auto& [given, used] : cases) {
    FileConfig c;
    c.MeshListenPort = given;
    EXPECT_EQ(c.ListenPort(), used) << given;
  }
}

TEST(FileConfig, KeyExpandsTheSeed) {
  auto key = paired().Key();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(HexEncode(key->Bytes()), std::string(kSeedHex) + std::string(kPublicHex));
}

TEST(FileConfig, KeyRejectsAnythingButPaddedStandardBase64OfASeed) {
  std::string urlSafe = Base64Encode(std::vector<uint8_t>(32, 0xFB));  // "+" and "/" inside
  // Swaps only the two alphabet-specific characters, so the string differs from valid input in
  // alphabet alone.
  for (char& ch : urlSafe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  // Each case breaks exactly one requirement: 44 characters, padding, the standard alphabet, and a
  // decoded length of 32; every failure gives the same fixed message.
  const std::string cases[] = {
      "",
      kSeedBase64.substr(1),                                     // 43 characters
      kSeedBase64 + "A",                                         // 45 characters
      Base64Encode(HexDecode(kSeedHex).value(), kBase64RawStd),  // padding dropped
      urlSafe,                                                   // URL-safe alphabet
      "*" + kSeedBase64.substr(1),                               // outside every alphabet
      Base64Encode(std::vector<uint8_t>(64, 1)),  // a 64-byte key instead of the seed
      Base64Encode(std::vector<uint8_t>(31, 1)),
  };
  for (const auto& text : cases) {
    FileConfig c = paired();
    c.PrivateKey = text;
    auto key = c.Key();
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().Message(), "chave privada do agente inválida no arquivo de configuração")
        << text;
  }
}

TEST(EncodeConfig, ExactLayout) {
  // Keys come in a fixed order with two-space indentation; mesh fields at their defaults are still
  // written, but mesh_local_ports is left out when unset.
  EXPECT_EQ(
      EncodeConfig(paired()),
      "{\n"
      "  \"server\": \"https://painel.example\",\n"
      "  \"machine_id\": 42,\n"
      "  \"private_key\": \"" +
          kSeedBase64 +
          "\",\n"
          "  \"mesh_key\": \"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a\",\n"
          "  \"mesh_tun\": false,\n"
          "  \"mesh_ifname\": \"\",\n"
          "  \"mesh_listen_port\": 0\n"
          "}");

  FileConfig c = paired();
  c.MeshLocalPorts = std::vector<uint16_t>{};
  EXPECT_EQ(EncodeConfig(c), EncodeConfig(paired()));  // an empty list is left out

  c.MeshTUN = true;
  c.MeshIfName = "wendmark";
  c.MeshListenPort = 51821;
  c.MeshLocalPorts = std::vector<uint16_t>{22, 3389};
  const std::string text = EncodeConfig(c);
  // With ports present, mesh_listen_port gains a trailing comma and the list is written one number
  // per line.
  EXPECT_NE(text.find("  \"mesh_listen_port\": 51821,\n"
                      "  \"mesh_local_ports\": [\n"
                      "    22,\n"
                      "    3389\n"
                      "  ]\n"
                      "}"),
            std::string::npos)
      << text;
  auto back = ParseConfig(text).value();
  EXPECT_EQ(back.MeshLocalPorts, c.MeshLocalPorts);
  EXPECT_EQ(back.MeshIfName, "wendmark");
  EXPECT_TRUE(back.MeshTUN);
}

TEST(LoadConfig, Failures) {
  TempDir dir;
  const std::string path = dir.Path("agent.json");

  // A missing file gets its own message naming the path and the enroll command.
  auto missing = LoadConfig(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "agente não pareado (" + path +
                                           " não existe); rode \"wendmark-agent enroll\" primeiro");

  const std::string incomplete = path + " incompleto; rode \"wendmark-agent enroll\" de novo";
  // A zero or missing machine id, or a missing or empty server, gives the "incomplete" message;
  // wrong types or bad JSON give the path, ": " and the parser's reason, so those cases check only
  // the prefix and that some reason follows.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"server":"https://p","machine_id":0,"private_key":"k"})", incomplete},
      {R"({"machine_id":5,"private_key":"k"})", incomplete},
      {R"({"server":"","machine_id":5})", incomplete},
      {R"({"server":"https://p","machine_id":"5"})", path + ": "},
      {"not json", path + ": "},
  };
  for (const auto& [text, message] : cases) {
    writeText(path, text);
    auto r = LoadConfig(path);
    ASSERT_FALSE(r) << text;
    if (message.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(message)) << r.error().Message();
      EXPECT_GT(r.error().Message().size(), message.size());
    } else {
      EXPECT_EQ(r.error().Message(), message) << text;
    }
  }

  // Other read errors come back as the system gives them.
  auto notAFile = LoadConfig(dir.Path());
  // The only check is that the not-paired message is reserved for a missing file.
  ASSERT_FALSE(notAFile);
  EXPECT_EQ(notAFile.error().Message().find("agente não pareado"), std::string::npos);
}

TEST(LoadConfig, KeysAreNotTestedOnLoad) {
  TempDir dir;
  const std::string path = dir.Path("agent.json");
  // LoadConfig checks only that fields are present; the key is parsed when Key() is called, so a
  // bad key loads and fails later.
  writeText(path, R"({"server":"https://p","machine_id":5,"private_key":"bad","mesh_key":"bad"})");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->Key());
}

TEST(SaveConfig, WritesAtomicallyAndRoundTrips) {
  TempDir dir;
  // Neither "a" nor "a/b" exists yet, so SaveConfig has to create both.
  const std::string path = platform::JoinPath({dir.Path(), "a", "b", "agent.json"});
  FileConfig c = paired();
  c.MeshLocalPorts = std::vector<uint16_t>{3389};
  ASSERT_TRUE(SaveConfig(path, c));
  EXPECT_EQ(testing::Slurp(path), EncodeConfig(c));
  // The temporary file is renamed onto the path, so none is left after a successful save.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(EncodeConfig(*loaded), EncodeConfig(c));

#ifndef _WIN32
  // The file must be 0600 and both created directories 0700.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(platform::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(platform::JoinPath({dir.Path(), "a"}).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A reader holding the old file keeps the old content: the file is replaced, not rewritten.
  const int oldFd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(oldFd, 0);
  FileConfig changed = c;
  changed.MachineID = 43;
  ASSERT_TRUE(SaveConfig(path, changed));
  std::string old(4096, '\0');
  // pread from offset 0 on the descriptor opened before the save reads the replaced file; 4096
  // bytes is more than the encoded config needs.
  const ssize_t n = ::pread(oldFd, old.data(), old.size(), 0);
  ::close(oldFd);
  ASSERT_GE(n, 0);
  old.resize(static_cast<size_t>(n));
  EXPECT_EQ(old, EncodeConfig(c));
  EXPECT_EQ(LoadConfig(path)->MachineID, 43);
#endif
}

TEST(SaveConfig, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.Path("agent.json");
  ASSERT_TRUE(SaveConfig(path, paired()));
  fs::create_directory(path + ".tmp");  // the temporary file cannot be created
  FileConfig changed = paired();
  changed.MachineID = 99;
  // With the temporary path blocked the save fails before the rename, so the old file with machine
  // id 42 stays.
  EXPECT_FALSE(SaveConfig(path, changed));
  EXPECT_EQ(LoadConfig(path)->MachineID, 42);
}

#ifndef _WIN32
// Sets or unsets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  // Only the first Set of a name records the old value, so repeated Sets still restore what was
  // there before the guard; a null value unsets the variable.
  void Set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // getenv's pointer is copied into a string at once, since a later setenv or unsetenv may
  // invalidate it.
  void remember(const char* name) {
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DefaultPaths, FollowTheEnvironment) {
  struct Case {
    const char* programData;
    const char* xdg;
    const char* home;
    std::string dir;
  };
  // A non-empty ProgramData wins, and an empty one counts as unset; XDG_CONFIG_HOME is used only
  // when absolute; then HOME/.config; with none set, the current directory. The log always sits
  // under logs/ in the same directory.
  const Case cases[] = {
      {"/pd", "/xdg", "/home/u", "/pd/Wendmark/"},
      {"", "/xdg", "/home/u", "/xdg/wendmark/"},
      {nullptr, "/xdg", "/home/u", "/xdg/wendmark/"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/wendmark/"},
      {nullptr, "relative", "/home/u", "/home/u/.config/wendmark/"},
      {nullptr, nullptr, nullptr, "./wendmark/"},
  };
  for (const auto& c : cases) {
    // A fresh guard per case restores the environment at the end of each iteration, so no case
    // leaks into the next or into later tests.
    EnvGuard env;
    env.Set("ProgramData", c.programData);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(DefaultConfigPath(), c.dir + "agent.json");
    EXPECT_EQ(DefaultLogPath(), c.dir + "logs/agent.log");
  }
}
#endif

}  // namespace
}  // namespace wm::agent
