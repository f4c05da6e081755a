/*
 * Turns one read of the status file into the menu's titles, tooltip and row states. An unreadable
 * file or time gives the unavailable view, an old time gives the stale view, and otherwise the
 * view is connected or disconnected.
 */
#include "tray/tray_view.hpp"

#include <utility>

#include "common/timefmt.hpp"

namespace wm::tray {

TrayView ViewOf(const Result<agent::Status>& status, std::chrono::system_clock::time_point now,
                std::string panelURL) {
  TrayView view;
  view.PanelURL = std::move(panelURL);
  const auto updatedAt = status ? ParseRFC3339(status->UpdatedAt) : std::nullopt;
  if (!updatedAt) {
    view.StatusTitle = kTitleUnavailable;
    view.Tooltip = kTooltipUnavailable;
    return view;
  }
  // Exactly the limit still counts as recent, and so does a time ahead of this clock.
  if (now - *updatedAt > kStaleAfter) {
    view.StatusTitle = kTitleStale;
    view.Tooltip = kTooltipStale;
  } else if (status->Connected) {
    view.StatusTitle = "Conectado — " + std::to_string(status->Tunnels) + " túnel(is)";
    view.Tooltip = kTooltipConnected;
  } else {
    view.StatusTitle = kTitleDisconnected;
    view.Tooltip = kTooltipDisconnected;
  }
  // This runs for stale files too, so the panel link and address still follow the last file read.
  if (!status->Server.empty()) {
    view.PanelURL = status->Server;
    view.PanelEnabled = true;
  }
  if (!status->MeshIP.empty()) {
    view.ShowAddress = true;
    view.AddressTitle = "Rede: " + status->MeshIP;
  }
  return view;
}

}  // namespace wm::tray
