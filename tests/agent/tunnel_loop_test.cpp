// The tunnel client's connect and reconnect loop, with a fake dialler and a fake edge over
// in-memory connections, on a manual clock.

#include <gtest/gtest.h>

#include "agent/tunnel.hpp"
#include "net/task_group.hpp"
#include "proto/core/frame.hpp"
#include "proto/messages.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_conn.hpp"
#include "support/run.hpp"

namespace wm::agent {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;
using test::MemoryConn;
using test::RunCoroutine;
using test::Settle;

// Answers the agent's hello on the control stream with `welcome`, then ends the connection when
// `hangUp` is set, or keeps it until the agent closes it.
Task<void> FakeEdge(std::unique_ptr<MemoryConn> conn, proto::Welcome welcome, bool hangUp) {
  proto::FrameDecoder decoder;
  for (;;) {
    auto frame = decoder.Next();
    if (!frame) co_return;
    if (!*frame) {
      auto room = decoder.Prepare(65536);
      auto n = co_await conn->Read(room);
      if (!n) co_return;
      decoder.Commit(*n);
      continue;
    }
    // The hello arrives in one write, so its first PSH is all of it.
    if ((*frame)->header.cmd != proto::MuxCmd::PSH || (*frame)->header.streamId != 3) continue;
    auto body = proto::FrameMessage(EncodeJson(welcome));
    co_await conn->Write(proto::BuildFrame(proto::MuxCmd::PSH, 3, *body));
    if (hangUp) conn->CloseWrite();
  }
}

struct TunnelHarness {
  explicit TunnelHarness(Executor ex) : edges(ex) {
    config.EdgeURL = "wss://edge.example/";
    config.Ticket = "t";
    config.Logger = Logger::Discard();
    config.Clock = &clock;
    config.OnConnected = [this](const auto&) { ++connected; };
    config.OnDisconnected = [this](const Error&) { ++disconnected; };
    config.Dial = [this, ex](std::string url, Stop) -> Task<Result<std::unique_ptr<Conn>>> {
      urls.push_back(url);
      if (plan.empty() || !plan.front()) {
        if (!plan.empty()) plan.erase(plan.begin());
        co_return Fail("conexão recusada");
      }
      plan.erase(plan.begin());
      auto [agent, edge] = MemoryConn::Pair(ex);
      edges.Spawn(FakeEdge(std::move(edge), welcome, hangUp));
      co_return std::unique_ptr<Conn>(std::move(agent));
    };
  }

  ManualClock clock;
  Config config;
  TaskGroup edges;
  std::vector<bool> plan;  // per dial: reach the edge or fail; failing once it runs out
  proto::Welcome welcome;
  bool hangUp = true;
  std::vector<std::string> urls;
  int connected = 0;
  int disconnected = 0;
};

TEST(TunnelLoop, BacksOffAfterFailuresAndRestartsAfterAConnection) {
  RunCoroutine([](Executor ex) -> Task<void> {
    TunnelHarness h(ex);
    // Three failures, a session that the edge ends, then failures until the stop.
    h.plan = {false, false, false, true};
    Stop stop;
    std::optional<Result<void>> result;
    TaskGroup run(ex);
    run.Spawn([](Stop stop, Config config, auto& result) -> Task<void> {
      result = co_await agent::Run(stop, std::move(config));
    }(stop, h.config, result));
    for (int i = 0; i < 5; ++i) {
      co_await Settle();
      EXPECT_TRUE(h.clock.AdvanceToNextWake());
    }
    co_await Settle();
    stop.Fire();
    co_await run.Wait();

    CO_ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(!*result && result->error().Is(ErrCanceled));
    EXPECT_EQ(h.urls.front(), "wss://edge.example/_wendmark/connect");
    EXPECT_EQ(h.connected, 1);
    EXPECT_EQ(h.disconnected, 1);
    // Waits of 1, 2 and 4 s (plus up to half again of jitter); 1 s after the connected session.
    const auto& slept = h.clock.Slept();
    CO_ASSERT_TRUE(slept.size() >= 5u);
    std::vector<std::chrono::milliseconds> bases = {1s, 2s, 4s, 1s, 2s};
    for (size_t i = 0; i < bases.size(); ++i) {
      EXPECT_GE(slept[i], bases[i]) << i;
      EXPECT_LE(slept[i], bases[i] + bases[i] / 2) << i;
    }
    co_await h.edges.Shutdown(0s);
  });
}

TEST(TunnelLoop, ARefusalEndsTheLoopWithoutRetrying) {
  RunCoroutine([](Executor ex) -> Task<void> {
    TunnelHarness h(ex);
    h.plan = {true};
    h.welcome.Error = "ticket inválido";
    auto result = co_await agent::Run(Stop(), h.config);
    CO_ASSERT_TRUE(!result.has_value());
    const auto* rejected = result.error().As<RejectedError>();
    CO_ASSERT_TRUE(rejected != nullptr);
    EXPECT_EQ(rejected->Reason, "ticket inválido");
    EXPECT_EQ(result.error().Message(), "edge recusou a conexão: ticket inválido");
    EXPECT_TRUE(h.clock.Slept().empty());
    EXPECT_EQ(h.connected, 0);
    co_await h.edges.Shutdown(0s);
  });
}

TEST(TunnelLoop, StopEndsAConnectedSession) {
  RunCoroutine([](Executor ex) -> Task<void> {
    TunnelHarness h(ex);
    h.plan = {true};
    h.hangUp = false;
    Stop stop;
    std::optional<Result<void>> result;
    TaskGroup run(ex);
    run.Spawn([](Stop stop, Config config, auto& result) -> Task<void> {
      result = co_await agent::Run(stop, std::move(config));
    }(stop, h.config, result));
    co_await Settle();
    EXPECT_EQ(h.connected, 1);
    stop.Fire();
    co_await run.Wait();
    EXPECT_TRUE(result && !*result && result->error().Is(ErrCanceled));
    EXPECT_TRUE(h.clock.Slept().empty());
    co_await h.edges.Wait();
  });
}

}  // namespace
}  // namespace wm::agent
