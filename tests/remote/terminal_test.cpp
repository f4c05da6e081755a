#include "remote/terminal.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_terminal.hpp"

namespace wm::remote {
namespace {

using namespace std::chrono_literals;
using test::FakeChannel;
using test::FakePeerConnection;
using webrtc::PeerConnectionState;

class TerminalTest : public ::testing::Test {
 public:  // the case tables act on the fixture
  TerminalTest() {
    manager_.Send = events_.Sender();
    manager_.Logger = wm::Logger(log_);
    manager_.API = api_;
    manager_.StartShell = test::FakeShellProvider(script_);
  }

  static ControlMsg Msg(const char* type, const std::string& id) {
    ControlMsg msg;
    msg.Type = type;
    msg.SessionID = id;
    return msg;
  }
  static ControlMsg Start(const std::string& id) {
    ControlMsg msg = Msg(kRemoteStart, id);
    msg.Kind = kTerminalKind;
    msg.Viewer = "Ana";
    return msg;
  }
  static ControlMsg Offer(const std::string& id, const char* type = "offer") {
    ControlMsg msg = Msg(kSignal, id);
    msg.Data = Signal{SessionDescription{type, "v=0 oferta"}, std::nullopt};
    return msg;
  }
  static ControlMsg Candidate(const std::string& id, const std::string& text) {
    ControlMsg msg = Msg(kSignal, id);
    msg.Data = Signal{std::nullopt, ICECandidate{text, "0", 0, std::nullopt}};
    return msg;
  }

  // An accepted session whose "terminal" channel is open with a shell behind it.
  std::shared_ptr<FakeChannel> OpenTerminal(const std::string& id, size_t index = 0) {
    manager_.Handle(Start(id));
    auto pc = api_->Made(index);
    EXPECT_NE(pc, nullptr);
    auto channel = std::make_shared<FakeChannel>(kTerminalLabel, &events_);
    pc->FireChannel(channel);
    channel->FireOpen();
    return channel;
  }

  std::string Reason(size_t i) { return events_.Sent().at(i).Reason; }

  std::shared_ptr<StringSink> log_ = std::make_shared<StringSink>();
  test::EventLog events_;
  std::shared_ptr<test::FakeApi> api_ = std::make_shared<test::FakeApi>();
  std::shared_ptr<test::ShellScript> script_ = std::make_shared<test::ShellScript>();
  // Last: gone before what its sessions use.
  TerminalManager manager_;
};

TEST_F(TerminalTest, RefusalsLeaveNoSessionAndNoLogLine) {
  struct Case {
    bool provider;
    std::string disabledReason;
    std::string apiFailure;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {false, "", "", "terminal remoto não suportado neste sistema"},
           {false, "desligado aqui", "", "desligado aqui"},
           {true, "", "sem sockets", "falha ao iniciar o terminal: sem sockets"},
       }) {
    test::EventLog events;
    auto log = std::make_shared<StringSink>();
    auto api = std::make_shared<test::FakeApi>();
    api->failure = c.apiFailure;
    TerminalManager m;
    m.Send = events.Sender();
    m.Logger = wm::Logger(log);
    m.API = api;
    if (c.provider) m.StartShell = test::FakeShellProvider(script_);
    m.DisabledReason = c.disabledReason;
    m.Handle(Start("t1"));
    EXPECT_EQ(events.Events(), std::vector<std::string>{"remote.rejected t1 " + c.want});
    EXPECT_FALSE(m.Owns("t1"));
    EXPECT_EQ(log->Contents(), "");
  }
}

TEST_F(TerminalTest, TwoSessionsAreAcceptedWithTheirIceServers) {
  ControlMsg first = Start("a");
  first.ICEServers = {ICEServer{{"turn:t:3478"}, "u", "c", "password"}};
  manager_.RelayOnly = true;
  manager_.Handle(first);
  manager_.Handle(Start("b"));
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"remote.accepted a", "remote.accepted b"}));
  EXPECT_TRUE(manager_.Owns("a"));
  EXPECT_TRUE(manager_.Owns("b"));
  EXPECT_FALSE(manager_.Owns("c"));
  const auto& config = api_->Made(0)->Config();
  ASSERT_EQ(config.iceServers.size(), 1u);
  EXPECT_EQ(config.iceServers[0].urls, std::vector<std::string>{"turn:t:3478"});
  EXPECT_EQ(config.iceServers[0].username, "u");
  EXPECT_EQ(config.iceServers[0].credential, "c");
  EXPECT_EQ(config.policy, webrtc::IceTransportPolicy::kRelay);
  EXPECT_NE(log_->Contents().find(R"(msg="terminal remoto autorizado" sessao=a tecnico=Ana)"),
            std::string::npos)
      << log_->Contents();
}

