/*
 * Tests the wrapper that WithTerminal puts around a remote host. The wrapper handles the messages
 * of sessions opened with kind "terminal" and passes the rest to an inner host, which may be null.
 * An environment switch read when the wrapper is built can turn terminals off. The fixture swaps
 * in a fake API and a scripted shell before Start, and an EventLog records what the wrapper sends
 * back to the panel. HandleAll feeds messages one after another, so each is fully handled before
 * the next arrives.
 */
#include "agent/terminal_host.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/host.hpp"
#include "support/fake_terminal.hpp"
#include "support/run.hpp"

namespace wm::agent {
namespace {

// The desktop side: records what reaches it.
class RecordingHost final : public RemoteHost {
 public:
  // The sender is dropped; only the call itself is recorded.
  void Start(const Stop&, std::function<void(remote::ControlMsg)>) override {
    calls.push_back("Start");
  }
  Task<void> Handle(remote::ControlMsg msg) override {
    calls.push_back("Handle " + msg.Type + " " + msg.SessionID);
    co_return;
  }
  void Disconnected() override { calls.push_back("Disconnected"); }
  void Close() override { calls.push_back("Close"); }

  std::vector<std::string> calls;
};

// Leaving kind empty makes a session that is not a terminal.
remote::ControlMsg Msg(const char* type, const std::string& id, const char* kind = "") {
  remote::ControlMsg msg;
  msg.Type = type;
  msg.SessionID = id;
  msg.Kind = kind;
  return msg;
}

// Awaits each Handle in turn inside one coroutine run, so the order of messages is kept.
void HandleAll(RemoteHost& host, const std::vector<remote::ControlMsg>& msgs) {
  test::RunCoroutine([&](Executor) -> Task<void> {
    for (const auto& msg : msgs) co_await host.Handle(msg);
  });
}

TEST(TerminalSwitch, ValuesThatTurnTheTerminalOff) {
  struct Case {
    const char* value;
    bool off;
  };
  // Whitespace is trimmed and case ignored, including the accented "NÃO". "offline" stays on, so
  // the word must match whole, and an empty value leaves the terminal on.
  for (const auto& c : std::vector<Case>{{"0", true},
                                         {"nao", true},
                                         {"não", true},
                                         {"NÃO", true},
                                         {" OFF ", true},
                                         {"\tfalse\n", true},
                                         {"False", true},
                                         {"1", false},
                                         {"yes", false},
                                         {"", false},
                                         {"offline", false}}) {
    EXPECT_EQ(TerminalSwitchedOff(c.value), c.off) << '"' << c.value << '"';
  }
}

class TerminalHostTest : public ::testing::Test {
 protected:
  // Unsets the switch so a value set in one test cannot reach the next.
  ~TerminalHostTest() override { (void)platform::Unsetenv(kTerminalSwitch); }

  // A host whose manager runs on the fakes and tells `events`.
  std::shared_ptr<terminalHost> FakeHost(std::shared_ptr<RemoteHost> inner,
                                         test::EventLog& events) {
    auto host = WithTerminal(std::move(inner), Logger::Discard());
    // API and shell must be set before Start so the terminal manager uses the fakes.
    host->Terminal().API = api_;
    host->Terminal().StartShell = test::FakeShellProvider(script_);
    host->Start(Stop(), events.Sender());
    return host;
  }
  std::shared_ptr<terminalHost> FakeHost(std::shared_ptr<RemoteHost> inner) {
    return FakeHost(std::move(inner), events_);
  }

