/*
 * Runs the remote desktop across two processes: the service-side helperHost and, in RunHelper, the
 * helper process itself. Start records the stop and the send callback and starts the monitor.
 * Handle starts the helper through ensureHelper on a "remote.start", then writes each message to
 * the helper channel and keeps forwarded_ in step. readLoop passes the helper's messages back.
 * When the channel ends, readLoop or shutHelper (from the monitor, Disconnected or Close) takes
 * the shared state out under mu_ before killing or reporting. Whichever of them takes conn_ first
 * reports the forwarded sessions as ended. RunHelper dials the service, feeds every message to a
 * remote::Manager and sends the manager's messages back through an outbox.
 */
#include "agent/helper_host.hpp"

#include "net/worker_pool.hpp"
#include "platform/console_session.hpp"
#include "platform/host.hpp"
#include "remote/consent.hpp"
#include "remote/desktop_worker.hpp"
#include "remote/manager.hpp"

namespace wm::agent {

// ErrNoActiveSession gets its own fixed text. Any other failure is the prefix followed by the
// error's message.
std::string helperReason(const Error& err) {
  if (err.Is(platform::ErrNoActiveSession)) return kNoConsoleSession;
  return kHelperStartFailed + err.Message();
}

helperHost::helperHost(Executor executor, std::string exe, Logger log, LaunchFn launch,
                       ActiveFn active, KillFn kill)
    : executor_(std::move(executor)),
      exe_(std::move(exe)),
      log_(std::move(log)),
      launch_(std::move(launch)),
      active_(std::move(active)),
      kill_(std::move(kill)) {}

void helperHost::Start(const Stop& stop, std::function<void(remote::ControlMsg)> send) {
  {
    std::lock_guard lock(mu_);
    stop_ = stop;
    send_ = std::move(send);
    forwarded_.clear();
    tasks_ = std::make_unique<TaskGroup>(executor_, stop);
  }
  tasks_->Spawn(monitor(stop));
}

Task<void> helperHost::Handle(remote::ControlMsg msg) {
  // Keeps the host alive across the suspensions below.
  auto self = shared_from_this();
  if (msg.Type == remote::kRemoteStart) {
    // Only a start can launch the helper. Other types go straight to the channel, and are dropped
    // if no helper is connected.
    if (auto started = co_await ensureHelper(); !started) {
      reject(msg.SessionID, helperReason(started.error()));
      co_return;
    }
  }
  std::shared_ptr<ipc::Channel> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    // forwarded_ lists the sessions the helper holds, so they can be reported as ended if the
    // helper goes away. A start is recorded even when its write then fails.
    if (msg.Type == remote::kRemoteStart) forwarded_.insert(msg.SessionID);
    if (msg.Type == remote::kRemoteEnd) forwarded_.erase(msg.SessionID);
  }
  // A broken channel is noticed by the read loop, which reports the sessions.
  if (conn) (void)co_await conn->WriteMsg(msg);
}

// Runs on the control channel's task: no other message is handled until the helper has connected
// or failed to.
Task<Result<void>> helperHost::ensureHelper() {
  Stop stop;
  {
    std::lock_guard lock(mu_);
    if (conn_) co_return Result<void>();
    // Copied under the lock because Start may replace stop_.
    stop = stop_;
  }
  // The console session is taken before the launch. The monitor later compares the current session
  // against this value.
  auto session = active_();
  if (!session) co_return Fail(session.error());
  auto listener = ipc::Listener::Listen(executor_);
  if (!listener) co_return Fail(listener.error());
  // Closes the listener on every exit path, so only this one connection is ever accepted.
  struct CloseOnExit {
    ipc::Listener& listener;
    ~CloseOnExit() { listener.Close(); }
  } closeOnExit{**listener};

  // The channel address goes on the command line and the token in an environment variable.
  auto pid = launch_(exe_, {"helper", "-addr", (*listener)->Addr()},
                     {{kHelperTokenVariable, (*listener)->Token()}});
  if (!pid) co_return Fail(pid.error());
  // Waits at most ConnectLimit (15 s by default). On a timeout or error the launched process is
  // killed so it is not left behind.
  auto accepted = co_await (*listener)->Accept(ConnectLimit);
  if (!accepted) {
    kill_(*pid);
    co_return Fail(accepted.error());
  }
  std::shared_ptr<ipc::Channel> conn = std::move(*accepted);
  // The agent stopped while the helper was starting: nobody would end it later.
  if (stop.Fired()) {
    conn->Close();
    kill_(*pid);
    co_return Fail(stop.Err());
  }
  {
    std::lock_guard lock(mu_);
    // Once published, Handle forwards to this channel and the monitor starts watching the session.
    conn_ = conn;
    pid_ = *pid;
    session_ = *session;
  }
  log_.Info(
      "processo auxiliar de acesso remoto iniciado",
      {{"pid", static_cast<int64_t>(*pid)}, {"sessao_windows", static_cast<int64_t>(*session)}});
  // readLoop gets its own conn and pid so it can tell afterwards whether it was replaced.
  tasks_->Spawn(readLoop(stop, std::move(conn), *pid));
  co_return Result<void>();
}

