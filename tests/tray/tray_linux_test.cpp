// wendmark-tray on a private desktop: its own Xvfb, its own session bus and a status-notifier host
// played by the test (GDBus), which reads the item and its menu as a panel would and clicks its
// rows. Skipped where Xvfb or dbus-daemon is missing.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/status.hpp"
#include "common/timefmt.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"

extern char** environ;

namespace wm::tray {
namespace {

using namespace std::chrono_literals;
using testing::Slurp;
using testing::TempDir;
using wm::testing::PollUntil;

bool Installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process, killed (if still running) and reaped at the end of the scope; it also dies
// with the test program.
class Child {
 public:
  // Output goes to the file at `logPath`, standard output to `stdoutFd` instead when it is given.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& logPath, int stdoutFd = -1) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int in = open("/dev/null", O_RDONLY);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(in, 0);
    dup2(stdoutFd >= 0 ? stdoutFd : log, 1);
    dup2(log, 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  ~Child() {
    if (running()) kill(pid_, SIGKILL);
    if (!status_) Reap(true);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // The exit status once the child has ended by itself; nothing while it runs (or after a signal).
  std::optional<int> ExitStatus() {
    Reap(false);
    if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return std::nullopt;
  }
  bool Ended() {
    Reap(false);
    return status_.has_value();
  }

 private:
  bool running() const { return pid_ > 0 && !status_; }
  void Reap(bool block) {
    if (!running()) return;
    int status = 0;
    if (waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) status_ = status;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// This process's environment without `drop` (names), with `add` ("NAME=value") after it.
std::vector<std::string> Environment(const std::vector<std::string>& drop,
                                     const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) env.push_back(entry);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

// A session bus of the test's own, from a configuration that starts no services.
class SessionBus {
 public:
  explicit SessionBus(const TempDir& dir) {
    const std::string config = dir.Path("bus.conf");
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << dir.Path()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          << "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The child's copy of the pipe's end is dup2'ed over its standard output, clearing CLOEXEC.
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork",
                                             "--print-address=1"},
                    Environment({}, {}), dir.Path("bus.log"), fds[1]);
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
  }
  const std::string& Address() const { return address_; }

 private:
  std::optional<Child> daemon_;
  std::string address_;
};

constexpr const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// Owns a GVariant reference.
struct Variant {
  GVariant* v = nullptr;
  explicit Variant(GVariant* v) : v(v) {}
  ~Variant() {
    if (v != nullptr) g_variant_unref(v);
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  explicit operator bool() const { return v != nullptr; }
  Variant Child(size_t i) const { return Variant(g_variant_get_child_value(v, i)); }
};

// One row of the item's menu, as GetLayout tells it.
struct MenuRow {
  int32_t id = 0;
  std::string type = "standard", label;
  bool enabled = true, visible = true;
};

std::string Describe(const std::vector<MenuRow>& rows) {
  std::ostringstream out;
  for (const auto& r : rows) {
    out << r.id << " type=" << r.type << " label=\"" << r.label << "\" enabled=" << r.enabled
        << " visible=" << r.visible << "\n";
  }
  return out.str();
}

// The panel's side of the notification area: the watcher items register with, and a reader of
// their properties and menus.
class StatusNotifierHost {
 public:
  explicit StatusNotifierHost(const std::string& address) {
    GError* error = nullptr;
    // The watcher's calls are served on a thread of its own, with its own main context.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
      static const GDBusInterfaceVTable vtable = {
          &StatusNotifierHost::call, &StatusNotifierHost::property, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                        &vtable, this, nullptr, &error);
      g_dbus_node_info_unref(node);
    }
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    if (bus_ != nullptr && error == nullptr) {
      Variant owned(g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
      ready_ = owned && error == nullptr;
    }
    if (error != nullptr) problem_ = error->message;
    g_clear_error(&error);
  }
  ~StatusNotifierHost() {
    // Through the loop's own context: a quit before the loop runs would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  bool Ready() const { return ready_; }
  // The last call that failed, and why.
  std::string LastError() {
    std::lock_guard lock(mu_);
    return lastError_;
  }
  // Why it is not ready.
  const std::string& Problem() const { return problem_; }

  // The first item registered: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> Item() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

  // The item's org.kde.StatusNotifierItem properties of type string or object path.
  std::map<std::string, std::string> ItemProperties() {
    std::map<std::string, std::string> props;
    const auto item = Item();
    if (!item) return props;
    Variant reply(call(item->first, item->second, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})"));
    if (!reply) return props;
    Variant all = reply.Child(0);
    GVariantIter iter;
    g_variant_iter_init(&iter, all.v);
    const char* name;
    GVariant* value;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        props[name] = g_variant_get_string(value, nullptr);
      }
      g_variant_unref(value);
    }
    return props;
  }

  // The top level of the item's menu; empty while it cannot be read.
  std::vector<MenuRow> Menu() {
    std::vector<MenuRow> rows;
    const auto item = Item();
    const auto menuPath = ItemProperties()["Menu"];
    if (!item || menuPath.empty()) return rows;
    Variant reply(call(item->first, menuPath, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                       "(u(ia{sv}av))"));
    if (!reply) return rows;
    Variant children = reply.Child(1).Child(2);
    for (size_t i = 0; i < g_variant_n_children(children.v); ++i) {
      Variant child(g_variant_get_variant(children.Child(i).v));
      MenuRow row;
      g_variant_get_child(child.v, 0, "i", &row.id);
      Variant props = child.Child(1);
      const char* text = nullptr;
      if (g_variant_lookup(props.v, "type", "&s", &text)) row.type = text;
      if (g_variant_lookup(props.v, "label", "&s", &text)) row.label = text;
      gboolean flag;
      if (g_variant_lookup(props.v, "enabled", "b", &flag)) row.enabled = flag;
      if (g_variant_lookup(props.v, "visible", "b", &flag)) row.visible = flag;
      rows.push_back(row);
    }
    return rows;
  }

  // A click on the menu row `id`, as a panel sends it.
  bool Click(int32_t id) {
    const auto item = Item();
    const auto menuPath = ItemProperties()["Menu"];
    if (!item || menuPath.empty()) return false;
    Variant reply(call(item->first, menuPath, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()"));
    return static_cast<bool>(reply);
  }

 private:
  GVariant* call(const std::string& name, const std::string& path, const char* interface,
                 const char* method, GVariant* args, const char* replyType) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), interface,
                                                  method, args, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error != nullptr) {
      std::lock_guard lock(mu_);
      lastError_ = std::string(method) + ": " + error->message;
    }
    g_clear_error(&error);
    return reply;
  }

  static void call(GDBusConnection* bus, const char* sender, const char*, const char*,
                   const char* method, GVariant* args, GDBusMethodInvocation* invocation,
                   gpointer self) {
    auto& host = *static_cast<StatusNotifierHost*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(args, "(&s)", &service);
      // An item names either its object path (on the caller's connection) or its bus name.
      const bool isPath = service[0] == '/';
      const std::string name = isPath ? sender : service;
      const std::string path = isPath ? service : "/StatusNotifierItem";
      {
        std::lock_guard lock(host.mu_);
        host.items_.emplace_back(name, path);
      }
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (name + path).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const char*, const char*, const char*,
                            const char* name, GError**, gpointer self) {
    auto& host = *static_cast<StatusNotifierHost*>(self);
    const std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    std::vector<std::string> items;
    {
      std::lock_guard lock(host.mu_);
      for (const auto& [n, p] : host.items_) items.push_back(n + p);
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& i : items) g_variant_builder_add(&builder, "s", i.c_str());
    return g_variant_builder_end(&builder);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  bool ready_ = false;
  std::string problem_;
  std::string lastError_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> items_;
};

// Width and height of a PNG image, from its IHDR chunk.
std::optional<std::pair<uint32_t, uint32_t>> PNGSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      png.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(png[at + i]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
}

std::filesystem::path OutputDir() {
  const std::filesystem::path dir = std::filesystem::path(WM_TEST_OUTPUT_DIR) / "tray-linux";
  std::filesystem::create_directories(dir);
  return dir;
}

class TrayLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("dbus-daemon")) GTEST_SKIP() << "sem dbus-daemon";
    if (!xvfb_.Running()) GTEST_SKIP() << "sem Xvfb";
    bus_.emplace(dir_);
    ASSERT_FALSE(bus_->Address().empty()) << "o barramento de sessão não começou";
    std::filesystem::create_directories(dir_.Path("bin"));
    std::filesystem::create_directories(dir_.Path("run"));
    std::filesystem::permissions(dir_.Path("run"), std::filesystem::perms::owner_all);
    const std::string opener = dir_.Path("bin/xdg-open");
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_ << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "saída do programa:\n"
                << Slurp(log_) << "\nsaída do barramento:\n"
                << Slurp(dir_.Path("bus.log")) << "\n";
    }
  }

