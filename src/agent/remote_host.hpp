#pragma once

// Where remote-desktop requests are carried out. In the foreground the agent already runs on the
// user's desktop, so the session manager runs in this process.

#include <memory>

#include "agent/supervisor.hpp"
#include "common/logger.hpp"
#include "remote/manager.hpp"

namespace wm::agent {

class inProcessHost final : public RemoteHost {
 public:
  explicit inProcessHost(std::shared_ptr<remote::Manager> mgr) : mgr_(std::move(mgr)) {}

  void Start(const Stop& stop, std::function<void(remote::ControlMsg)> send) override;
  Task<void> Handle(remote::ControlMsg msg) override;
  void Disconnected() override;
  void Close() override;

 private:
  std::shared_ptr<remote::Manager> mgr_;
};

// The manager with the screen of display 0, the system's input injector, the consent dialog and
// the session bar, and a worker pool for the tiles.
std::shared_ptr<RemoteHost> NewInProcessRemoteHost(wm::Logger logger);

}  // namespace wm::agent
