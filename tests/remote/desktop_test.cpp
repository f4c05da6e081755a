#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "remote/manager.hpp"
#include "remote/tiles.hpp"
#include "support/fake_webrtc.hpp"

namespace wm::remote {
namespace {

using namespace std::chrono_literals;
using test::FakeChannel;
using test::LockedCopy;
using webrtc::PeerConnectionState;

// A screen whose next image the test sets; every capture is a new image of it.
class FakeScreen final : public platform::Capturer {
 public:
  Result<platform::Image> Capture() override {
    std::lock_guard lock(mu_);
    ++captures_;
    changed_.notify_all();
    if (!error_.empty()) return Fail(error_);
    uint8_t* pixels = nullptr;
    auto image = platform::NewImage(bounds_, platform::PixelFormat::kBGRA, &pixels);
    std::memset(pixels, shade_, image.Stride * static_cast<size_t>(image.Height()));
    return image;
  }
  void Show(platform::Rect bounds, uint8_t shade) {
    std::lock_guard lock(mu_);
    bounds_ = bounds;
    shade_ = shade;
  }
  void FailWith(std::string error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  int Captures() const { return LockedCopy(mu_, captures_); }
  bool WaitCaptures(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return captures_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  platform::Rect bounds_{0, 0, 256, 128};
  uint8_t shade_ = 40;
  std::string error_;
  int captures_ = 0;
};

class FakeInjector final : public Injector {
 public:
  Result<void> Inject(const InputEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event.T + (event.Code.empty() ? "" : " " + event.Code));
    if (!error_.empty()) return Fail(error_);
    return {};
  }
  void ReleaseAll() override {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  void FailWith(std::string error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  std::vector<std::string> Events() const { return LockedCopy(mu_, events_); }
  int Releases() const { return LockedCopy(mu_, releases_); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::string error_;
  int releases_ = 0;
};

// The person at the machine: answers when the test says so.
class FakeConsent final : public Consenter {
 public:
  ConsentAnswer Ask(const ConsentRequest& request, std::chrono::milliseconds) override {
    std::unique_lock lock(mu_);
    asked_.push_back(request.Viewer + "/" + request.Org + (request.OrgVerified ? "/v" : ""));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !answers_.empty(); });
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  void Answer(ConsentAnswer answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }
  bool WaitAsked(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return asked_.size() >= n; });
  }
  std::vector<std::string> Asked() const { return LockedCopy(mu_, asked_); }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ConsentAnswer> answers_;
  std::vector<std::string> asked_;
};

class FakeBar final : public SessionBar {
 public:
  std::function<void()> Show(const std::string& viewer, std::function<void()> onEnd) override {
    std::lock_guard lock(mu_);
    shown_.push_back(viewer);
    onEnd_ = std::move(onEnd);
    return [this] {
      std::lock_guard lock(mu_);
      ++hides_;
    };
  }
  void PressEnd() { LockedCopy(mu_, onEnd_)(); }
  std::vector<std::string> Shown() const { return LockedCopy(mu_, shown_); }
  int Hides() const { return LockedCopy(mu_, hides_); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> shown_;
  std::function<void()> onEnd_;
  int hides_ = 0;
};

class RemoteDesktopTest : public ::testing::Test {
 public:  // the case tables act on the fixture
  RemoteDesktopTest() {
    manager_->Send = events_.Sender();
    manager_->Logger = wm::Logger(log_, LogLevel::Debug);
    manager_->API = api_;
    manager_->NewCapturer = [this] { return screen_; };
    manager_->Injector = injector_;
    manager_->Consent = consent_;
    manager_->Bar = bar_;
  }
  ~RemoteDesktopTest() override { manager_->CloseAll("fim do teste"); }