  // Starts the program on this desktop, with `display` (or none).
  void StartProgram(const std::string* display) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> add = {
        "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
        "HOME=" + dir_.Path(),
        "XDG_CONFIG_HOME=" + dir_.Path("config"),
        "XDG_RUNTIME_DIR=" + dir_.Path("run"),
        "PATH=" + dir_.Path("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
        // Nothing else of a desktop: no accessibility bus, no settings daemon.
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        "GDK_BACKEND=x11",
    };
    if (display != nullptr) add.push_back("DISPLAY=" + *display);
    program_.emplace(std::vector<std::string>{WM_TRAY_PROGRAM},
                     Environment({"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME",
                                  "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "PATH", "ProgramData",
                                  "NO_AT_BRIDGE", "GSETTINGS_BACKEND", "GDK_BACKEND"},
                                 add),
                     log_);
    ASSERT_TRUE(program_->Started());
  }

  void WriteStatus() {
    agent::Status status;
    status.Connected = true;
    status.Server = "https://painel.example";
    status.MachineID = 7;
    status.MeshIP = "100.64.0.7";
    status.Tunnels = 3;
    status.UpdatedAt = FormatRFC3339Nano(std::chrono::system_clock::now());
    ASSERT_TRUE(agent::WriteStatus(statusPath_, status));
  }

