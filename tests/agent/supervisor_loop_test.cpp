// The supervisor's poll loop with a fake panel and a fake tunnel client, on a manual clock.

#include <gtest/gtest.h>

#include "agent/status.hpp"
#include "agent/supervisor.hpp"
#include "net/event.hpp"
#include "net/task_group.hpp"
#include "support/manual_clock.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace wm::agent {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;
using test::RunCoroutine;
using test::Settle;

SessionResult Tunnels(std::vector<RemoteTunnel> tunnels, std::string ticket = "t1") {
  SessionResult s;
  s.EdgeURL = "wss://edge.example";
  s.Ticket = std::move(ticket);
  s.PollSeconds = 30;
  s.Tunnels = std::move(tunnels);
  return s;
}

const RemoteTunnel kWeb{"web", "http", "web", 0, "127.0.0.1:80"};
const RemoteTunnel kSsh{"ssh", "tcp", "", 40022, "127.0.0.1:22"};

// What the fake panel answers, poll after poll, and what the fake tunnel client was asked.
struct SupervisorHarness {
  explicit SupervisorHarness(Executor ex)
      : supervisor(ControlPlane{"http://127.0.0.1:9"}, 7, *crypto::Ed25519PrivateKey::Generate()),
        tunnelsEnded(ex) {
    supervisor.Logger = Logger::Discard();
    supervisor.Clock = &clock;
    supervisor.StatusPath = dir.Path("status.json");
    supervisor.PollPanel = [this](const Stop&, bool connected,
                                  std::vector<proto::TunnelStatus>) -> Task<Result<SessionResult>> {
      pollTimes.push_back(clock.Now());
      reportedConnected.push_back(connected);
      auto answer = answers.empty() ? Result<SessionResult>(Tunnels({})) : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      co_return answer;
    };
    supervisor.RunTunnels = [this](Stop stop, Config config) -> Task<Result<void>> {
      ++started;
      tickets.push_back(config.TicketFunc());
      names.clear();
      for (const auto& t : config.Tunnels) names.push_back(t.Spec.Name);
      if (config.OnConnected) config.OnConnected({});
      Event woken(co_await asio::this_coro::executor);
      StopHook hook(stop, co_await asio::this_coro::executor, [&woken] { woken.Notify(); });
      while (!stop.Fired()) co_await woken.Wait();
      ++stopped;
      co_return Fail(stop.Err());
    };
  }

  // Lets the loop run to its next wait, then moves the clock from wait to wait (the control
  // channel's reconnect waits too) until the panel was polled again.
  Task<void> NextPoll() {
    co_await Settle();
    const size_t polls = pollTimes.size();
    while (pollTimes.size() == polls && clock.AdvanceToNextWake()) co_await Settle();
  }

  testing::TempDir dir;
  ManualClock clock;
  Supervisor supervisor;
  Event tunnelsEnded;
  std::vector<Result<SessionResult>> answers;
  std::vector<Clock::TimePoint> pollTimes;
  std::vector<bool> reportedConnected;
  std::vector<std::string> tickets;
  std::vector<std::string> names;
  int started = 0;
  int stopped = 0;
};

// The panel's refusal with `code`.
Error PanelRefusal(std::string code) {
  return NewAPIError(APIError{401, std::move(code), "recusado"});
}