TEST_F(TerminalTest, CandidatesBeforeTheOfferAreHeldThenAddedInOrder) {
  manager_.Handle(Start("s"));
  auto pc = api_->Made(0);
  manager_.Handle(Candidate("s", "candidate:1"));
  manager_.Handle(Candidate("s", "candidate:2"));
  EXPECT_TRUE(pc->Calls().empty());

  manager_.Handle(Offer("s"));
  manager_.Handle(Candidate("s", "candidate:3"));
  EXPECT_EQ(pc->Calls(),
            (std::vector<std::string>{"remota offer v=0 oferta", "candidato candidate:1",
                                      "candidato candidate:2", "candidato candidate:3"}));

  auto sent = events_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      EncodeJson(sent[1]),
      R"({"type":"signal","session_id":"s","data":{"sdp":{"type":"answer","sdp":"v=0 resposta"}}})");

  // Local candidates go out alone; the end of gathering does not.
  pc->FireCandidate(webrtc::IceCandidateInit{"candidate:9", "0", 0, "uf"});
  pc->FireCandidate(std::nullopt);
  sent = events_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(EncodeJson(sent[2]),
            R"({"type":"signal","session_id":"s","data":{"candidate":{"candidate":"candidate:9",)"
            R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"uf"}}})");
}

TEST_F(TerminalTest, ANonOfferIsLoggedAndTheSessionGoesOn) {
  manager_.Handle(Start("s"));
  manager_.Handle(Offer("s", "answer"));
  EXPECT_NE(log_->Contents().find(R"x(level=WARN msg="sinalização inválida (terminal)" sessao=s)x"
                                  R"( err="esperava uma oferta SDP")"),
            std::string::npos)
      << log_->Contents();
  EXPECT_TRUE(manager_.Owns("s"));
  EXPECT_TRUE(api_->Made(0)->Calls().empty());
}

TEST_F(TerminalTest, ResizeAndInputReachTheShell) {
  auto channel = OpenTerminal("s");
  channel->FireText(R"({"t":"resize","cols":0,"rows":40})");
  channel->FireText(R"({"t":"resize","cols":120,"rows":0})");
  channel->FireText(R"({"t":"mover","cols":10,"rows":10})");
  channel->FireText("não é json");
  channel->FireText(R"({"t":"resize","cols":120,"rows":40})");
  channel->FireBinary("ls ");
  channel->FireBinary("-l\r");
  std::lock_guard lock(script_->mu);
  EXPECT_EQ(script_->sizes,
            (std::vector<std::pair<uint16_t, uint16_t>>{{kTermColumns, kTermRows}, {120, 40}}));
  EXPECT_EQ(script_->input, "ls -l\r");
}

TEST_F(TerminalTest, OutputIsSplitAndTheEndComesAfterIt) {
  auto channel = OpenTerminal("s");
  std::string big(70000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  script_->Print(big);
  script_->Print("fim");
  script_->Exit();
  ASSERT_TRUE(events_.WaitForEvent("remote.ended s o shell terminou"));
  EXPECT_EQ(channel->Sizes(), (std::vector<size_t>{32768, 32768, 4464, 3}));
  auto received = channel->Received();
  EXPECT_EQ(std::string(received.begin(), received.end()), big + "fim");
  auto events = events_.Events();
  EXPECT_EQ(events.back(), "remote.ended s o shell terminou");
  EXPECT_EQ(events[events.size() - 2], "saida 3");
  EXPECT_FALSE(manager_.Owns("s"));
  EXPECT_EQ(api_->Made(0)->Closes(), 1);
}

TEST_F(TerminalTest, SessionEndsOnShellAndChannelFailures) {
  struct Case {
    std::string name;
    std::function<void(TerminalTest&, FakeChannel&)> act;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"escrita falha",
            [](TerminalTest&t, FakeChannel&ch) {
              {
                std::lock_guard lock(t.script_->mu);
                t.script_->failWrite = true;
              }
              ch.FireBinary("x");
            },
            "o shell terminou"},
           {"envio falha",
            [](TerminalTest&t, FakeChannel&ch) {
              ch.FailSends();
              t.script_->Print("saída");
            },
            "falha ao enviar ao técnico"},
       }) {
    SCOPED_TRACE(c.name);
    // A closed shell fails every read of its script: each case gets its own.
    script_ = std::make_shared<test::ShellScript>();
    manager_.StartShell = test::FakeShellProvider(script_);
    auto channel = OpenTerminal(c.name, api_->Made(0) ? 1 : 0);
    c.act(*this, *channel);
    ASSERT_TRUE(events_.WaitForEvent("remote.ended " + c.name + " " + c.reason));
  }
}

TEST_F(TerminalTest, ShellThatFailsToStartEndsTheSession) {
  manager_.StartShell = test::FakeShellProvider(script_, "sem pty");
  OpenTerminal("s");
  EXPECT_EQ(events_.Events().back(), "remote.ended s falha ao abrir o shell: sem pty");
  EXPECT_FALSE(manager_.Owns("s"));
}

