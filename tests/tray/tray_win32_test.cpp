// The Windows tray layer under the tray program's logic, in this process: its hidden window gets
// the icon's clicks as the shell sends them, and the popup menu that opens is read back with the
// menu functions and answered with keys, as a person would. Skipped where no window can be made.

// windows.h, as every Windows file of ours has it.
#include "platform/win32/wintext.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/status.hpp"
#include "common/timefmt.hpp"
#include "platform/tray.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_app.hpp"

namespace wm::platform {
namespace {

using namespace std::chrono_literals;
using wm::testing::PollUntil;

// The icon's callback message, as src/platform/win32/tray.cpp asks the shell for it.
constexpr UINT kTrayIconMessage = WM_APP + 1;

// The first window of `className` that belongs to this process (visible ones only, if asked).
HWND OwnWindow(const wchar_t* className, bool visibleOnly) {
  for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, className, nullptr)) != nullptr;) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId() && (!visibleOnly || IsWindowVisible(w))) return w;
  }
  return nullptr;
}

HWND PopupMenu() { return OwnWindow(L"#32768", true); }

struct MenuRow {
  std::string title;  // "-" for a separator
  bool grayed = false;
  UINT id = 0;
};

std::vector<MenuRow> ReadMenu(HMENU menu) {
  std::vector<MenuRow> rows;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = static_cast<UINT>(std::size(text));
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) continue;
    const bool separator = (info.fType & MFT_SEPARATOR) != 0;
    rows.push_back(
        {separator ? "-" : win32::Narrow(text), (info.fState & MFS_GRAYED) != 0, info.wID});
  }
  return rows;
}

// The tray program's logic on the real layer, its loop on a thread of its own.
class TrayWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::promise<bool> ready;
    auto readyFuture = ready.get_future();
    app_ = std::make_unique<tray::TrayApp>(statusPath_, [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
    });
    loop_ = std::thread([this, ready = std::move(ready)]() mutable {
      bool readyCalled = false;
      const bool ran = RunTray(
          [&](Tray& tray) {
            app_->Setup(tray);
            tray_ = &tray;
            readyCalled = true;
            ready.set_value(true);
          },
          [&] {
            exited_ = true;
            // The program's poller may still update the menu while the loop ends: harmless.
            app_->Update();
            tray_->Quit();
          });
      if (!readyCalled) ready.set_value(false);
      ran_ = ran;
      done_ = true;
    });
    ASSERT_EQ(readyFuture.wait_for(30s), std::future_status::ready) << "RunTray não chamou onReady";
    if (!readyFuture.get()) {
      loop_.join();
      GTEST_SKIP() << "sem bandeja: RunTray não fez a janela";
    }
    window_ = OwnWindow(L"WendmarkTray", false);
    ASSERT_NE(window_, nullptr);
  }

  void TearDown() override {
    if (!loop_.joinable()) return;
    if (!done_ && tray_ != nullptr) tray_->Quit();
    loop_.join();
  }

  void WriteStatus(bool connected, int tunnels, const std::string& server,
                   const std::string& meshIP) {
    agent::Status status{connected, server,  42,
                         meshIP,    tunnels, FormatRFC3339Nano(std::chrono::system_clock::now())};
    ASSERT_TRUE(agent::WriteStatus(statusPath_, status));
  }

  // Clicks the icon, reads the menu that opens and, when asked, picks `choose` with the keys;
  // otherwise closes the menu with Escape.
  std::vector<MenuRow> OpenMenu(const std::string& choose = "") {
    PostMessageW(window_, kTrayIconMessage, 1, WM_RBUTTONUP);
    HWND popup = nullptr;
    EXPECT_TRUE(PollUntil([&] { return (popup = PopupMenu()) != nullptr; })) << "o menu não abriu";
    if (popup == nullptr) return {};
    const auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    EXPECT_NE(menu, nullptr);
    const std::vector<MenuRow> rows = ReadMenu(menu);
    const auto key = [&](WPARAM vk) {
      PostMessageW(popup, WM_KEYDOWN, vk, 0);
      PostMessageW(popup, WM_KEYUP, vk, 0);
    };
    bool chosen = false;
    if (!choose.empty()) {
      // Down arrow from nothing selected: the first row that is not a separator, then the next.
      for (const MenuRow& row : rows) {
        if (row.title == "-") continue;
        key(VK_DOWN);
        if (row.title == choose) {
          key(VK_RETURN);
          chosen = true;
          break;
        }
      }
      EXPECT_TRUE(chosen) << "sem a linha " << choose;
    }
    if (!chosen) key(VK_ESCAPE);
    EXPECT_TRUE(PollUntil([] { return PopupMenu() == nullptr; })) << "o menu não fechou";
    return rows;
  }

  // The row titled `title` in `rows`.
  static std::optional<MenuRow> Row(const std::vector<MenuRow>& rows, const std::string& title) {
    for (const MenuRow& row : rows) {
      if (row.title == title) return row;
    }
    return std::nullopt;
  }

  // A click on a row as the menu reports it, handled before this returns.
  void Click(const MenuRow& row) { SendMessageW(window_, WM_COMMAND, row.id, 0); }

  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  testing::TempDir dir_;
  const std::string statusPath_ = dir_.Path("status.json");
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::unique_ptr<tray::TrayApp> app_;
  std::thread loop_;
  Tray* tray_ = nullptr;
  HWND window_ = nullptr;
  std::atomic<bool> exited_ = false, ran_ = false, done_ = false;
};