Task<void> helperHost::readLoop(Stop stop, std::shared_ptr<ipc::Channel> conn, uint32_t pid) {
  auto self = shared_from_this();
  for (;;) {
    auto msg = co_await conn->ReadMsg<remote::ControlMsg>();
    if (!msg) break;
    std::function<void(remote::ControlMsg)> send;
    {
      std::lock_guard lock(mu_);
      // The helper ended this session itself, so it must not be reported again when the helper
      // goes.
      if (msg->Type == remote::kRemoteEnded) forwarded_.erase(msg->SessionID);
      send = send_;
    }
    // The callback runs outside the lock, so it never runs with mu_ held.
    if (send) send(std::move(*msg));
  }

  std::set<std::string> ended;
  std::function<void(remote::ControlMsg)> send;
  {
    std::lock_guard lock(mu_);
    // Replaced: whoever shut the helper down has reported its sessions.
    if (conn_ != conn) co_return;
    conn_.reset();
    pid_ = 0;
    ended = std::exchange(forwarded_, {});
    send = send_;
  }
  // The read failing does not show that the process has exited, so it is killed anyway.
  kill_(pid);
  conn->Close();
  // Warns only when the agent is not stopping.
  if (!stop.Fired()) log_.Warn("processo auxiliar de acesso remoto encerrado");
  reportEnded(send, ended, kHelperEnded);
}

void helperHost::shutHelper(const std::string& reason) {
  std::shared_ptr<ipc::Channel> conn;
  uint32_t pid = 0;
  std::set<std::string> ended;
  std::function<void(remote::ControlMsg)> send;
  {
    std::lock_guard lock(mu_);
    // The exchanges leave nothing behind: a second call finds a null channel, pid 0 and an empty
    // set, so it kills and reports nothing. readLoop then sees conn_ replaced and returns.
    conn = std::exchange(conn_, nullptr);
    pid = std::exchange(pid_, 0);
    ended = std::exchange(forwarded_, {});
    send = send_;
  }
  if (conn) conn->Close();
  if (pid != 0) kill_(pid);
  reportEnded(send, ended, reason);
}

Task<void> helperHost::monitor(Stop stop) {
  auto self = shared_from_this();
  wm::Clock& clock = Clock ? *Clock : SteadyClock();
  // Sleep returns false once the stop fires, which ends the loop.
  while (co_await clock.Sleep(kSessionCheckEvery, stop)) {
    bool running;
    uint32_t session;
    {
      std::lock_guard lock(mu_);
      running = conn_ != nullptr;
      session = session_;
    }
    if (!running) continue;
    auto now = active_();
    // A failed lookup counts as a change. For example, if the user logs off, the helper is dropped
    // and its sessions are reported.
    if (!now || *now != session) shutHelper(kHelperSessionChanged);
  }
  shutHelper(kHelperStopped);
}

void helperHost::Disconnected() { shutHelper(kPanelLost); }

void helperHost::Close() { shutHelper(kAgentClosing); }

void helperHost::reject(const std::string& id, const std::string& reason) {
  std::function<void(remote::ControlMsg)> send;
  {
    std::lock_guard lock(mu_);
    send = send_;
  }
  // Before Start there is no callback, and the rejection is dropped.
  if (!send) return;
  remote::ControlMsg msg;
  msg.Type = remote::kRemoteRejected;
  msg.SessionID = id;
  msg.Reason = reason;
  send(std::move(msg));
}

