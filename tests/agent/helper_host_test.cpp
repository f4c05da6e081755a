// The service's side of the remote desktop: one helper process per console session, started on
// demand, its sessions reported as ended once whichever way it goes. The helper here is a coroutine
// that dials the real channel; the console session, the launch and the kill are scripted.
#include "agent/helper_host.hpp"

#include <gtest/gtest.h>

#include "net/event.hpp"
#include "platform/console_session.hpp"
#include "support/manual_clock.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"

namespace wm::agent {
namespace {

using namespace std::chrono_literals;

remote::ControlMsg ControlOf(const char* type, const std::string& id) {
  remote::ControlMsg msg;
  msg.Type = type;
  msg.SessionID = id;
  return msg;
}

std::string Describe(const remote::ControlMsg& msg) {
  std::string text = msg.Type + " " + msg.SessionID;
  if (!msg.Reason.empty()) text += " " + msg.Reason;
  return text;
}

// A service host with a scripted machine around it, on the test's executor.
class HelperRig {
 public:
  explicit HelperRig(Executor executor)
      : executor_(executor), changed_(executor), helpers_(executor) {
    host = std::make_shared<helperHost>(
        executor, "wendmark-agent", Logger::Discard(),
        [this](std::string_view, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& extra) {
          return launch(args, extra);
        },
        [this]() -> Result<uint32_t> {
          if (!console) return Fail(platform::ErrNoActiveSession);
          return *console;
        },
        [this](uint32_t pid) {
          killed.push_back(pid);
          if (helperConn) helperConn->Close();
        });
    host->Clock = &clock;
    host->Start(stop, [this](remote::ControlMsg msg) {
      panel.push_back(Describe(msg));
      changed_.Notify();
    });
  }
  // Ends everything the rig started while it still exists: the host's monitor sleeps on the rig's
  // clock, the helper reads from the rig's channel.
  Task<void> Finish() {
    stop.Fire();
    host->Close();
    if (helperConn) helperConn->Close();
    co_await test::Settle();
  }

  // Waits for the panel to have received `count` messages.
  Task<bool> PanelGot(size_t count) {
    co_return co_await test::WaitUntil(
        changed_, [&] { return panel.size() >= count; }, 5s);
  }
  Task<bool> HelperGot(size_t count) {
    co_return co_await test::WaitUntil(
        changed_, [&] { return helperSaw.size() >= count; }, 5s);
  }

  Stop stop;
  test::ManualClock clock;
  std::shared_ptr<helperHost> host;
  std::optional<uint32_t> console = 1;
  bool helperDials = true;    // false: the helper never connects
  bool stopAtLaunch = false;  // the agent stops while the helper starts
  std::optional<std::string> launchError;
  int launches = 0;
  std::vector<uint32_t> killed;
  std::vector<std::string> panel;      // what reached the panel
  std::vector<std::string> helperSaw;  // what reached the helper
  std::shared_ptr<ipc::Channel> helperConn;

 private:
  Result<uint32_t> launch(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
    if (launchError) return Fail(*launchError);
    ++launches;
    EXPECT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "helper");
    EXPECT_EQ(args[1], "-addr");
    EXPECT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0].first, kHelperTokenVariable);
    if (helperDials) helpers_.Spawn(runHelper(args[2], extra[0].second));
    if (stopAtLaunch) stop.Fire();
    return static_cast<uint32_t>(100 + launches);
  }

  // The helper: records what it is sent until its channel ends.
  Task<void> runHelper(std::string addr, std::string token) {
    auto conn = co_await ipc::Dial(addr, token, Stop());
    CO_ASSERT_TRUE(conn);
    helperConn = std::move(*conn);
    auto mine = helperConn;
    for (;;) {
      auto msg = co_await mine->ReadMsg<remote::ControlMsg>();
      if (!msg) break;
      helperSaw.push_back(Describe(*msg));
      changed_.Notify();
    }
  }

  Executor executor_;
  Event changed_;
  TaskGroup helpers_;
};