TEST(SupervisorLoop, FollowsThePanelsTunnelList) {
  RunCoroutine([](Executor ex) -> Task<void> {
    SupervisorHarness h(ex);
    const auto start = h.clock.Now();
    h.answers = {Tunnels({kWeb}, "t1"), Tunnels({kWeb}, "t2"), Tunnels({kWeb, kSsh}, "t3"),
                 Tunnels({})};
    Stop stop;
    TaskGroup run(ex);
    std::optional<Result<void>> result;
    run.Spawn([](Supervisor& s, Stop stop, auto& result) -> Task<void> {
      result = co_await s.Run(stop);
    }(h.supervisor, stop, result));

    // The first poll at once starts the tunnels.
    co_await Settle();
    EXPECT_EQ(h.started, 1);
    EXPECT_EQ(h.tickets, std::vector<std::string>{"t1"});
    // A new ticket alone keeps them running; the next poll after the panel's 30 s.
    co_await h.NextPoll();
    EXPECT_EQ(h.started, 1);
    EXPECT_EQ(h.reportedConnected.back(), true);
    // A changed list restarts them.
    co_await h.NextPoll();
    EXPECT_EQ(h.started, 2);
    EXPECT_EQ(h.stopped, 1);
    EXPECT_EQ(h.tickets.back(), "t3");
    EXPECT_EQ(h.names, (std::vector<std::string>{"web", "ssh"}));
    // An empty list stops them.
    co_await h.NextPoll();
    EXPECT_EQ(h.stopped, 2);
    EXPECT_EQ(h.reportedConnected.back(), true);
    co_await h.NextPoll();
    EXPECT_EQ(h.reportedConnected.back(), false);

    std::vector<Clock::TimePoint> expected = {start, start + 30s, start + 60s, start + 90s,
                                              start + 120s};
    EXPECT_EQ(h.pollTimes, expected);
    auto status = ReadStatus(h.dir.Path("status.json"));
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(status.value_or(Status{}).MachineID, 7);

    stop.Fire();
    co_await run.Wait();
    EXPECT_TRUE(result && !*result && result->error().Is(ErrCanceled));
  });
}

TEST(SupervisorLoop, FailuresKeepTheTunnelsAndRefusalsStopThem) {
  RunCoroutine([](Executor ex) -> Task<void> {
    SupervisorHarness h(ex);
    const auto start = h.clock.Now();
    h.answers = {Tunnels({kWeb}), Fail(Error("painel fora do ar")), Tunnels({kWeb}),
                 Fail(PanelRefusal("AGENT_NOT_PAIRED")), Tunnels({kWeb})};
    Stop stop;
    TaskGroup run(ex);
    run.Spawn([](Supervisor& s, Stop stop) -> Task<void> { (void)co_await s.Run(stop); }(
                                               h.supervisor, stop));
    co_await Settle();
    EXPECT_EQ(h.started, 1);
    // A failed poll keeps the tunnels and tries again after 10 s.
    co_await h.NextPoll();
    EXPECT_EQ(h.stopped, 0);
    co_await h.NextPoll();
    EXPECT_EQ(h.started, 1);
    // A refusal stops them and waits 60 s.
    co_await h.NextPoll();
    EXPECT_EQ(h.stopped, 1);
    co_await h.NextPoll();
    EXPECT_EQ(h.started, 2);

    std::vector<Clock::TimePoint> expected = {start, start + 30s, start + 40s, start + 70s,
                                              start + 130s};
    EXPECT_EQ(h.pollTimes, expected);
    stop.Fire();
    co_await run.Wait();
    EXPECT_EQ(h.stopped, 2);
  });
}

TEST(SupervisorLoop, StartsThePrivateNetworkOnlyWithAMeshKey) {
  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "mesh key" : "no mesh key");
    RunCoroutine([withKey](Executor ex) -> Task<void> {
      SupervisorHarness h(ex);
      if (withKey) h.supervisor.MeshKey = std::string(64, 'a');
      int started = 0;
      bool stopped = false;
      h.supervisor.NetworkManager = [&](Stop stop,
                                        std::function<void(std::string)> reportIP) -> Task<void> {
        ++started;
        reportIP("10.9.0.2");
        Event woken(co_await asio::this_coro::executor);
        StopHook hook(stop, co_await asio::this_coro::executor, [&woken] { woken.Notify(); });
        while (!stop.Fired()) co_await woken.Wait();
        stopped = true;
      };
      Stop stop;
      TaskGroup run(ex);
      run.Spawn([](Supervisor& s, Stop stop) -> Task<void> { (void)co_await s.Run(stop); }(
                                                 h.supervisor, stop));
      // The address it reports reaches the status file at the next poll.
      co_await h.NextPoll();
      auto status = ReadStatus(h.dir.Path("status.json"));
      EXPECT_EQ(status.value_or(Status{}).MeshIP, withKey ? "10.9.0.2" : "");
      stop.Fire();
      co_await run.Wait();
      EXPECT_EQ(started, withKey ? 1 : 0);
      // Run waited for it.
      EXPECT_EQ(stopped, withKey);
    });
  }
}

}  // namespace
}  // namespace wm::agent