  test::EventLog events_;
  std::shared_ptr<test::FakeApi> api_ = std::make_shared<test::FakeApi>();
  std::shared_ptr<test::ShellScript> script_ = std::make_shared<test::ShellScript>();
};

TEST_F(TerminalHostTest, SwitchReadWhenTheHostIsBuilt) {
  // Either off value rejects a terminal request with the kTerminalSwitchedOff reason and writes no
  // log line.
  for (const char* value : {" OFF ", "NÃO"}) {
    ASSERT_TRUE(platform::Setenv(kTerminalSwitch, value));
    auto log = std::make_shared<StringSink>();
    auto host = WithTerminal(nullptr, Logger(log));
    test::EventLog events;
    host->Start(Stop(), events.Sender());
    HandleAll(*host, {Msg(remote::kRemoteStart, "t", "terminal")});
    EXPECT_EQ(events.Events(),
              std::vector<std::string>{std::string("remote.rejected t ") + kTerminalSwitchedOff})
        << value;
    EXPECT_EQ(log->Contents(), "");
  }
  // With an on value the provider is the system's own; the two are compared as booleans because
  // that provider may be empty.
  for (const char* value : {"1", "yes"}) {
    ASSERT_TRUE(platform::Setenv(kTerminalSwitch, value));
    auto host = WithTerminal(nullptr, Logger::Discard());
    EXPECT_EQ(static_cast<bool>(host->Terminal().StartShell),
              static_cast<bool>(platform::SystemShellProvider()))
        << value;
    EXPECT_EQ(host->Terminal().DisabledReason, "") << value;
  }
}

// The host as `run` builds it, with the system's own provider: Windows has no shell and refuses
// with its text and no log line; elsewhere the request is accepted.
TEST_F(TerminalHostTest, TheSystemsProviderDecides) {
  auto log = std::make_shared<StringSink>();
  auto host = WithTerminal(nullptr, Logger(log));
  host->Terminal().API = api_;
  test::EventLog events;
  host->Start(Stop(), events.Sender());
  HandleAll(*host, {Msg(remote::kRemoteStart, "t", "terminal")});
  // Windows has no shell provider, so the request is refused; any other system accepts it.
  if (platform::kSystem == "windows") {
    EXPECT_EQ(
        events.Events(),
        std::vector<std::string>{"remote.rejected t terminal remoto não suportado neste sistema"});
    EXPECT_EQ(log->Contents(), "");
  } else {
    EXPECT_EQ(events.Events(), std::vector<std::string>{"remote.accepted t"});
  }
  host->Close();
}

TEST_F(TerminalHostTest, TerminalMessagesAreTakenOutBeforeTheDesktop) {
  auto inner = std::make_shared<RecordingHost>();
  auto host = FakeHost(inner);
  remote::ControlMsg offer = Msg(remote::kSignal, "t");
  // A signal carrying an SDP offer for the terminal session; the desktop session gets a copy of
  // the same data.
  offer.Data = remote::Signal{remote::SessionDescription{"offer", "v=0"}, std::nullopt};
  remote::ControlMsg desktopSignal = Msg(remote::kSignal, "d");
  desktopSignal.Data = offer.Data;
  HandleAll(*host,
            {Msg(remote::kRemoteStart, "t", "terminal"), Msg(remote::kRemoteStart, "d"), offer,
             desktopSignal, Msg(remote::kRemoteEnd, "d"), Msg(remote::kRemoteEnd, "t")});
  // The inner host sees Start and every message of session d, but none of session t.
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"Start", "Handle remote.start d",
                                                    "Handle signal d", "Handle remote.end d"}));
  // The terminal's offer reaches the first connection made through the fake API.
  EXPECT_EQ(api_->Made(0)->Calls(), std::vector<std::string>{"remota offer v=0"});
  // remote.end for the terminal produces a remote.ended event giving the technician as the cause.
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"remote.accepted t", "signal t",
                                                        "remote.ended t encerrado pelo técnico"}));
}

TEST_F(TerminalHostTest, WithoutDesktopHostOtherMessagesAreDropped) {
  // With a null inner host, non-terminal messages produce no events, and Disconnected and Close
  // still run without an inner host to tell.
  auto host = FakeHost(nullptr);
  HandleAll(*host, {Msg(remote::kRemoteStart, "d"), Msg(remote::kRemoteEnd, "d")});
  EXPECT_TRUE(events_.Events().empty());
  host->Disconnected();
  host->Close();
}

TEST_F(TerminalHostTest, DisconnectAndCloseEndTerminalsThenTellTheDesktop) {
  struct Case {
    std::function<void(RemoteHost&)> act;
    std::string reason;
    std::string innerCall;
  };
  // Each action ends the open terminal with its own reason and passes the same call on to the
  // inner host.
  for (const auto& c : std::vector<Case>{
           {[](RemoteHost& h) { h.Disconnected(); }, "conexão com o painel perdida",
            "Disconnected"},
           {[](RemoteHost& h) { h.Close(); }, "agente encerrado", "Close"},
       }) {
    // A fresh EventLog per case keeps the events of the first case out of the second.
    test::EventLog events;
    auto inner = std::make_shared<RecordingHost>();
    auto host = FakeHost(inner, events);
    HandleAll(*host, {Msg(remote::kRemoteStart, "t", "terminal")});
    c.act(*host);
    EXPECT_EQ(events.Events(),
              (std::vector<std::string>{"remote.accepted t", "remote.ended t " + c.reason}));
    EXPECT_EQ(inner->calls, (std::vector<std::string>{"Start", c.innerCall}));
  }
}

}  // namespace
}  // namespace wm::agent
