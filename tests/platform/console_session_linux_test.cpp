// The console session from logind's state files, and a process started as its user (Linux).
#ifndef _WIN32
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/console_session.hpp"
#include "platform/linux/logind.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace wm::platform {
namespace {

namespace fs = std::filesystem;
using wm::testing::Slurp;
using wm::testing::TempDir;

// Creates parent directories such as seats/ or sessions/ first, because the stream alone would
// fail to open a file in a directory that does not exist.
void writeState(const TempDir& dir, const std::string& name, std::string_view text) {
  fs::create_directories(fs::path(dir.Path(name)).parent_path());
  std::ofstream(dir.Path(name)) << text;
}

// A session file of key=value lines with a comment line first. All the fields checked in the
// numeric-id case come from here.
constexpr std::string_view kGraphicalSession =
    "# This is private data. Do not parse.\nUID=1000\nUSER=ana\nACTIVE=1\nSTATE=active\n"
    "REMOTE=0\nTYPE=x11\nCLASS=user\nSCOPE=session-2.scope\nSEAT=seat0\nDISPLAY=:0\nVTNR=2\n"
    "LEADER=1234\n";

// Each case builds a fresh state tree. Of these cases, just the last one has an ACTIVE id with a
// session file for it, and just that one finds a session.
TEST(LogindState, FindsTheSessionActiveOnSeat0) {
  struct Case {
    std::string name;
    std::string seat;                                           // "" for no seat file
    std::vector<std::pair<std::string, std::string>> sessions;  // id, file
    bool found;
  } cases[] = {
      {"no seat file", "", {{"2", std::string(kGraphicalSession)}}, false},
      {"no session active", "IS_SEAT0=1\nCAN_GRAPHICAL=1\n", {}, false},
      {"active session without a file", "IS_SEAT0=1\nACTIVE=2\nACTIVE_UID=1000\n", {}, false},
      {"a path for an id", "ACTIVE=../seats/seat0\n", {}, false},
      {"numeric id",
       "IS_SEAT0=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=2 c1\n",
       {{"2", std::string(kGraphicalSession)}, {"c1", "UID=0\nUSER=root\n"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // An empty seat writes no seat file at all, which must read as no active session rather than
    // as an error of another kind.
    if (!c.seat.empty()) writeState(root, "seats/seat0", c.seat);
    for (const auto& [id, text] : c.sessions) writeState(root, "sessions/" + id, text);
    auto session = logind::ActiveSession(root.Path());
    // Every miss, including an ACTIVE value that is a relative path, must report
    // ErrNoActiveSession with the same fixed message.
    if (!c.found) {
      ASSERT_FALSE(session);
      EXPECT_TRUE(session.error().Is(ErrNoActiveSession));
      EXPECT_EQ(session.error().Message(), "nenhuma sessão de usuário ativa na máquina");
      continue;
    }
    ASSERT_TRUE(session) << session.error().Message();
    // The extra c1 session listed in SESSIONS plays no part: the result follows ACTIVE=2 and the
    // fields of session file 2.
    EXPECT_EQ(session->id, "2");
    EXPECT_EQ(session->number, 2u);
    EXPECT_EQ(session->uid, 1000u);
    EXPECT_EQ(session->user, "ana");
    EXPECT_EQ(session->display, ":0");
    EXPECT_EQ(session->type, "x11");
    EXPECT_EQ(session->state, "active");
    EXPECT_EQ(session->leader, 1234);
  }
}

// Sessions that no login manager opened have ids like "c1": a number of their own, the same each
// time, apart from logind's numbers.
TEST(LogindState, NonNumericIdsGetAStableNumber) {
  TempDir root;
  writeState(root, "seats/seat0", "ACTIVE=c1\n");
  writeState(root, "sessions/c1", "UID=0\nUSER=root\nTYPE=tty\n");
  auto session = logind::ActiveSession(root.Path());
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->id, "c1");
  // The number must match SessionNumber for the same id, sit at 0x80000000 or above, and differ
  // between c1 and c2.
  EXPECT_EQ(session->number, logind::SessionNumber("c1"));
  EXPECT_GE(session->number, 0x80000000u);
  EXPECT_NE(logind::SessionNumber("c1"), logind::SessionNumber("c2"));
  // Fields absent from the session file come back empty or zero rather than as an error.
  EXPECT_EQ(session->display, "");
  EXPECT_EQ(session->leader, 0);
}

TEST(SessionLaunch, StartsWithTheSessionsDisplayAndTheExtraVariables) {
  TempDir dir;
  const std::string out = dir.Path("env.txt");
  // The session uses the current user's uid, so no identity change and no root are needed; only
  // the display and the environment are under test.
  logind::Session session;
  session.id = "2";
  session.uid = ::geteuid();
  session.display = ":77";
  // A session leader whose environment names the X cookie file.
  auto leader = logind::LaunchAs(session, "sleep", {"60"}, {{"XAUTHORITY", "/run/wm-test/xauth"}});
  ASSERT_TRUE(leader) << leader.error().Message();
  // Once leader is set, the next launch reads the leader's environment. XAUTHORITY can reach the
  // shell only that way, since it is not among that launch's extra variables.
  session.leader = static_cast<pid_t>(*leader);
  auto pid =
      logind::LaunchAs(session, "/bin/sh", {"-c", "echo $WM_X $DISPLAY $XAUTHORITY $USER > " + out},
                       {{"WM_X", "valor-extra"}});
  // The leader is killed before the result is checked, so a failed assertion below cannot leave
  // the sleep running.
  KillProcess(*leader);
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_GT(*pid, 0u);
  // The shell writes its output on its own schedule, so the file is polled until its closing
  // newline appears.
  ASSERT_TRUE(wm::testing::PollUntil([&] { return Slurp(out).ends_with("\n"); }));
  // USER must be the name of the account that owns the session's uid.
  EXPECT_EQ(Slurp(out), "valor-extra :77 /run/wm-test/xauth " +
                            std::string(::getpwuid(::geteuid())->pw_name) + "\n");
}

// The identity change itself needs root: started as nobody, with nobody's groups.
TEST(SessionLaunch, RunsAsTheSessionsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  TempDir dir;
  // The directory is opened to everyone so that the shell, once running as nobody, can create
  // id.txt in it.
  fs::permissions(dir.Path(), fs::perms::all);
  const std::string out = dir.Path("id.txt");
  logind::Session session;
  session.uid = nobody->pw_uid;
  auto pid = logind::LaunchAs(session, "/bin/sh",
                              {"-c", "echo $(id -u) $(id -g) $(id -G) $USER $HOME > " + out}, {});
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(wm::testing::PollUntil([&] { return Slurp(out).ends_with("\n"); }));
  const std::string gid = std::to_string(nobody->pw_gid);
  // id -G must list only nobody's group, so none of the caller's groups remain. HOME and USER
  // follow nobody's passwd entry.
  EXPECT_EQ(Slurp(out), std::to_string(nobody->pw_uid) + " " + gid + " " + gid + " nobody " +
                            nobody->pw_dir + "\n");
}

TEST(SessionLaunch, RefusesNulAndReportsAMissingProgram) {
  logind::Session session;
  session.uid = ::geteuid();
  // An embedded NUL cannot pass through exec's C strings, so it is refused whether it sits in an
  // argument or in an environment value.
  EXPECT_FALSE(logind::LaunchAs(session, "/bin/sh", {std::string("a\0b", 3)}, {}));
  EXPECT_FALSE(logind::LaunchAs(session, "/bin/sh", {}, {{"X", std::string("a\0b", 3)}}));
  auto missing = logind::LaunchAs(session, "/nonexistent/wm-program", {}, {});
  ASSERT_FALSE(missing);
  // The exec failure comes back from LaunchAs itself, and its message carries the system's text
  // for ENOENT.
  EXPECT_EQ(missing.error().Message(), "iniciando o programa: No such file or directory");
}

TEST(SessionLaunch, KillEndsAChildAndIgnoresOthers) {
  logind::Session session;
  session.uid = ::geteuid();
  auto pid = logind::LaunchAs(session, "sleep", {"60"}, {});
  ASSERT_TRUE(pid) << pid.error().Message();
  // The check below uses kill with signal 0, which fails once no process with that pid exists.
  KillProcess(*pid);
  // Reaped by its watcher once dead: the pid is gone.
  EXPECT_TRUE(wm::testing::PollUntil([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }));
  // Not a child of ours (PID 1 is never one): nothing happens.
  KillProcess(1);
}

}  // namespace
}  // namespace wm::platform
#endif
