/*
 * Checks how ViewOf turns a status read by agent::ReadStatus, a clock and the panel address the
 * tray already had into the six fields the tray shows. The table test writes each case's text, or
 * no file at all, into a fresh temporary directory, reads it and compares every field against a
 * fixed clock, so a status's age is exact. The table pins the freshness edge: 30 s old is still
 * fresh, 31 s is stale, and a time an hour ahead counts as fresh. The second test round-trips a
 * status through agent::WriteStatus on the real clock.
 */
#include "tray/tray_view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "agent/status.hpp"
#include "common/timefmt.hpp"
#include "support/temp_dir.hpp"

namespace wm::tray {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15 13:56:20 UTC, the update's clock.
const system_clock::time_point kNow = sys_days(2026y / December / 15) + 13h + 56min + 20s;

// A status file as the agent writes it, `age` before kNow.
std::string StatusFile(bool connected, int tunnels, std::string_view meshIP, seconds age,
                       std::string_view server = "https://painel.exemplo.com.br") {
  // Built by hand so each case controls the exact text the reader sees; machine_id is always 42
  // and plays no part in the expected views.
  std::string text = "{\n  \"connected\": " + std::string(connected ? "true" : "false") +
                     ",\n  \"server\": \"" + std::string(server) + "\",\n  \"machine_id\": 42,\n";
  // An empty address leaves the mesh_ip key out entirely, so those cases test a missing key rather
  // than an empty string.
  if (!meshIP.empty()) text += "  \"mesh_ip\": \"" + std::string(meshIP) + "\",\n";
  // A negative age puts updated_at in the future: -1h writes a time one hour after kNow.
  text += "  \"tunnels\": " + std::to_string(tunnels) + ",\n  \"updated_at\": \"" +
          FormatRFC3339Nano(kNow - age) + "\"\n}\n";
  return text;
}

TEST(TrayView, FollowsTheStatusFile) {
  const std::string kServer = "https://painel.exemplo.com.br";
  // panelBefore is the address passed in as the tray's previous one. Where the file has no server
  // it carries through to PanelURL with the panel disabled, while unreadable files with an empty
  // panelBefore give an empty PanelURL.
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    std::string panelBefore;
    TrayView want;
  } cases[] = {
      {"conectado com três túneis, escrito há 2 s",
       StatusFile(true, 3, "100.64.0.7", 2s),
       "",
       {"Conectado — 3 túnel(is)", kTooltipConnected, true, "Rede: 100.64.0.7", true, kServer}},
      {"desconectado, sem endereço na rede privada",
       StatusFile(false, 0, "", 2s),
       "",
       {kTitleDisconnected, kTooltipDisconnected, false, "", true, kServer}},
      {"parado há 31 s, ainda com o endereço e o painel do arquivo",
       StatusFile(true, 3, "100.64.0.7", 31s),
       "",
       {kTitleStale, kTooltipStale, true, "Rede: 100.64.0.7", true, kServer}},
      {"exatamente 30 s ainda é recente",
       StatusFile(true, 1, "", 30s),
       "",
       {"Conectado — 1 túnel(is)", kTooltipConnected, false, "", true, kServer}},
      {"uma hora no futuro ainda é recente",
       StatusFile(false, 0, "", -1h),
       "",
       {kTitleDisconnected, kTooltipDisconnected, false, "", true, kServer}},
      {"sem servidor: o painel fica desabilitado com o endereço de antes",
       StatusFile(true, 2, "", 1s, ""),
       kServer,
       {"Conectado — 2 túnel(is)", kTooltipConnected, false, "", false, kServer}},
      {"sem arquivo",
       std::nullopt,
       kServer,
       {kTitleUnavailable, kTooltipUnavailable, false, "", false, kServer}},
      {"arquivo que não é JSON",
       std::string("{\"connected\": tr"),
       "",
       {kTitleUnavailable, kTooltipUnavailable, false, "", false, ""}},
      {"hora ilegível",
       std::string("{\"connected\": true, \"server\": \"x\", \"machine_id\": 1, \"tunnels\": 1, "
                   "\"updated_at\": \"ontem\"}"),
       "",
       {kTitleUnavailable, kTooltipUnavailable, false, "", false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the no-file case never sees an earlier case's status.json.
    testing::TempDir dir;
    const std::string path = dir.Path("status.json");
    // Binary mode writes the text byte for byte, with no newline translation, including the
    // truncated non-JSON case.
    if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
    // Every case reads against the same kNow, so the 30 s and 31 s cases fall on either side of
    // the edge regardless of how long the test takes.
    const TrayView got = ViewOf(agent::ReadStatus(path), kNow, c.panelBefore);
    // One expectation per field, so every mismatch is reported, each labelled with the case name
    // from SCOPED_TRACE.
    EXPECT_EQ(got.StatusTitle, c.want.StatusTitle);
    EXPECT_EQ(got.Tooltip, c.want.Tooltip);
    EXPECT_EQ(got.ShowAddress, c.want.ShowAddress);
    EXPECT_EQ(got.AddressTitle, c.want.AddressTitle);
    EXPECT_EQ(got.PanelEnabled, c.want.PanelEnabled);
    EXPECT_EQ(got.PanelURL, c.want.PanelURL);
  }
}

// What the agent writes, the tray reads: a file from WriteStatus a moment ago.
TEST(TrayView, ReadsWhatTheAgentWrites) {
  testing::TempDir dir;
  const std::string path = dir.Path("status.json");
  agent::Status status;
  status.Connected = true;
  status.Server = "https://painel.exemplo.com.br";
  status.MachineID = 7;
  status.MeshIP = "100.64.0.9";
  status.Tunnels = 4;
  // The real clock here; ViewOf then reads at now plus 1 s, well inside the freshness window, so
  // only the written format decides the outcome.
  const auto now = system_clock::now();
  status.UpdatedAt = FormatRFC3339Nano(now);
  // ASSERT rather than EXPECT: reading a file that failed to write would only add misleading
  // failures.
  ASSERT_TRUE(agent::WriteStatus(path, status));
  const TrayView got = ViewOf(agent::ReadStatus(path), now + 1s, "");
  EXPECT_EQ(got.StatusTitle, "Conectado — 4 túnel(is)");
  EXPECT_EQ(got.AddressTitle, "Rede: 100.64.0.9");
  EXPECT_TRUE(got.PanelEnabled);
}

}  // namespace
}  // namespace wm::tray
