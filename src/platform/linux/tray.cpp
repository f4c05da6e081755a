// The tray on Linux: a status-notifier item (libayatana-appindicator3) whose menu is a GtkMenu
// exported over D-Bus. Every change is queued for the GTK loop, the only thread that touches GTK.

#include "platform/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace wm::platform {
namespace {

// A folder of this run's own for the icon files: the item names its icons by theme path and name.
std::optional<std::filesystem::path> MakeIconDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
  std::string name = base + "/wendmark-tray-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(name);
}

class GtkTray;

class GtkMenuRow : public TrayMenuItem {
 public:
  explicit GtkMenuRow(GtkTray& tray) : tray_(tray) {}

  // On the loop thread, before any other work of this row.
  void Attach(GtkWidget* widget) {
    widget_ = widget;
    g_signal_connect(widget_, "activate", G_CALLBACK(&GtkMenuRow::activated), this);
  }

  void SetTitle(const std::string& title) override;
  void SetTooltip(const std::string& tooltip) override;
  void SetEnabled(bool enabled) override;
  void SetVisible(bool visible) override;
  void OnClick(std::function<void()> onClick) override;

 private:
  static void activated(GtkMenuItem*, gpointer self) {
    auto& row = *static_cast<GtkMenuRow*>(self);
    // A host may send the click of a row it shows greyed or not at all; it does nothing.
    if (!gtk_widget_is_sensitive(row.widget_) || !gtk_widget_get_visible(row.widget_)) return;
    if (row.onClick_) row.onClick_();
  }

  GtkTray& tray_;
  // Both used on the loop thread only; the widget belongs to the menu.
  GtkWidget* widget_ = nullptr;
  std::function<void()> onClick_;
};

class GtkTray : public Tray {
 public:
  GtkTray(AppIndicator* indicator, GtkWidget* menu, std::filesystem::path iconDir)
      : indicator_(indicator), menu_(menu), iconDir_(std::move(iconDir)) {}

  // Runs `work` on the loop thread, in the order of the calls, unless the loop has ended.
  void Post(std::function<void()> work) {
    std::lock_guard lock(mu_);
    enqueue(std::move(work));
  }

  // On the loop thread, once its loop has ended: what is still queued is dropped, and so is
  // whatever comes later.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    if (idle_ != 0) g_source_remove(idle_);
    idle_ = 0;
  }

  void SetIcon(std::span<const uint8_t> png) override {
    Post([this, bytes = std::vector<uint8_t>(png.begin(), png.end())] {
      // A new name for every image: hosts keep what they loaded under a name.
      const std::string name = "wendmark-tray-" + std::to_string(++icons_);
      std::ofstream out(iconDir_ / (name + ".png"), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (out) app_indicator_set_icon_full(indicator_, name.c_str(), "Wendmark");
    });
  }

  void SetTooltip(const std::string& tooltip) override {
    Post([this, tooltip] { app_indicator_set_title(indicator_, tooltip.c_str()); });
  }

  TrayMenuItem& AddItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    GtkMenuRow& row = *rows_.emplace_back(std::make_unique<GtkMenuRow>(*this));
    enqueue([this, &row, title, tooltip] {
      GtkWidget* widget = gtk_menu_item_new_with_label(title.c_str());
      gtk_widget_set_tooltip_text(widget, tooltip.c_str());
      row.Attach(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
    });
    return row;
  }

  void AddSeparator() override {
    Post([this] {
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
      gtk_widget_show(separator);
    });
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    enqueue([] { gtk_main_quit(); });
    closed_ = true;
  }

 private:
  void enqueue(std::function<void()> work) {
    if (closed_) return;
    queue_.push_back(std::move(work));
    if (idle_ == 0) idle_ = g_idle_add(&GtkTray::drain, this);
  }

  static gboolean drain(gpointer self) {
    auto& tray = *static_cast<GtkTray*>(self);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(tray.mu_);
      work.swap(tray.queue_);
      tray.idle_ = 0;
    }
    for (auto& w : work) w();
    return G_SOURCE_REMOVE;
  }

  // Used on the loop thread only.
  AppIndicator* const indicator_;
  GtkWidget* const menu_;
  const std::filesystem::path iconDir_;
  int icons_ = 0;

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  guint idle_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<GtkMenuRow>> rows_;
};

void GtkMenuRow::SetTitle(const std::string& title) {
  tray_.Post([this, title] { gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), title.c_str()); });
}

void GtkMenuRow::SetTooltip(const std::string& tooltip) {
  tray_.Post([this, tooltip] { gtk_widget_set_tooltip_text(widget_, tooltip.c_str()); });
}

void GtkMenuRow::SetEnabled(bool enabled) {
  tray_.Post([this, enabled] { gtk_widget_set_sensitive(widget_, enabled); });
}

void GtkMenuRow::SetVisible(bool visible) {
  tray_.Post([this, visible] { gtk_widget_set_visible(widget_, visible); });
}

void GtkMenuRow::OnClick(std::function<void()> onClick) {
  tray_.Post([this, onClick = std::move(onClick)]() mutable { onClick_ = std::move(onClick); });
}

}  // namespace

bool RunTray(const std::function<void(Tray&)>& onReady, const std::function<void()>& onExit) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  const auto iconDir = MakeIconDir();
  if (!iconDir) return false;

  // The fallback X11 icon (no status-notifier host) adds the theme path to GTK's icon theme,
  // reading past the end of the theme's path list while it looks for it there: present already, the
  // search stops at it.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconDir->c_str());
  // The session bus the indicator and its menu use, held until the end: once they let it go, what
  // it still had to send would be dropped with it.
  GDBusConnection* sessionBus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  AppIndicator* indicator = app_indicator_new_with_path(
      "wendmark-tray", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir->c_str());
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  {
    GtkTray tray(indicator, menu, *iconDir);
    onReady(tray);
    // Shown once what onReady set up is in place.
    tray.Post([indicator] { app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE); });
    gtk_main();

    tray.Close();
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    // What the indicator's going left for the loop (its last D-Bus work), bounded.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    // Answers still queued on the bus go out before the process does: the host that sent the
    // click on "Sair" gets its reply rather than a disconnection.
    if (sessionBus != nullptr) g_dbus_connection_flush_sync(sessionBus, nullptr, nullptr);
    onExit();
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
  if (sessionBus != nullptr) g_object_unref(sessionBus);
  std::error_code ec;
  std::filesystem::remove_all(*iconDir, ec);
  return true;
}

}  // namespace wm::platform