  static ControlMsg Msg(const char* type, const std::string& id) {
    ControlMsg msg;
    msg.Type = type;
    msg.SessionID = id;
    return msg;
  }
  static ControlMsg Start(const std::string& id, const std::string& mode = kUnattendedMode) {
    ControlMsg msg = Msg(kRemoteStart, id);
    msg.Viewer = "Ana";
    msg.Org = "Suporte";
    msg.Mode = mode;
    return msg;
  }
  static ControlMsg Offer(const std::string& id, const char* type = "offer") {
    ControlMsg msg = Msg(kSignal, id);
    msg.Data = Signal{SessionDescription{type, "v=0 oferta"}, std::nullopt};
    return msg;
  }
  bool Saw(const std::string& event) { return events_.WaitForEvent(event); }
  // A request stops waiting just after its answer has gone out: give its thread that moment
  // before the next request, which would otherwise find the machine busy.
  static void Settle() { std::this_thread::sleep_for(50ms); }
  bool Logged(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (log_->Contents().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // An accepted, unattended session with its "screen" channel open.
  std::shared_ptr<FakeChannel> OpenScreen(const std::string& id) {
    manager_->Handle(Start(id));
    EXPECT_TRUE(Saw("remote.accepted " + id));
    auto channel = std::make_shared<FakeChannel>(kScreenLabel, &events_);
    api_->Made(0)->FireChannel(channel);
    channel->FireOpen();
    return channel;
  }
  std::shared_ptr<FakeChannel> OpenInput() {
    auto channel = std::make_shared<FakeChannel>(kInputLabel, &events_);
    api_->Made(0)->FireChannel(channel);
    return channel;
  }

  std::shared_ptr<StringSink> log_ = std::make_shared<StringSink>();
  test::EventLog events_;
  std::shared_ptr<test::FakeApi> api_ = std::make_shared<test::FakeApi>();
  std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
  std::shared_ptr<FakeInjector> injector_ = std::make_shared<FakeInjector>();
  std::shared_ptr<FakeConsent> consent_ = std::make_shared<FakeConsent>();
  std::shared_ptr<FakeBar> bar_ = std::make_shared<FakeBar>();
  std::shared_ptr<Manager> manager_ = std::make_shared<Manager>();
};

// The types of the messages sent on a channel, as one text: "S" size, "T" tile, "E" frame end.
std::string Kinds(const std::vector<std::vector<uint8_t>>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.at(0) == 1 ? 'S' : m.at(0) == 2 ? 'T' : 'E';
  return out;
}

TEST_F(RemoteDesktopTest, UnattendedSessionRunsUntilTheTechnicianEndsIt) {
  manager_->Handle(Start("s1"));
  ASSERT_TRUE(Saw("remote.accepted s1"));
  EXPECT_TRUE(consent_->Asked().empty());
  EXPECT_EQ(bar_->Shown(), std::vector<std::string>{"Ana"});
  EXPECT_TRUE(Logged(R"(msg="acesso remoto autorizado" sessao=s1 tecnico=Ana modo=autonomo)"));

  manager_->Handle(Msg(kRemoteEnd, "s1"));
  EXPECT_TRUE(Saw("remote.ended s1 encerrada pelo técnico"));
  EXPECT_EQ(injector_->Releases(), 1);
  EXPECT_EQ(bar_->Hides(), 1);
  EXPECT_EQ(api_->Made(0)->Closes(), 1);
  EXPECT_TRUE(Logged(
      R"(msg="sessão de acesso remoto encerrada" sessao=s1 motivo="encerrada pelo técnico")"));

  // The machine is free again.
  Settle();
  manager_->Handle(Start("s2"));
  EXPECT_TRUE(Saw("remote.accepted s2"));
}

TEST_F(RemoteDesktopTest, ConsentDecidesAndOneRequestAtATime) {
  struct Case {
    bool granted;
    std::string reason;
    std::string want;
  };
  const std::vector<Case> cases = {
      {true, "", "remote.accepted a"},
      {false, "o usuário recusou o acesso", "remote.rejected a o usuário recusou o acesso"},
      {false, "o usuário não respondeu a tempo",
       "remote.rejected a o usuário não respondeu a tempo"},
  };
  for (const auto& c : cases) {
    Settle();
    events_.Clear();
    const size_t asked = consent_->Asked().size();
    manager_->Handle(Start("a", ""));
    ASSERT_TRUE(consent_->WaitAsked(asked + 1));
    // While the dialog is open the machine is busy, also for the same id; a signal or an end for
    // the waiting request finds nothing.
    manager_->Handle(Start("b"));
    manager_->Handle(Start("a"));
    manager_->Handle(Offer("a"));
    manager_->Handle(Msg(kRemoteEnd, "a"));
    EXPECT_TRUE(Saw("remote.rejected b já existe uma sessão de acesso remoto nesta máquina"));
    EXPECT_TRUE(Saw("remote.rejected a já existe uma sessão de acesso remoto nesta máquina"));
    consent_->Answer(ConsentAnswer{c.granted, c.reason});
    EXPECT_TRUE(Saw(c.want)) << c.want;
    manager_->CloseAll("fim do caso");
    if (c.granted) {
      EXPECT_TRUE(Saw("remote.ended a fim do caso"));
    }
  }
  EXPECT_EQ(consent_->Asked()[0], "Ana/Suporte");
  EXPECT_EQ(api_->Made(1), nullptr);  // only the granted request made a connection
}

TEST_F(RemoteDesktopTest, AFailedStartIsRejectedWithTheCause) {
  api_->failure = "sem sockets";
  manager_->Handle(Start("s"));
  EXPECT_TRUE(Saw("remote.rejected s falha ao iniciar a sessão: sem sockets"));
  EXPECT_TRUE(Logged(R"(msg="acesso remoto recusado" sessao=s)"));
  api_->failure.clear();
  Settle();
  manager_->Handle(Start("t"));
  EXPECT_TRUE(Saw("remote.accepted t"));
}

TEST_F(RemoteDesktopTest, EveryWayOfEndingSendsOneEndedWithItsReason) {
  struct Case {
    std::function<void(RemoteDesktopTest&)> end;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {[](RemoteDesktopTest& t) { t.bar_->PressEnd(); }, "encerrada pelo usuário da máquina"},
           {[](RemoteDesktopTest& t) { t.manager_->CloseAll("agente encerrado"); },
            "agente encerrado"},
           {[](RemoteDesktopTest& t) { t.api_->Made(0)->FireState(PeerConnectionState::kFailed); },
            "falha na conexão WebRTC"},
           {[](RemoteDesktopTest& t) { t.api_->Made(0)->FireState(PeerConnectionState::kClosed); },
            "conexão encerrada"},
       }) {
    Settle();
    events_.Clear();
    api_ = std::make_shared<test::FakeApi>();
    manager_->API = api_;
    manager_->Handle(Start("s"));
    ASSERT_TRUE(Saw("remote.accepted s"));
    const int hides = bar_->Hides();
    c.end(*this);
    // A second end of any kind changes nothing.
    manager_->CloseAll("de novo");
    ASSERT_TRUE(Saw("remote.ended s " + c.reason)) << c.reason;
    EXPECT_EQ(bar_->Hides(), hides + 1);
    EXPECT_EQ(events_.Events().size(), 2u) << c.reason;
  }
}

TEST_F(RemoteDesktopTest, AnUnansweredSessionTimesOut) {
  manager_->ConnectTimeout = 50ms;
  manager_->Handle(Start("s"));
  EXPECT_TRUE(Saw("remote.ended s tempo esgotado para conectar"));
}

TEST_F(RemoteDesktopTest, SignallingReachesTheSessionAndItsPathIsLogged) {
  manager_->Handle(Start("s"));
  ASSERT_TRUE(Saw("remote.accepted s"));
  manager_->Handle(Offer("s", "answer"));
  EXPECT_TRUE(Logged(R"(level=WARN msg="sinalização inválida" sessao=s)"
                     R"( err="esperava uma oferta SDP")"));
  manager_->Handle(Offer("s"));
  auto sent = events_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Data->SDP->Type, "answer");

