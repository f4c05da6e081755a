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
#include "support/devserver.hpp"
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
  EXPECT_EQ(modeOf(dir.Path("agent.json")), 0600u);
}
#endif

// Records what the supervisor asks of the remote-access host, and lets the test wait for it.
class FakeRemote final : public RemoteHost {
 public:
  explicit FakeRemote(const testing::DevServer& server) : server_(server) {}

  void Start(const Stop&, std::function<void(remote::ControlMsg)> send) override {
    // Nothing has tried to open the control channel yet.
    auto attempts = server_.Admin("GET", "control/connections");
    record("Start" + std::string(attempts && attempts->empty() ? "" : " tarde demais"));
    std::lock_guard lock(mu_);
    send_ = std::move(send);
  }

  Task<void> Handle(remote::ControlMsg msg) override {
    record("Handle " + msg.SessionID);
    if (msg.Type == remote::kRemoteStart) {
      remote::ControlMsg answer;
      answer.Type = remote::kRemoteAccepted;
      answer.SessionID = msg.SessionID;
      std::function<void(remote::ControlMsg)> send;
      {
        std::lock_guard lock(mu_);
        send = send_;
      }
      send(answer);
    }
    co_return;
  }

  void Disconnected() override { record("Disconnected"); }
  void Close() override { record("Close"); }

  // Waits up to 20 s for `ready` to hold over the calls so far; returns them.
  std::vector<std::string> WaitFor(std::function<bool(const std::vector<std::string>&)> ready) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ready(calls_); });
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  const testing::DevServer& server_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::function<void(remote::ControlMsg)> send_;
};

// Log lines, with a wait for one of them.
class WatchedLog final : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    changed_.notify_all();
  }
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return text_.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

TEST(Supervisor, DrivesTheRemoteHostFromTheControlChannel) {
  std::string why;
  bool skip = false;
  auto server = testing::DevServer::Start(why, skip);
  if (skip) GTEST_SKIP() << why;
  ASSERT_NE(server, nullptr) << why;

  auto key = *crypto::Ed25519PrivateKey::Generate();
  auto machine = server->Admin("POST", "machines",
                               {{"public_key", Base64Encode(key.Public(), kBase64RawURL)}});
  ASSERT_TRUE(machine) << machine.error().Message();
  const int64_t id = (*machine)["id"].get<int64_t>();
  const std::string control = "machines/" + std::to_string(id) + "/control";

  auto remote = std::make_shared<FakeRemote>(*server);
  auto count = [](const std::string& call) {
    return [call](const std::vector<std::string>& calls) {
      return std::count(calls.begin(), calls.end(), call);
    };
  };
  Supervisor supervisor(NewControlPlane(server->Panel()), id, key);
  auto log = std::make_shared<WatchedLog>();
  supervisor.Logger = wm::Logger(log);
  supervisor.Remote = remote;
  Stop stop;
  std::thread agent(
      [&] { RunTask<void>([&](Executor) -> Task<void> { (void)co_await supervisor.Run(stop); }); });
  struct StopOnExit {
    Stop& stop;
    std::thread& thread;
    ~StopOnExit() {
      stop.Fire();
      if (thread.joinable()) thread.join();
    }
  } stopOnExit{stop, agent};

  ASSERT_TRUE(log->WaitFor("canal de controle conectado ao painel")) << server->Log();
  ASSERT_TRUE(server->Admin("POST", control, {{"type", "remote.end"}, {"session_id", "a"}}));
  ASSERT_TRUE(server->Admin("POST", control, {{"type", "remote.end"}, {"session_id", "b"}}));
  ASSERT_TRUE(server->Admin("POST", control, {{"type", "remote.start"}, {"session_id", "c"}}));
  remote->WaitFor([&](const auto& calls) { return count("Handle c")(calls) == 1; });

  // The answer went out before the panel's close is read, so the panel has it once the host
  // hears of the disconnection.
  ASSERT_TRUE(server->Admin("POST", control + "/drop?mode=close"));
  remote->WaitFor([&](const auto& calls) { return count("Disconnected")(calls) == 1; });
  auto sent = server->Admin("GET", control + "/messages");
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(sent->size(), 1u) << sent->dump();
  EXPECT_EQ((*sent)[0].value("raw", ""), R"({"type":"remote.accepted","session_id":"c"})")
      << sent->dump();
  EXPECT_EQ((*sent)[0].value("binary", true), false);

  stop.Fire();
  agent.join();
  auto calls = remote->WaitFor([](const auto&) { return true; });
  const std::vector<std::string> first(calls.begin(),
                                       calls.begin() + std::min<size_t>(5, calls.size()));
  EXPECT_EQ(first, (std::vector<std::string>{"Start", "Handle a", "Handle b", "Handle c",
                                             "Disconnected"}));
  // Stopping closes the host once; the channel may or may not have been back by then.
  EXPECT_EQ(count("Close")(calls), 1);
  EXPECT_EQ(count("Start")(calls), 1);
  EXPECT_LE(count("Disconnected")(calls), 2);
}

}  // namespace
}  // namespace wm::agent
