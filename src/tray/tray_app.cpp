/*
 * Builds the tray menu once and then refreshes it from the agent's status file on a background
 * thread. Setup must run first, because it stores the tray and the item pointers that Update
 * writes to. Update reads the file and computes a TrayView under mu_, and the panel link carries
 * forward from one update to the next. RunTrayProgram starts the poller from the tray loop's start
 * hook, and the end hook stops and joins it.
 */
#include "tray/tray_app.hpp"

#include <condition_variable>
#include <thread>
#include <utility>

#include "agent/status.hpp"
#include "platform/process.hpp"
#include "tray/tray_view.hpp"

namespace wm::tray {

TrayApp::TrayApp(std::string statusPath, URLOpener open, std::function<Clock::time_point()> now)
    : statusPath_(std::move(statusPath)), open_(std::move(open)), now_(std::move(now)) {}

void TrayApp::Setup(platform::Tray& tray) {
  tray_ = &tray;
  tray.SetIcon(IconPNG());
  tray.SetTooltip("Wendmark");
  status_ = &tray.AddItem(kStartTitle, "Estado da conexão");
  status_->SetEnabled(false);
  address_ = &tray.AddItem("", "Seu IP na rede privada");
  address_->SetEnabled(false);
  address_->SetVisible(false);
  tray.AddSeparator();
  panel_ = &tray.AddItem("Abrir painel", "Abre o painel Wendmark no navegador");
  tray.AddSeparator();
  auto& quit = tray.AddItem("Sair", "Fecha o ícone (o serviço continua rodando)");
  panel_->OnClick([this] { openPanel(); });
  quit.OnClick([&tray] { tray.Quit(); });
}

void TrayApp::Update() {
  const auto status = agent::ReadStatus(statusPath_);
  TrayView view;
  {
    std::lock_guard lock(mu_);
    // The previous link goes in, so a file that names no server keeps the last one. It is written
    // back under the same lock that openPanel reads under.
    view = ViewOf(status, now_(), panelURL_);
    panelURL_ = view.PanelURL;
  }
  status_->SetTitle(view.StatusTitle);
  tray_->SetTooltip(view.Tooltip);
  if (view.ShowAddress) address_->SetTitle(view.AddressTitle);
  address_->SetVisible(view.ShowAddress);
  panel_->SetEnabled(view.PanelEnabled);
}

void TrayApp::openPanel() {
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = panelURL_;
  }
  // Until some status file names a server, the link is empty and a click does nothing.
  if (!url.empty()) open_(url);
}

int RunTrayProgram() {
  // A failure to start the browser shows nothing: the next click tries again.
  TrayApp app(agent::DefaultStatusPath(),
              [](const std::string& url) { (void)platform::OpenURL(url); });
  std::mutex mu;
  std::condition_variable wake;
  bool ended = false;
  std::thread poller;
  const bool ran = platform::RunTray(
      [&](platform::Tray& tray) {
        app.Setup(tray);
        // The thread captures app, mu, wake and ended by reference, so it must end before
        // RunTrayProgram returns; the end hook joins it.
        poller = std::thread([&] {
          std::unique_lock lock(mu);
          // Update runs before the first wait, so the status row leaves kStartTitle at once.
          // wait_for returns true only once ended is set, and otherwise returns after kPollEvery.
          do {
            lock.unlock();
            app.Update();
            lock.lock();
          } while (!wake.wait_for(lock, kPollEvery, [&] { return ended; }));
        });
      },
      [&] {
        // The menu goes with the loop: no update may reach it after this.
        {
          std::lock_guard lock(mu);
          ended = true;
        }
        // The notify wakes the poller out of its wait now, instead of after up to kPollEvery.
        wake.notify_all();
        if (poller.joinable()) poller.join();
      });
  return ran ? 0 : 1;
}

}  // namespace wm::tray