const std::string kServer = "https://painel.exemplo.com.br";

std::vector<std::string> Titles(const std::vector<MenuRow>& rows) {
  std::vector<std::string> titles;
  for (const MenuRow& row : rows) titles.push_back(row.title);
  return titles;
}

TEST_F(TrayWin32, MenuFollowsTheStatusFile) {
  // Start-up: nothing read yet.
  std::vector<MenuRow> rows = OpenMenu();
  EXPECT_EQ(Titles(rows),
            (std::vector<std::string>{tray::kStartTitle, "-", "Abrir painel", "-", "Sair"}));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].grayed);
  EXPECT_FALSE(rows[2].grayed);
  EXPECT_FALSE(rows[4].grayed);

  // Connected, with an address on the private network.
  WriteStatus(true, 3, kServer, "100.64.0.7");
  app_->Update();
  rows = OpenMenu();
  EXPECT_EQ(Titles(rows), (std::vector<std::string>{"Conectado — 3 túnel(is)", "Rede: 100.64.0.7",
                                                    "-", "Abrir painel", "-", "Sair"}));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_TRUE(rows[0].grayed);
  EXPECT_TRUE(rows[1].grayed);
  EXPECT_FALSE(rows[3].grayed);

  // The agent is gone: its file with it.
  std::filesystem::remove(statusPath_);
  app_->Update();
  rows = OpenMenu();
  EXPECT_EQ(Titles(rows),
            (std::vector<std::string>{"Serviço indisponível", "-", "Abrir painel", "-", "Sair"}));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[2].grayed);
  // A greyed row does nothing, even when its command arrives.
  Click(rows[2]);
  EXPECT_TRUE(Opened().empty());
}

TEST_F(TrayWin32, PanelRowOpensTheServerOnceOneWasSeen) {
  std::optional<MenuRow> panel = Row(OpenMenu(), "Abrir painel");
  ASSERT_TRUE(panel);
  Click(*panel);
  EXPECT_TRUE(Opened().empty()) << "nenhum servidor ainda";

  WriteStatus(false, 0, kServer, "");
  app_->Update();
  // Chosen in the open menu, as a person would: the command reaches the loop after the menu closes.
  OpenMenu("Abrir painel");
  ASSERT_TRUE(PollUntil([&] { return !Opened().empty(); }));
  EXPECT_EQ(Opened(), std::vector<std::string>{kServer});
}

TEST_F(TrayWin32, QuitEndsTheLoop) {
  WriteStatus(true, 1, kServer, "100.64.0.7");
  OpenMenu("Sair");
  ASSERT_TRUE(PollUntil([&] { return done_.load(); })) << "RunTray não voltou depois de Sair";
  loop_.join();
  EXPECT_TRUE(ran_);
  EXPECT_TRUE(exited_);
  EXPECT_EQ(OwnWindow(L"WendmarkTray", false), nullptr);
}

}  // namespace
}  // namespace wm::platform
