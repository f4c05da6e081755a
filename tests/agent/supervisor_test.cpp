#include "agent/supervisor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agent/status.hpp"
#include "common/timefmt.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace wm::agent {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(Fingerprint(Session({web, ssh})),
            "wss://edge|web/http/web/0/127.0.0.1:80|ssh/tcp//40022/127.0.0.1:22");
  EXPECT_EQ(Fingerprint(Session({web, ssh}, "t1")), Fingerprint(Session({web, ssh}, "t2")));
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
  for (auto c : {Case{0, 5s}, Case{-3, 5s}, Case{3, 5s}, Case{5, 5s}, Case{30, 30s}}) {
    EXPECT_EQ(PollWait(c.pollSeconds), c.wait) << c.pollSeconds;
  }
}

TEST(Status, FileLayoutAndLocalTimeWithFraction) {
  const auto old = platform::LookupEnv("TZ");
  ASSERT_TRUE(platform::Setenv("TZ", "BRT3"));
  ::tzset();
  auto at = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 13h + 5min + 7s + 250ms;
  EXPECT_EQ(FormatRFC3339Nano(at), "2026-12-15T10:05:07.25-03:00");
  EXPECT_EQ(FormatRFC3339Nano(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + 3h),
            "2026-01-01T00:00:00-03:00");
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
  EXPECT_EQ(*text,
            "{\n  \"connected\": true,\n  \"server\": \"https://painel\",\n  \"machine_id\": 7,\n"
            "  \"tunnels\": 2,\n  \"updated_at\": \"2026-12-15T10:05:07.25-03:00\"\n}");
  EXPECT_FALSE(platform::ReadFile(path + ".tmp").has_value());
  status.MeshIP = "100.64.0.7";
  ASSERT_TRUE(WriteStatus(path, status));
  auto back = ReadStatus(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->MeshIP, "100.64.0.7");
  EXPECT_EQ(back->Tunnels, 2);
  EXPECT_FALSE(ReadStatus(dir.Path("ausente.json")).has_value());
}

}  // namespace
}  // namespace wm::agent