TEST_F(TerminalTest, OtherChannelsAreClosedAtOnce) {
  auto terminal = OpenTerminal("s");
  auto other = std::make_shared<FakeChannel>("chat", &events_);
  api_->Made(0)->FireChannel(other);
  EXPECT_TRUE(other->Closed());
  EXPECT_TRUE(manager_.Owns("s"));
  terminal->FireBinary("ok");
  std::lock_guard lock(script_->mu);
  EXPECT_EQ(script_->input, "ok");
}

TEST_F(TerminalTest, ConnectionStatesAndTheTechnicianEndSessions) {
  struct Case {
    std::string id;
    std::function<void(TerminalTest&, FakePeerConnection&)> act;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"f",
            [](TerminalTest&, FakePeerConnection&pc) {
              pc.FireState(PeerConnectionState::kFailed);
            },
            "falha na conexão WebRTC"},
           {"c",
            [](TerminalTest&, FakePeerConnection&pc) {
              pc.FireState(PeerConnectionState::kClosed);
            },
            "conexão encerrada"},
           {"e",
            [](TerminalTest&t, FakePeerConnection&) { t.manager_.Handle(Msg(kRemoteEnd, "e")); },
            "encerrado pelo técnico"},
       }) {
    SCOPED_TRACE(c.id);
    manager_.Handle(Start(c.id));
    auto pc = api_->Made(events_.Sent().size() / 2);  // one accepted and one ended per case
    ASSERT_NE(pc, nullptr);
    pc->FireState(PeerConnectionState::kConnecting);
    pc->FireState(PeerConnectionState::kConnected);
    pc->FireState(PeerConnectionState::kDisconnected);
    EXPECT_TRUE(manager_.Owns(c.id));
    c.act(*this, *pc);
    EXPECT_EQ(events_.Events().back(), "remote.ended " + c.id + " " + c.reason);
    EXPECT_FALSE(manager_.Owns(c.id));
  }
  EXPECT_NE(log_->Contents().find(R"(msg="terminal remoto encerrado" terminal=e)"
                                  R"( motivo="encerrado pelo técnico")"),
            std::string::npos)
      << log_->Contents();
}

TEST_F(TerminalTest, UnconnectedSessionTimesOut) {
  manager_.ConnectTimeout = 20ms;
  manager_.Handle(Start("s"));
  ASSERT_TRUE(events_.WaitForEvent("remote.ended s tempo esgotado para conectar"));
  EXPECT_FALSE(manager_.Owns("s"));
  EXPECT_EQ(api_->Made(0)->Closes(), 1);
}

TEST_F(TerminalTest, CloseAllEndsEverySession) {
  OpenTerminal("a");
  manager_.Handle(Start("b"));
  manager_.CloseAll("agente encerrado");
  auto events = events_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "remote.ended a agente encerrado"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "remote.ended b agente encerrado"), 1);
  EXPECT_FALSE(manager_.Owns("a"));
  std::lock_guard lock(script_->mu);
  EXPECT_TRUE(script_->closed);
}

TEST_F(TerminalTest, ConcurrentEndsSendOneEndedPerSession) {
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  std::vector<std::shared_ptr<FakeChannel>> channels;
  for (size_t i = 0; i < ids.size(); ++i) channels.push_back(OpenTerminal(ids[i], i));
  script_->Exit();  // every reader ends its session as well
  std::vector<std::thread> threads;
  threads.emplace_back([&] { manager_.CloseAll("conexão com o painel perdida"); });
  threads.emplace_back([&] { manager_.CloseAll("agente encerrado"); });
  threads.emplace_back([&] {
    for (size_t i = 0; i < ids.size(); ++i) api_->Made(i)->FireState(PeerConnectionState::kFailed);
  });
  threads.emplace_back([&] {
    for (const auto& id : ids) manager_.Handle(Msg(kRemoteEnd, id));
  });
  for (auto& t : threads) t.join();
  // "remote.ended" goes out after the session left the map: wait for the messages themselves.
  ASSERT_TRUE(events_.WaitFor([&](const std::vector<std::string>& events) {
    return std::count_if(events.begin(), events.end(), [](const std::string& e) {
             return e.starts_with("remote.ended");
           }) >= static_cast<long>(ids.size());
  }));
  auto sent = events_.Sent();
  for (const auto& id : ids) {
    auto ended = std::count_if(sent.begin(), sent.end(), [&](const ControlMsg& m) {
      return m.Type == kRemoteEnded && m.SessionID == id;
    });
    EXPECT_EQ(ended, 1) << id;
  }
}

TEST(TermControl, DecodesTheResizeRecord) {
  auto control = DecodeJson<TermControl>(R"({"t":"resize","cols":120,"rows":40})");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->T, "resize");
  EXPECT_EQ(control->Cols, 120);
  EXPECT_EQ(control->Rows, 40);
  EXPECT_FALSE(DecodeJson<TermControl>(R"({"t":"resize","cols":70000,"rows":40})").has_value());
}

}  // namespace
}  // namespace wm::remote