  TempDir dir_;
  testing::XvfbServer xvfb_{640, 480};
  std::optional<SessionBus> bus_;
  std::optional<Child> program_;
  const std::string statusPath_ = dir_.Path("config/wendmark/status.json");
  const std::string opened_ = dir_.Path("opened.txt");
  const std::string log_ = dir_.Path("tray.log");
};

TEST_F(TrayLinuxTest, MenuFollowsTheStatusFileAndItsRowsWork) {
  StatusNotifierHost host(bus_->Address());
  ASSERT_TRUE(host.Ready()) << host.Problem();
  StartProgram(&xvfb_.Name());
  ASSERT_TRUE(PollUntil([&] { return host.Item().has_value(); }))
      << "o item não se registrou no observador";

  // The menu as the test expects it, row by row; `why` says what differed.
  std::vector<MenuRow> rows;
  std::string why;
  auto menuIs = [&](const std::string& status, bool showAddress, const std::string& address,
                    bool panelEnabled) {
    rows = host.Menu();
    why = Describe(rows);
    if (rows.size() != 6) return false;
    const bool addressOK =
        rows[1].visible == showAddress && (!showAddress || rows[1].label == address);
    return rows[0].label == status && !rows[0].enabled && rows[0].visible && addressOK &&
           rows[2].type == "separator" && rows[3].label == "Abrir painel" &&
           rows[3].enabled == panelEnabled && rows[3].visible && rows[4].type == "separator" &&
           rows[5].label == "Sair" && rows[5].enabled && rows[5].visible;
  };

  // Start-up, no status file.
  ASSERT_TRUE(PollUntil([&] { return menuIs("Serviço indisponível", false, "", false); })) << why;
  auto props = host.ItemProperties();
  EXPECT_EQ(props["Title"], "Wendmark — serviço não encontrado");
  const std::filesystem::path iconPath =
      std::filesystem::path(props["IconThemePath"]) / (props["IconName"] + ".png");
  const std::string icon = Slurp(iconPath.string());
  EXPECT_EQ(PNGSize(icon), std::make_pair(32u, 32u)) << iconPath;
  std::ofstream(OutputDir() / "icon.png", std::ios::binary) << icon;
  const int32_t panelRow = rows[3].id, quitRow = rows[5].id;
  // No server named yet: the panel row opens nothing, even when a click reaches it.
  ASSERT_TRUE(host.Click(panelRow)) << host.LastError();

  WriteStatus();
  ASSERT_TRUE(PollUntil([&] {
    return menuIs("Conectado — 3 túnel(is)", true, "Rede: 100.64.0.7", true);
  })) << why;
  EXPECT_TRUE(PollUntil([&] { return host.ItemProperties()["Title"] == "Wendmark — conectado"; }));
  std::ofstream(OutputDir() / "menu.txt") << why;
  (void)std::system(("DISPLAY=" + xvfb_.Name() + " import -window root '" +
                     (OutputDir() / "screen.png").string() + "' >/dev/null 2>&1")
                        .c_str());

  ASSERT_TRUE(host.Click(panelRow)) << host.LastError();
  EXPECT_TRUE(PollUntil([&] { return !Slurp(opened_).empty(); })) << "o navegador não abriu";
  // One line: the click before the file opened nothing.
  EXPECT_EQ(Slurp(opened_), "https://painel.example\n");

  // The file goes (the agent stopped) and comes back.
  std::filesystem::remove(statusPath_);
  EXPECT_TRUE(PollUntil([&] { return menuIs("Serviço indisponível", false, "", false); })) << why;
  // Greyed again: the panel it remembers stays closed.
  ASSERT_TRUE(host.Click(panelRow)) << host.LastError();
  WriteStatus();
  EXPECT_TRUE(PollUntil([&] {
    return menuIs("Conectado — 3 túnel(is)", true, "Rede: 100.64.0.7", true);
  })) << why;

  ASSERT_TRUE(host.Click(quitRow)) << host.LastError();
  ASSERT_TRUE(PollUntil([&] { return program_->Ended(); })) << "o programa não terminou";
  EXPECT_EQ(program_->ExitStatus(), 0);
  // The icon's folder went with the program.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("run")));
  // Still the one page: neither the clicks on the greyed row nor a late one opened another.
  EXPECT_EQ(Slurp(opened_), "https://painel.example\n");
}

// Without a status-notifier watcher the library falls back to an X11 icon and the program keeps
// running; without a display there is no tray, and the program ends with status 1.
TEST_F(TrayLinuxTest, WithoutWatcherItFallsBackAndWithoutDisplayItEnds) {
  if (!Installed("xdotool")) GTEST_SKIP() << "sem xdotool";
  StartProgram(&xvfb_.Name());
  // The fallback icon's window, named after the tooltip of the first update.
  EXPECT_TRUE(PollUntil([&] {
    return std::system(
               ("DISPLAY=" + xvfb_.Name() +
                " xdotool search --name '^Wendmark — serviço não encontrado$' >/dev/null 2>&1")
                   .c_str()) == 0;
  }));
  EXPECT_FALSE(program_->Ended());

  program_.reset();
  StartProgram(nullptr);
  ASSERT_TRUE(PollUntil([&] { return program_->Ended(); }));
  EXPECT_EQ(program_->ExitStatus(), 1);
}

}  // namespace
}  // namespace wm::tray
