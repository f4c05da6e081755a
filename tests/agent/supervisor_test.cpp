/*
 * Tests the supervisor's helpers and its status file. Fingerprint reduces a session to its edge
 * URL and ordered tunnel fields, ignoring the ticket, and PollWait clamps the panel's poll
 * interval. The status tests format local times under a fixed time zone, write and read back the
 * JSON file, and check file modes against the private configuration. The time-zone test changes TZ
 * for the whole process and restores it before going on.
 */
#include "agent/supervisor.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "agent/config.hpp"
#include "agent/status.hpp"
#include "common/base64.hpp"
#include "common/timefmt.hpp"
#include "net/runtime.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace wm::agent {
namespace {

using namespace std::chrono_literals;

// Fixes the edge URL and poll interval so only the tunnels and the ticket vary between calls.
SessionResult Session(std::vector<RemoteTunnel> tunnels, std::string ticket = "t1") {
  SessionResult s;
  s.EdgeURL = "wss://edge";
  s.Ticket = std::move(ticket);
  s.PollSeconds = 30;
  s.Tunnels = std::move(tunnels);
  return s;
}

TEST(Supervisor, FingerprintFollowsTheTunnelsNotTheTicket) {
  RemoteTunnel web{"web", "http", "web", 0, "127.0.0.1:80"};
  RemoteTunnel ssh{"ssh", "tcp", "", 40022, "127.0.0.1:22"};
  // The edge URL comes first, then each tunnel's five fields joined by "/", with tunnels separated
  // by "|"; the empty subdomain of ssh shows as "//".
  EXPECT_EQ(Fingerprint(Session({web, ssh})),
            "wss://edge|web/http/web/0/127.0.0.1:80|ssh/tcp//40022/127.0.0.1:22");
  EXPECT_EQ(Fingerprint(Session({web, ssh}, "t1")), Fingerprint(Session({web, ssh}, "t2")));
  // Order matters: the same tunnels listed the other way round give another fingerprint.
  EXPECT_NE(Fingerprint(Session({web, ssh})), Fingerprint(Session({ssh, web})));
  auto moved = Session({web});
  moved.EdgeURL = "wss://other";
  EXPECT_NE(Fingerprint(Session({web})), Fingerprint(moved));
}

TEST(Supervisor, PollWaitHasAFloorOfFiveSeconds) {
  struct Case {
    int pollSeconds;
    std::chrono::seconds wait;
  };
  // Zero, negative and small values all become 5 s; values from 5 up are kept as given.
  for (auto c : {Case{0, 5s}, Case{-3, 5s}, Case{3, 5s}, Case{5, 5s}, Case{30, 30s}}) {
    EXPECT_EQ(PollWait(c.pollSeconds), c.wait) << c.pollSeconds;
  }
}

TEST(Status, FileLayoutAndLocalTimeWithFraction) {
  const auto old = platform::LookupEnv("TZ");
  // BRT3 is a POSIX zone 3 hours behind UTC with no daylight time, so 13:05:07.25 UTC prints as
  // 10:05:07.25-03:00, and a whole second prints with no fraction.
  ASSERT_TRUE(platform::Setenv("TZ", "BRT3"));
  ::tzset();
  auto at = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 13h + 5min + 7s + 250ms;
  EXPECT_EQ(FormatRFC3339Nano(at), "2026-12-15T10:05:07.25-03:00");
  EXPECT_EQ(FormatRFC3339Nano(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + 3h),
            "2026-01-01T00:00:00-03:00");
  // Restores the previous TZ, or removes it if it was unset, so later tests see the usual local
  // time.
  if (old) {
    ASSERT_TRUE(platform::Setenv("TZ", *old));
  } else {
    ASSERT_TRUE(platform::Unsetenv("TZ"));
  }
  ::tzset();

  testing::TempDir dir;
  const std::string path = dir.Path("novo/status.json");
  Status status{true, "https://painel", 7, "", 2, "2026-12-15T10:05:07.25-03:00"};
  ASSERT_TRUE(WriteStatus(path, status));
  auto text = platform::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  // An empty MeshIP leaves no mesh field in the written JSON.
  EXPECT_EQ(*text,
            "{\n  \"connected\": true,\n  \"server\": \"https://painel\",\n  \"machine_id\": 7,\n"
            "  \"tunnels\": 2,\n  \"updated_at\": \"2026-12-15T10:05:07.25-03:00\"\n}");
  // No .tmp file remains beside the status file after a write.
  EXPECT_FALSE(platform::ReadFile(path + ".tmp").has_value());
  status.MeshIP = "100.64.0.7";
  ASSERT_TRUE(WriteStatus(path, status));
  auto back = ReadStatus(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->MeshIP, "100.64.0.7");
  EXPECT_EQ(back->Tunnels, 2);
  EXPECT_FALSE(ReadStatus(dir.Path("ausente.json")).has_value());
}

#ifndef _WIN32
TEST(Status, ReadableByOthersUnlikeTheConfiguration) {
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  testing::TempDir dir;
  const std::string path = dir.Path("status.json");
  // Also when a private leftover of an interrupted write is in the way, and whatever the umask.
  ASSERT_TRUE(platform::WritePrivateFile(path + ".tmp", "{}"));
  // With umask 077 a plain create would give 0600, so 0644 shows that WriteStatus sets the mode
  // itself and takes nothing from the private .tmp leftover.
  const mode_t oldMask = ::umask(077);
  auto written = WriteStatus(path, Status{false, "https://painel", 7, "", 0, "agora"});
  ::umask(oldMask);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(modeOf(path), 0644u);

  FileConfig config;
  config.Server = "https://painel";
  config.MachineID = 7;
  config.PrivateKey = Base64Encode(std::vector<uint8_t>(32, 1), kBase64Std);
  ASSERT_TRUE(SaveConfig(dir.Path("agent.json"), config));
  // The configuration, holding the private key, stays readable by its owner only.
  EXPECT_EQ(modeOf(dir.Path("agent.json")), 0600u);
}
#endif

}  // namespace
}  // namespace wm::agent