TEST(HelperHost, RefusesTheSessionWhenNoHelperCanRun) {
  struct Case {
    const char* name;
    std::function<void(HelperRig&)> arrange;
    std::string reason;
    size_t kills;
  };
  const std::vector<Case> cases = {
      {"nobody at the console", [](HelperRig& rig) { rig.console.reset(); },
       "não há uma sessão ativa na console desta máquina no momento", 0},
      {"launch failed", [](HelperRig& rig) { rig.launchError = "acesso negado"; },
       "não foi possível iniciar o acesso remoto: acesso negado", 0},
      {"helper never connects",
       [](HelperRig& rig) {
         rig.helperDials = false;
         rig.host->ConnectLimit = 100ms;
       },
       "não foi possível iniciar o acesso remoto: o auxiliar não conectou a tempo", 1},
      {"agent stopping meanwhile", [](HelperRig& rig) { rig.stopAtLaunch = true; },
       "não foi possível iniciar o acesso remoto: " + ErrCanceled.Message(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunCoroutine([&](Executor executor) -> Task<void> {
      HelperRig rig(executor);
      c.arrange(rig);
      co_await rig.host->Handle(ControlOf(remote::kRemoteStart, "s1"));
      EXPECT_EQ(rig.panel, std::vector<std::string>{"remote.rejected s1 " + c.reason});
      EXPECT_EQ(rig.killed.size(), c.kills);
      // Nothing was forwarded: a later signal has no helper to go to and no answer.
      co_await rig.host->Handle(ControlOf(remote::kSignal, "s1"));
      EXPECT_EQ(rig.panel.size(), 1u);
      co_await rig.Finish();
    });
  }
}

TEST(HelperHost, OneHelperCarriesBothWaysAndItsEndIsReportedOnce) {
  test::RunCoroutine([](Executor executor) -> Task<void> {
    HelperRig rig(executor);
    co_await rig.host->Handle(ControlOf(remote::kRemoteStart, "s1"));
    co_await rig.host->Handle(ControlOf(remote::kRemoteStart, "s2"));
    co_await rig.host->Handle(ControlOf(remote::kSignal, "s1"));
    CO_ASSERT_TRUE(co_await rig.HelperGot(3));
    EXPECT_EQ(rig.launches, 1);
    EXPECT_EQ(rig.helperSaw,
              (std::vector<std::string>{"remote.start s1", "remote.start s2", "signal s1"}));

    // The helper's messages reach the panel unchanged; s2 ends on the helper's side.
    auto accepted = ControlOf(remote::kRemoteAccepted, "s1");
    (void)co_await rig.helperConn->WriteMsg(accepted);
    auto ended = ControlOf(remote::kRemoteEnded, "s2");
    ended.Reason = "encerrada pelo usuário";
    (void)co_await rig.helperConn->WriteMsg(ended);
    CO_ASSERT_TRUE(co_await rig.PanelGot(2));

    // The helper dies: only s1 is still open.
    rig.helperConn->Close();
    CO_ASSERT_TRUE(co_await rig.PanelGot(3));
    EXPECT_EQ(rig.panel, (std::vector<std::string>{
                             "remote.accepted s1", "remote.ended s2 encerrada pelo usuário",
                             "remote.ended s1 o processo de acesso remoto foi encerrado"}));
    EXPECT_EQ(rig.killed, std::vector<uint32_t>{101});

    // The next start begins again with a new helper.
    co_await rig.host->Handle(ControlOf(remote::kRemoteStart, "s3"));
    EXPECT_EQ(rig.launches, 2);
    co_await rig.Finish();
  });
}

TEST(HelperHost, AnotherConsoleSessionEndsTheHelper) {
  test::RunCoroutine([](Executor executor) -> Task<void> {
    HelperRig rig(executor);
    co_await rig.host->Handle(ControlOf(remote::kRemoteStart, "s1"));
    CO_ASSERT_TRUE(co_await rig.HelperGot(1));
    rig.clock.Advance(kSessionCheckEvery);  // same session: nothing happens
    rig.console = 2;
    rig.clock.Advance(kSessionCheckEvery);
    CO_ASSERT_TRUE(co_await rig.PanelGot(1));
    EXPECT_EQ(rig.panel, std::vector<std::string>{"remote.ended s1 a sessão do usuário mudou"});
    EXPECT_EQ(rig.killed, std::vector<uint32_t>{101});
    co_await rig.Finish();
  });
}

TEST(HelperHost, EveryWayOfStoppingReportsASessionOnce) {
  struct Case {
    const char* name;
    std::function<void(HelperRig&)> first;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"panel lost", [](HelperRig& rig) { rig.host->Disconnected(); },
       "conexão com o painel perdida"},
      {"agent closing", [](HelperRig& rig) { rig.host->Close(); }, "agente encerrado"},
      {"stop signal", [](HelperRig& rig) { rig.stop.Fire(); }, "auxiliar encerrado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunCoroutine([&](Executor executor) -> Task<void> {
      HelperRig rig(executor);
      co_await rig.host->Handle(ControlOf(remote::kRemoteStart, "s1"));
      CO_ASSERT_TRUE(co_await rig.HelperGot(1));
      c.first(rig);
      CO_ASSERT_TRUE(co_await rig.PanelGot(1));
      // The other ways, and the read loop seeing the channel close, find nothing left to report.
      rig.host->Disconnected();
      rig.stop.Fire();
      rig.host->Close();
      co_await test::Settle();
      EXPECT_EQ(rig.panel, std::vector<std::string>{"remote.ended s1 " + c.reason});
      EXPECT_EQ(rig.killed, std::vector<uint32_t>{101});
      co_await rig.Finish();
    });
  }
}

}  // namespace
}  // namespace wm::agent
