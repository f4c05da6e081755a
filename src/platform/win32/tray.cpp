#include "platform/tray.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win32/wintext.hpp"

// After windows.h (wintext.hpp).
#include <shellapi.h>

namespace wm::platform {

namespace {

// The icon's notifications (the mouse message in lParam), and the model's changes that the loop
// applies to the icon.
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kChangedMessage = WM_APP + 2;
constexpr UINT kIconID = 1;
// A row's command is its index plus this: TrackPopupMenu keeps 0 for "nothing chosen".
constexpr UINT kFirstCommand = 1;
constexpr const wchar_t* kClassName = L"WendmarkTray";

struct Row {
  std::wstring title;
  bool separator = false;
  bool enabled = true;
  bool visible = true;
  std::function<void()> onClick;
};

class WinTray;

class WinItem final : public TrayMenuItem {
 public:
  WinItem(WinTray& tray, size_t index) : tray_(tray), index_(index) {}
  void SetTitle(const std::string& title) override;
  // A Windows menu shows no tooltips on its rows.
  void SetTooltip(const std::string&) override {}
  void SetEnabled(bool enabled) override;
  void SetVisible(bool visible) override;
  void OnClick(std::function<void()> onClick) override;

 private:
  WinTray& tray_;
  const size_t index_;
};

// The model behind the icon and its menu, and the window whose loop shows them. The mutex guards
// the model; everything else belongs to the loop's thread.
class WinTray final : public Tray {
 public:
  // CreateIconFromResourceEx takes a PNG as it takes an icon resource.
  void SetIcon(std::span<const uint8_t> png) override {
    std::vector<uint8_t> image(png.begin(), png.end());
    std::lock_guard lock(mu_);
    image_ = std::move(image);
    iconChanged_ = true;
    postChange();
  }

  void SetTooltip(const std::string& tooltip) override {
    std::wstring wide = win32::Widen(tooltip);
    std::lock_guard lock(mu_);
    tooltip_ = std::move(wide);
    postChange();
  }

  TrayMenuItem& AddItem(const std::string& title, const std::string&) override {
    std::lock_guard lock(mu_);
    rows_.emplace_back().title = win32::Widen(title);
    items_.push_back(std::make_unique<WinItem>(*this, rows_.size() - 1));
    return *items_.back();
  }

  void AddSeparator() override {
    std::lock_guard lock(mu_);
    rows_.emplace_back().separator = true;
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    if (window_ == nullptr || quitting_) return;
    quitting_ = true;
    PostMessageW(window_, WM_CLOSE, 0, 0);
  }

  // Edits one row; the menu is built afresh at every click, so nothing else is due.
  template <typename F>
  void EditRow(size_t index, F&& edit) {
    std::lock_guard lock(mu_);
    edit(rows_[index]);
  }

