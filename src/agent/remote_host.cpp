/*
 * Serves remote-desktop messages inside the agent process through a remote::Manager: Start stores
 * the panel's send function on the manager, and Handle passes each message straight to it.
 */
#include "agent/remote_host.hpp"

#include "net/worker_pool.hpp"
#include "platform/screen.hpp"

namespace wm::agent {

void inProcessHost::Start(const Stop&, std::function<void(remote::ControlMsg)> send) {
  mgr_->Send = std::move(send);
}

Task<void> inProcessHost::Handle(remote::ControlMsg msg) {
  // The manager's Handle is called without awaiting, so this task ends as soon as that call
  // returns.
  mgr_->Handle(msg);
  co_return;
}

// Disconnected and Close both end every session; they differ only in the reason text given to
// CloseAll.
void inProcessHost::Disconnected() { mgr_->CloseAll("conexão com o painel perdida"); }

void inProcessHost::Close() { mgr_->CloseAll("agente encerrado"); }

std::shared_ptr<RemoteHost> NewInProcessRemoteHost(wm::Logger logger) {
  auto mgr = std::make_shared<remote::Manager>();
  mgr->NewCapturer = [] { return std::make_shared<platform::ScreenCapturer>(0); };
  mgr->Injector = remote::NewInjector();
  mgr->Consent = std::make_shared<remote::DialogConsent>();
  mgr->Bar = std::make_shared<remote::WindowSessionBar>();
  mgr->Logger = std::move(logger);
  mgr->NewVideoEncoder = remote::DefaultVideoEncoder;
  mgr->Pool = std::make_shared<WorkerPool>();
  return std::make_shared<inProcessHost>(std::move(mgr));
}

}  // namespace wm::agent
