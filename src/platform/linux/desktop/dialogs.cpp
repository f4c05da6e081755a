#include "platform/linux/desktop/x_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace wm::platform::x11 {

namespace {

// GTK is used from one thread only: a process-wide UI thread, started on first use and never
// stopped, that runs the default main context. Everything else reaches GTK by posting to it.

using UiJob = std::function<void(bool displayOpen)>;

// On the UI thread: whether GTK has a display, opening it on first use. A failed attempt is
// tried again by the next job, so a display that appears later is still used.
bool DisplayOpen() {
  if (gdk_display_get_default() != nullptr) return true;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // Dialogs without a parent window are intended here; GTK's remark about them is only noise.
  g_log_set_handler(
      "Gtk", G_LOG_LEVEL_MESSAGE, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
      nullptr);
  return true;
}

void StartUiThread() {
  static std::once_flag started;
  std::call_once(started, [] {
    // The process's locale stays as it is: number formats must not change under other threads.
    gtk_disable_setlocale();
    // The same X display that the screen is captured from and input is sent to.
    gdk_set_allowed_backends("x11");
    std::thread([] {
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(loop);
    }).detach();
  });
}

// Runs `job` on the UI thread. Always queued, never run in place: the caller may hold locks.
void RunOnUi(UiJob job) {
  StartUiThread();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<UiJob*>(data))(DisplayOpen());
        return G_SOURCE_REMOVE;
      },
      new UiJob(std::move(job)), [](gpointer data) { delete static_cast<UiJob*>(data); });
}

// The answer of one dialog, handed from the UI thread to the thread that asked.
struct PendingAnswer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<DialogAnswer> answer;

  void Set(DialogAnswer a) {
    std::lock_guard lock(mu);
    if (!answer) answer = a;
    cv.notify_all();
  }
};

// A dialog on the screen; lives on the UI thread until its answer or its timeout, whichever
// comes first, ends it.
struct OpenDialog {
  GtkWidget* dialog = nullptr;
  guint timer = 0;
  std::shared_ptr<PendingAnswer> pending;
};

void EndDialog(OpenDialog* open, DialogAnswer answer) {
  open->pending->Set(answer);
  gtk_widget_destroy(open->dialog);
  delete open;
}

void OnDialogResponse(GtkDialog*, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  g_source_remove(open->timer);
  // Closing the window any other way counts as "No".
  EndDialog(open, response == GTK_RESPONSE_YES ? DialogAnswer::kYes : DialogAnswer::kNo);
}

gboolean OnDialogTimeout(gpointer data) {
  EndDialog(static_cast<OpenDialog*>(data), DialogAnswer::kTimedOut);
  return G_SOURCE_REMOVE;
}

// GDK leaves out the older WM_NAME property when a title is not Latin-1 and the process's locale
// is not UTF-8 (ours stays "C"); tools that read only WM_NAME would not see the window. Set it as
// UTF-8 text, as Xlib's own UTF-8 calls do.
void SetLegacyTitle(GtkWidget* window, const std::string& title) {
  gtk_widget_realize(window);
  GdkWindow* w = gtk_widget_get_window(window);
  if (w == nullptr || !GDK_IS_X11_WINDOW(w)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(w));
  XChangeProperty(x, GDK_WINDOW_XID(w), XA_WM_NAME, XInternAtom(x, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
}

void OpenQuestion(const std::string& caption, const std::string& text,
                  std::chrono::milliseconds timeout, std::shared_ptr<PendingAnswer> pending) {
  // Not modal: a bar already on the screen must stay usable.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Sim", GTK_RESPONSE_YES, "Não", GTK_RESPONSE_NO,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

  auto* open = new OpenDialog{dialog, 0, std::move(pending)};
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, G_MAXUINT);
  open->timer = g_timeout_add(static_cast<guint>(ms), OnDialogTimeout, open);
  g_signal_connect(dialog, "response", G_CALLBACK(OnDialogResponse), open);
  SetLegacyTitle(dialog, caption);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// One session bar. Touched on the UI thread only; the hide function keeps it alive after the
// window is gone.
struct Bar {
  GtkWidget* window = nullptr;  // null once destroyed
  std::function<void()> onEnd;
};

using BarRef = std::shared_ptr<Bar>;

void ConnectToBar(GtkWidget* widget, const char* signal, GCallback handler, const BarRef& bar) {
  g_signal_connect_data(
      widget, signal, handler, new BarRef(bar),
      [](gpointer data, GClosure*) { delete static_cast<BarRef*>(data); }, GConnectFlags{});
}

void OnBarDestroyed(GtkWidget*, gpointer data) { (*static_cast<BarRef*>(data))->window = nullptr; }

void OnEndClicked(GtkButton*, gpointer data) {
  Bar& bar = **static_cast<BarRef*>(data);
  // The end action closes the session, which hides this bar: it must not run on the UI thread.
  if (auto onEnd = std::exchange(bar.onEnd, nullptr)) std::thread(std::move(onEnd)).detach();
  if (bar.window != nullptr) gtk_widget_destroy(bar.window);
}

// Where the bar goes: centred at the top of the primary monitor.
GdkRectangle BarGeometry() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
  return GdkRectangle{area.x + SessionBarX(area.width), area.y, kSessionBarWidth,
                      kSessionBarHeight};
}

void OpenBar(const std::string& text, const BarRef& bar) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, "Wendmark");
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_accept_focus(w, FALSE);
  const GdkRectangle place = BarGeometry();
  gtk_widget_set_size_request(window, place.width, place.height);
  gtk_window_move(w, place.x, place.y);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_hexpand(label, TRUE);
  GtkWidget* button = gtk_button_new_with_label("Encerrar");
  gtk_container_add(GTK_CONTAINER(box), label);
  gtk_container_add(GTK_CONTAINER(box), button);
  gtk_container_add(GTK_CONTAINER(window), box);

  bar->window = window;
  ConnectToBar(window, "destroy", G_CALLBACK(OnBarDestroyed), bar);
  ConnectToBar(button, "clicked", G_CALLBACK(OnEndClicked), bar);
  gtk_widget_show_all(window);
}

}  // namespace

DialogAnswer AskYesNo(const std::string& caption, const std::string& text,
                      std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<PendingAnswer>();
  RunOnUi([caption, text, timeout, pending](bool displayOpen) {
    if (!displayOpen) return pending->Set(DialogAnswer::kFailed);
    OpenQuestion(caption, text, timeout, pending);
  });
  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->answer.has_value(); });
  return *pending->answer;
}

void ShowSessionBar(const std::string& text, std::function<void()> onEnd,
                    std::function<void(std::function<void()> hide)> onReady) {
  RunOnUi([text, onEnd = std::move(onEnd), onReady = std::move(onReady)](bool displayOpen) mutable {
    if (!displayOpen) return;  // no bar; the session goes on without one
    auto bar = std::make_shared<Bar>();
    bar->onEnd = std::move(onEnd);
    OpenBar(text, bar);
    onReady([bar] {
      RunOnUi([bar](bool) {
        if (bar->window != nullptr) gtk_widget_destroy(bar->window);
      });
    });
  });
}

}  // namespace wm::platform::x11
