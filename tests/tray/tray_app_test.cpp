/*
 * Tests TrayApp against a tray that only records what it is told. Setup builds the menu through
 * the Tray interface, and each Update reads the status file at `path` and rewrites the rows, the
 * tooltip and the panel link. The clock handed to TrayApp returns the fixture's `now`, so a test
 * ages the file by moving that field instead of sleeping. Opened URLs land in `opened` instead of
 * a browser.
 */
#include "tray/tray_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/status.hpp"
#include "common/timefmt.hpp"
#include "support/temp_dir.hpp"

namespace wm::tray {
namespace {

using namespace std::chrono_literals;

// A tray that keeps what it was told; a separator is a row with the title "-".
struct RecordingRow final : platform::TrayMenuItem {
  std::string title, tooltip;
  bool enabled = true, visible = true;
  std::function<void()> onClick;
  void SetTitle(const std::string& t) override { title = t; }
  void SetTooltip(const std::string& t) override { tooltip = t; }
  void SetEnabled(bool e) override { enabled = e; }
  void SetVisible(bool v) override { visible = v; }
  void OnClick(std::function<void()> fn) override { onClick = std::move(fn); }
  // What a click on the row does on the screen: nothing while it is disabled or hidden.
  void Click() const {
    if (enabled && visible && onClick) onClick();
  }
};

struct RecordingTray final : platform::Tray {
  std::vector<uint8_t> icon;
  std::string tooltip;
  std::vector<std::unique_ptr<RecordingRow>> rows;
  int quits = 0;
  void SetIcon(std::span<const uint8_t> png) override { icon.assign(png.begin(), png.end()); }
  void SetTooltip(const std::string& t) override { tooltip = t; }
  // Each row lives in its own unique_ptr, so the reference returned here stays valid when `rows`
  // grows.
  platform::TrayMenuItem& AddItem(const std::string& title, const std::string& tip) override {
    rows.push_back(std::make_unique<RecordingRow>());
    rows.back()->title = title;
    rows.back()->tooltip = tip;
    return *rows.back();
  }
  void AddSeparator() override { AddItem("-", ""); }
  void Quit() override { ++quits; }
  // Returns the first row with that title, so Row("-") finds only the first separator; a missing
  // title throws, which fails the test and names the row.
  RecordingRow& Row(const std::string& title) {
    for (auto& row : rows) {
      if (row->title == title) return *row;
    }
    throw std::runtime_error("no row " + title);
  }
};

class TrayAppTest : public ::testing::Test {
 protected:
  // Stamps the file 2 s before the fixture's clock, so it counts as fresh until the test moves
  // `now`. ASSERT_TRUE here leaves only this helper on failure.
  void Write(const std::string& server, const std::string& meshIP) {
    agent::Status status;
    status.Connected = true;
    status.Server = server;
    status.MeshIP = meshIP;
    status.Tunnels = 3;
    status.UpdatedAt = FormatRFC3339Nano(now - 2s);
    ASSERT_TRUE(agent::WriteStatus(path, status));
  }

  // Members start in declaration order: `path` needs `dir`, and `app` captures `this` for `opened`
  // and `now`, so all three come before it.
  wm::testing::TempDir dir;
  std::string path = dir.Path("status.json");
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::vector<std::string> opened;
  TrayApp app{path, [this](const std::string& url) { opened.push_back(url); },
              [this] { return now; }};
  RecordingTray tray;
};

TEST_F(TrayAppTest, StartsWithTheMenuInItsOrder) {
  app.Setup(tray);
  // A PNG of 32x32 pixels, 8-bit RGBA (its header's first chunk).
  ASSERT_GE(tray.icon.size(), 33u);
  EXPECT_EQ(std::string(tray.icon.begin(), tray.icon.begin() + 8), "\x89PNG\r\n\x1a\n");
  // Bytes 12 to 15 are the chunk type, 16 to 23 the big-endian width and height (32 each), 24 the
  // bit depth 8 and 25 the colour type 6.
  EXPECT_EQ(std::vector<uint8_t>(tray.icon.begin() + 12, tray.icon.begin() + 26),
            (std::vector<uint8_t>{'I', 'H', 'D', 'R', 0, 0, 0, 32, 0, 0, 0, 32, 8, 6}));
  EXPECT_EQ(tray.tooltip, "Wendmark");

  const struct {
    std::string title, tooltip;
    bool enabled, visible;
  } want[] = {
      {"Verificando…", "Estado da conexão", false, true},
      {"", "Seu IP na rede privada", false, false},
      {"-", "", true, true},
      {"Abrir painel", "Abre o painel Wendmark no navegador", true, true},
      {"-", "", true, true},
      {"Sair", "Fecha o ícone (o serviço continua rodando)", true, true},
  };
  // Stops before the loop could index past the recorded rows.
  ASSERT_EQ(tray.rows.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tray.rows[i]->title, want[i].title);
    EXPECT_EQ(tray.rows[i]->tooltip, want[i].tooltip);
    EXPECT_EQ(tray.rows[i]->enabled, want[i].enabled);
    EXPECT_EQ(tray.rows[i]->visible, want[i].visible);
  }
}

TEST_F(TrayAppTest, FollowsTheFileAndOpensTheLastPanel) {
  app.Setup(tray);
  // Positions 0 and 1 hold because Setup adds the rows in the order the first test checks.
  auto& status = *tray.rows[0];
  auto& address = *tray.rows[1];
  auto& panel = tray.Row("Abrir painel");

  app.Update();  // no file yet
  EXPECT_EQ(status.title, "Serviço indisponível");
  EXPECT_EQ(tray.tooltip, "Wendmark — serviço não encontrado");
  EXPECT_FALSE(panel.enabled);
  // Row clicks respect `enabled`, so an empty `opened` shows that the disabled row opens nothing.
  panel.Click();
  EXPECT_TRUE(opened.empty());

  Write("https://painel.exemplo.com.br", "100.64.0.7");
  app.Update();
  EXPECT_EQ(status.title, "Conectado — 3 túnel(is)");
  EXPECT_EQ(tray.tooltip, "Wendmark — conectado");
  EXPECT_TRUE(address.visible);
  EXPECT_EQ(address.title, "Rede: 100.64.0.7");
  panel.Click();
  EXPECT_EQ(opened, std::vector<std::string>{"https://painel.exemplo.com.br"});

  std::filesystem::remove(path);
  app.Update();
  EXPECT_EQ(status.title, "Serviço indisponível");
  EXPECT_FALSE(address.visible);
  EXPECT_FALSE(panel.enabled);

  // A file that names no server leaves the link off; the one before comes back with the next
  // file that names it.
  Write("", "");
  app.Update();
  EXPECT_FALSE(panel.enabled);
  EXPECT_FALSE(address.visible);
  Write("https://outro.exemplo.com.br", "");
  app.Update();
  panel.Click();
  EXPECT_EQ(opened.back(), "https://outro.exemplo.com.br");

  // Stale: the address and the link stay.
  Write("https://outro.exemplo.com.br", "100.64.0.9");
  // The file is then 33 s old (stamped 2 s before the old `now`).
  now += 31s;
  app.Update();
  EXPECT_EQ(status.title, "Sem atualização recente");
  EXPECT_TRUE(address.visible);
  EXPECT_TRUE(panel.enabled);
}

TEST_F(TrayAppTest, QuitEndsTheTray) {
  app.Setup(tray);
  // Quit is only counted, so the test checks that the row called it exactly once.
  tray.Row("Sair").Click();
  EXPECT_EQ(tray.quits, 1);
}

}  // namespace
}  // namespace wm::tray