void helperHost::reportEnded(const std::function<void(remote::ControlMsg)>& send,
                             const std::set<std::string>& ids, const std::string& reason) {
  if (!send) return;
  for (const auto& id : ids) {
    remote::ControlMsg msg;
    msg.Type = remote::kRemoteEnded;
    msg.SessionID = id;
    msg.Reason = reason;
    send(std::move(msg));
  }
}

std::shared_ptr<RemoteHost> NewServiceRemoteHost(Executor executor, Logger log) {
  auto exe = platform::ExecutablePath();
  // If the executable path cannot be found, an empty path is handed to the launcher at the first
  // start.
  return std::make_shared<helperHost>(std::move(executor), exe ? *exe : std::string(),
                                      std::move(log), platform::LaunchInSession,
                                      platform::ActiveSessionId, platform::KillProcess);
}

namespace {

// The helper's messages to the service, from whichever thread the session manager sends on: each
// goes out as one frame, in the order sent.
struct HelperOutbox {
  HelperOutbox(Executor executor, std::shared_ptr<ipc::Channel> channel)
      : conn(std::move(channel)), writes(std::make_shared<TaskGroup>(std::move(executor))) {}

  void Send(remote::ControlMsg msg) {
    // Every Spawn happens on the executor, so sends from any thread are queued there in the order
    // they were posted.
    asio::post(writes->GetExecutor(), [conn = conn, writes = writes,
                                       msg = std::move(msg)]() mutable {
      // Each message becomes its own task in the shared writes group, so RunHelper can wait for
      // pending writes before closing.
      writes->Spawn([](std::shared_ptr<ipc::Channel> conn, remote::ControlMsg msg) -> Task<void> {
        (void)co_await conn->WriteMsg(msg);
      }(conn, std::move(msg)));
    });
  }

  std::shared_ptr<ipc::Channel> conn;
  std::shared_ptr<TaskGroup> writes;
};

}  // namespace

Task<Result<void>> RunHelper(Stop stop, std::string addr, std::string token, Logger log) {
  auto executor = co_await asio::this_coro::executor;
  auto dialed = co_await ipc::Dial(std::move(addr), std::move(token), stop);
  if (!dialed) co_return Fail(dialed.error());
  std::shared_ptr<ipc::Channel> conn = std::move(*dialed);

  auto engine = remote::NewServiceEngine(stop, log);
  auto outbox = std::make_shared<HelperOutbox>(executor, conn);
  auto mgr = std::make_shared<remote::Manager>();
  mgr->Send = [outbox](remote::ControlMsg msg) { outbox->Send(std::move(msg)); };
  // Every capturer request gets the one capturer the engine made.
  mgr->NewCapturer = [capturer = engine.capturer] { return capturer; };
  mgr->Injector = engine.injector;
  mgr->Consent = std::make_shared<remote::DialogConsent>();
  mgr->Bar = std::make_shared<remote::WindowSessionBar>();
  mgr->Logger = log;
  mgr->NewVideoEncoder = remote::DefaultVideoEncoder;
  mgr->Pool = std::make_shared<WorkerPool>();

  // The stop ends the read below by closing the channel.
  auto closeOnStop =
      stop.OnFire([executor, conn] { asio::post(executor, [conn] { conn->Close(); }); });

  Result<void> result;
  for (;;) {
    auto msg = co_await conn->ReadMsg<remote::ControlMsg>();
    if (!msg) {
      result = Fail(msg.error());
      break;
    }
    // Handle is called without awaiting; the manager answers through Send.
    mgr->Handle(*msg);
  }
  // CloseAll may send final messages, which go through the outbox like the rest.
  mgr->CloseAll(kHelperStopped);
  // What the manager sent on its way out goes before the channel closes, if it still can: first
  // the posted sends become writes, then the writes get a moment.
  co_await asio::post(executor, asio::use_awaitable);
  // Waits at most 2 s for pending writes.
  co_await outbox->writes->Shutdown(std::chrono::seconds(2));
  conn->Close();
  // A stop is reported as the stop's error, even though the read also failed because the stop
  // closed the channel.
  if (stop.Fired()) co_return Fail(stop.Err());
  co_return result;
}

}  // namespace wm::agent
