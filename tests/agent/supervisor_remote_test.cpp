// The supervisor's calls to the remote-access host, against the development server's panel.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/config.hpp"
#include "agent/supervisor.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "net/runtime.hpp"
#include "support/devserver.hpp"
#include "support/temp_dir.hpp"

namespace wm::agent {
namespace {

using namespace std::chrono_literals;

// Records what the supervisor asks of the remote-access host, and lets the test wait for it.
class FakeRemote final : public RemoteHost {
 public:
  // Keeps only a reference to the server, so the DevServer must outlive this object; the test
  // holds both for its whole body.
  explicit FakeRemote(const testing::DevServer& server) : server_(server) {}

  // Asks the dev server which control-channel connections have been attempted. A non-empty list,
  // or a failed query, records "Start tarde demais", so the plain "Start" expected at the end
  // shows Start ran before the supervisor dialled the panel.
  void Start(const Stop&, std::function<void(remote::ControlMsg)> send) override {
    // Nothing has tried to open the control channel yet.
    auto attempts = server_.Admin("GET", "control/connections");
    record("Start" + std::string(attempts && attempts->empty() ? "" : " tarde demais"));
    // The sender is stored under mu_ because Handle reads it from the supervisor's thread.
    std::lock_guard lock(mu_);
    send_ = std::move(send);
  }

  Task<void> Handle(remote::ControlMsg msg) override {
    record("Handle " + msg.SessionID);
    // Only remote.start gets a reply; other messages such as remote.end are just recorded.
    if (msg.Type == remote::kRemoteStart) {
      remote::ControlMsg answer;
      answer.Type = remote::kRemoteAccepted;
      answer.SessionID = msg.SessionID;
      // Copies the sender under the lock and calls it after the lock is released, so the send runs
      // without holding the mutex that record and WaitFor also take.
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
    // On timeout it still returns the calls so far, without reporting failure; the caller's later
    // assertions catch a missing call.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ready(calls_); });
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    // Wakes every WaitFor so its predicate is checked again over the longer list.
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
  // Returns false if the text has not appeared within 20 s, which the test turns into a failed
  // assertion.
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
  // Start sets skip when no dev server can run here, and fills why in either failure case.
  auto server = testing::DevServer::Start(why, skip);
  if (skip) GTEST_SKIP() << why;
  ASSERT_NE(server, nullptr) << why;

  auto key = *crypto::Ed25519PrivateKey::Generate();
  auto machine = server->Admin("POST", "machines",
                               {{"public_key", Base64Encode(key.Public(), kBase64RawURL)}});
  ASSERT_TRUE(machine) << machine.error().Message();
  // The panel's id for the new machine names both the supervisor's identity and the control path
  // used below.
  const int64_t id = (*machine)["id"].get<int64_t>();
  const std::string control = "machines/" + std::to_string(id) + "/control";

  auto remote = std::make_shared<FakeRemote>(*server);
  // Builds a predicate that counts exact matches of one call string.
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
  // The supervisor runs its own event loop on a separate thread, while this thread blocks on
  // condition variables.
  std::thread agent(
      [&] { RunTask<void>([&](Executor) -> Task<void> { (void)co_await supervisor.Run(stop); }); });
  // Fires stop and joins on every exit, including an early ASSERT return; destroying a
  // still-joinable std::thread would terminate the process.
  struct StopOnExit {
    Stop& stop;
    std::thread& thread;
    ~StopOnExit() {
      stop.Fire();
      if (thread.joinable()) thread.join();
    }
  } stopOnExit{stop, agent};

  // Waits for the connected log line so the messages below go to an open channel.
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
  // Defaults to true so a missing "binary" field fails the check.
  EXPECT_EQ((*sent)[0].value("binary", true), false);

  stop.Fire();
  agent.join();
  auto calls = remote->WaitFor([](const auto&) { return true; });
  // Only the first five calls are fixed; later ones depend on whether the channel reconnected
  // before stop fired.
  const std::vector<std::string> first(calls.begin(),
                                       calls.begin() + std::min<size_t>(5, calls.size()));
  EXPECT_EQ(first, (std::vector<std::string>{"Start", "Handle a", "Handle b", "Handle c",
                                             "Disconnected"}));
  // Stopping closes the host once; the channel may or may not have been back by then.
  EXPECT_EQ(count("Close")(calls), 1);
  EXPECT_EQ(count("Start")(calls), 1);
  // One Disconnected comes from the dropped channel, and a second may come if a reconnected
  // channel is lost when stopping.
  EXPECT_LE(count("Disconnected")(calls), 2);
}

}  // namespace
}  // namespace wm::agent