  // The loop, on the calling thread: false when the window cannot be made.
  bool Run(const std::function<void(Tray&)>& onReady, const std::function<void()>& onExit) {
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = module;
    wc.lpszClassName = kClassName;
    // Registered once per process; a later tray finds it there.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    // Top-level but never shown: a message-only window would miss the shell's broadcasts.
    HWND window = CreateWindowExW(0, kClassName, L"Wendmark", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, module, this);
    if (window == nullptr) return false;
    {
      std::lock_guard lock(mu_);
      window_ = window;
    }
    onReady(*this);
    showIcon();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // A WM_QUIT from elsewhere on this thread ends the loop with the window still there.
    if (IsWindow(window)) DestroyWindow(window);
    if (icon_ != nullptr) DestroyIcon(icon_);
    onExit();
    return true;
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* tray = reinterpret_cast<WinTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (tray == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    return tray->handle(window, message, wParam, lParam);
  }

  LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Explorer broadcasts this when it starts again: its notification area starts empty.
    static const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    switch (message) {
      case kIconMessage:
        if (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP) showMenu(window);
        return 0;
      case kChangedMessage:
        showIcon();
        return 0;
      case WM_COMMAND:
        if (HIWORD(wParam) == 0) click(LOWORD(wParam));
        return 0;
      case WM_ENDSESSION:
        // The session ends: the icon goes now, the process may not get another message.
        if (wParam) DestroyWindow(window);
        return 0;
      case WM_DESTROY: {
        if (added_) {
          NOTIFYICONDATAW nid = iconData(window);
          Shell_NotifyIconW(NIM_DELETE, &nid);
          added_ = false;
        }
        // Changes from now on stay in the model.
        std::lock_guard lock(mu_);
        window_ = nullptr;
        PostQuitMessage(0);
        return 0;
      }
      default:
        if (message == taskbarCreated && taskbarCreated != 0) {
          added_ = false;
          showIcon();
          return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  // With mu_ held: one message at a time tells the loop to apply the model to the icon.
  void postChange() {
    if (window_ == nullptr || changePosted_) return;
    changePosted_ = PostMessageW(window_, kChangedMessage, 0, 0) != 0;
  }

  NOTIFYICONDATAW iconData(HWND window) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = kIconID;
    return nid;
  }

  // Adds the icon, or brings it up to date with the model. A failed add (no notification area
  // yet) is tried again at the next change or when the taskbar comes.
  void showIcon() {
    std::wstring tooltip;
    std::vector<uint8_t> image;
    bool iconChanged;
    HWND window;
    {
      std::lock_guard lock(mu_);
      window = window_;
      tooltip = tooltip_;
      changePosted_ = false;
      iconChanged = std::exchange(iconChanged_, false);
      if (iconChanged) image = image_;
    }
    if (window == nullptr) return;
    HICON old = nullptr;
    if (iconChanged) {
      old = icon_;
      icon_ = image.empty()
                  ? nullptr
                  : CreateIconFromResourceEx(image.data(), static_cast<DWORD>(image.size()), TRUE,
                                             0x00030000, 32, 32, LR_DEFAULTCOLOR);
    }
    NOTIFYICONDATAW nid = iconData(window);
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon_;
    // Cut to the field, never between the two halves of a surrogate pair.
    constexpr size_t kTipMax = sizeof nid.szTip / sizeof nid.szTip[0] - 1;
    size_t n = std::min(tooltip.size(), kTipMax);
    if (n < tooltip.size() && n > 0 && IS_HIGH_SURROGATE(tooltip[n - 1])) --n;
    tooltip.copy(nid.szTip, n);
    added_ = Shell_NotifyIconW(added_ ? NIM_MODIFY : NIM_ADD, &nid) != 0;
    // The shell has its own copy by now.
    if (old != nullptr) DestroyIcon(old);
  }

  void showMenu(HWND window) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        if (!row.visible) continue;
        if (row.separator) {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
          AppendMenuW(menu, MF_STRING | (row.enabled ? MF_ENABLED : MF_GRAYED), kFirstCommand + i,
                      row.title.c_str());
        }
      }
    }
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close on a click elsewhere; the WM_NULL lets
    // the next click on the icon open it again (both as Windows documents for tray menus).
    SetForegroundWindow(window);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void click(UINT command) {
    std::function<void()> onClick;
    {
      std::lock_guard lock(mu_);
      const size_t index = command - kFirstCommand;
      if (command < kFirstCommand || index >= rows_.size()) return;
      const Row& row = rows_[index];
      if (row.separator || !row.enabled || !row.visible) return;
      onClick = row.onClick;
    }
    if (onClick) onClick();
  }

  std::mutex mu_;
  // The model, under mu_.
  std::vector<Row> rows_;
  std::vector<std::unique_ptr<WinItem>> items_;
  std::wstring tooltip_;
  std::vector<uint8_t> image_;
  bool iconChanged_ = false;
  bool changePosted_ = false;
  bool quitting_ = false;
  // Under mu_ too: null before the window is made and once it is gone.
  HWND window_ = nullptr;
  // The loop's alone.
  HICON icon_ = nullptr;
  bool added_ = false;
};

void WinItem::SetTitle(const std::string& title) {
  std::wstring wide = win32::Widen(title);
  tray_.EditRow(index_, [&](Row& row) { row.title = std::move(wide); });
}

void WinItem::SetEnabled(bool enabled) {
  tray_.EditRow(index_, [&](Row& row) { row.enabled = enabled; });
}

void WinItem::SetVisible(bool visible) {
  tray_.EditRow(index_, [&](Row& row) { row.visible = visible; });
}

void WinItem::OnClick(std::function<void()> onClick) {
  tray_.EditRow(index_, [&](Row& row) { row.onClick = std::move(onClick); });
}

}  // namespace

bool RunTray(const std::function<void(Tray&)>& onReady, const std::function<void()>& onExit) {
  WinTray tray;
  return tray.Run(onReady, onExit);
}

}  // namespace wm::platform
