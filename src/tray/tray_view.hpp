#pragma once

// What the tray program shows, computed from one read of the agent's status file.

#include <chrono>
#include <string>

#include "agent/status.hpp"
#include "common/error.hpp"

namespace wm::tray {

// A status file older than this says the agent stopped writing it.
constexpr std::chrono::seconds kStaleAfter{30};

inline constexpr const char* kTitleUnavailable = "Serviço indisponível";
inline constexpr const char* kTitleStale = "Sem atualização recente";
inline constexpr const char* kTitleDisconnected = "Desconectado";
inline constexpr const char* kTooltipUnavailable = "Wendmark — serviço não encontrado";
inline constexpr const char* kTooltipStale = "Wendmark — sem atualização recente";
inline constexpr const char* kTooltipConnected = "Wendmark — conectado";
inline constexpr const char* kTooltipDisconnected = "Wendmark — desconectado";

// The menu and the icon after one update.
struct TrayView {
  std::string StatusTitle;
  std::string Tooltip;
  // The private-network row: shown only with an address.
  bool ShowAddress = false;
  std::string AddressTitle;
  bool PanelEnabled = false;
  // The panel link: the last server a status file named, kept while later files name none.
  std::string PanelURL;
};

// The view after reading `status` at `now`; `panelURL` is the link before this update. A file
// whose time cannot be read counts as unreadable.
TrayView ViewOf(const Result<agent::Status>& status, std::chrono::system_clock::time_point now,
                std::string panelURL);

}  // namespace wm::tray