  auto pc = api_->Made(0);
  webrtc::Stats stats;
  stats.candidates = {{"L1", false, "relay", "127.0.0.1", 1, "udp"},
                      {"R1", true, "host", "127.0.0.1", 2, "udp"}};
  stats.pairs = {{"CPL1-R1", "L1", "R1", "succeeded", true, true, 0, 0, std::nullopt}};
  pc->SetStats(stats);
  pc->FireState(PeerConnectionState::kConnected);
  EXPECT_TRUE(Logged(R"(msg="estado da conexão" sessao=s estado=connected)"));
  EXPECT_TRUE(Logged(R"(msg="sessão de acesso remoto conectada" sessao=s caminho=relay)"));
  // Disconnected is not an end.
  pc->FireState(PeerConnectionState::kDisconnected);
  EXPECT_EQ(events_.Events().size(), 2u);
}

TEST_F(RemoteDesktopTest, ScreenSendsFullFramesThenOnlyChanges) {
  manager_->ConnectTimeout = 60s;
  auto channel = OpenScreen("s");
  auto input = OpenInput();
  // First frame: size, the two 128-pixel tiles, frame end 1.
  ASSERT_TRUE(screen_->WaitCaptures(1));
  ASSERT_TRUE(events_.WaitFor([&](auto&) { return channel->Messages().size() >= 4; }));
  EXPECT_EQ(Kinds(channel->Messages()), "STTE");
  auto m = channel->Messages();
  EXPECT_EQ(m[0], sizeMsg(256, 128));
  EXPECT_EQ(std::vector<uint8_t>(m[3].begin(), m[3].begin() + 5),
            (std::vector<uint8_t>{3, 0, 0, 0, 1}));
  EXPECT_EQ(channel->Threshold(), kScreenLowWater);

  // An unchanged screen sends nothing.
  const int seen = screen_->Captures();
  ASSERT_TRUE(screen_->WaitCaptures(seen + 3));
  EXPECT_EQ(channel->Messages().size(), 4u);

  // A full frame on request; a new size gives a full frame too.
  input->FireText(R"({"t":"kf"})");
  ASSERT_TRUE(events_.WaitFor([&](auto&) { return channel->Messages().size() >= 8; }));
  screen_->Show({1920, 0, 2048, 128}, 90);
  ASSERT_TRUE(events_.WaitFor([&](auto&) { return channel->Messages().size() >= 11; }));
  EXPECT_EQ(Kinds(channel->Messages()), "STTESTTESTE");
  EXPECT_EQ(channel->Messages()[8], sizeMsg(128, 128));
  EXPECT_TRUE(injector_->Events().empty());  // the request is the session's own
}

TEST_F(RemoteDesktopTest, AFullQueueStopsTheCaptureUntilItDrains) {
  auto channel = OpenScreen("s");
  ASSERT_TRUE(screen_->WaitCaptures(1));
  channel->SetBuffered(kScreenHighWater + 1);
  std::this_thread::sleep_for(200ms);  // a round may have been under way
  const int held = screen_->Captures();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(screen_->Captures(), held);
  channel->SetBuffered(0);
  EXPECT_TRUE(screen_->WaitCaptures(held + 2));
}

TEST_F(RemoteDesktopTest, CaptureFailuresAreLoggedOnceAndSkipped) {
  screen_->FailWith("monitor indisponível");
  auto channel = OpenScreen("s");
  ASSERT_TRUE(screen_->WaitCaptures(4));
  EXPECT_TRUE(Logged(R"(msg="falha na captura da tela" sessao=s err="monitor indisponível")"));
  const auto contents = log_->Contents();
  EXPECT_EQ(contents.find("falha na captura"), contents.rfind("falha na captura"));
  EXPECT_TRUE(channel->Messages().empty());
}

TEST_F(RemoteDesktopTest, InputReachesTheInjectorInOrder) {
  manager_->Handle(Start("s"));
  ASSERT_TRUE(Saw("remote.accepted s"));
  auto input = OpenInput();
  input->FireText(R"({"t":"kd","code":"KeyA"})");
  input->FireText("não é JSON");
  input->FireBinary(R"({"t":"ku","code":"KeyA"})");
  injector_->FailWith("tecla \"X\" desconhecida");
  input->FireText(R"({"t":"kd","code":"X"})");
  input->FireText(R"({"t":"kd","code":"X"})");
  EXPECT_EQ(injector_->Events(), (std::vector<std::string>{"kd KeyA", "ku KeyA", "kd X", "kd X"}));
  const auto contents = log_->Contents();
  EXPECT_NE(contents.find(R"(msg="entrada remota não aplicada")"), std::string::npos) << contents;
  EXPECT_EQ(contents.find("não aplicada"), contents.rfind("não aplicada"));

  // Channels of any other name are closed at once.
  auto other = std::make_shared<FakeChannel>("outro", &events_);
  api_->Made(0)->FireChannel(other);
  EXPECT_TRUE(other->Closed());
}

}  // namespace
}  // namespace wm::remote
