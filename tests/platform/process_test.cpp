/*
 * Checks the process helpers. RunProgram collects a command's output and turns a nonzero exit into
 * the error "status N". Both runners report a missing program with a fixed prefix. StartProgram
 * returns without waiting for the child. OpenURL refuses anything that is not an http or https
 * address.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"

namespace wm::platform {
namespace {

#ifdef _WIN32
// The platform's shell and its run-a-command switch let each test pass a single command string.
const std::string kShell = "cmd";
const std::string kShellRun = "/c";
#else
const std::string kShell = "sh";
const std::string kShellRun = "-c";
#endif

TEST(ProgramRunner, ReportsOutputAndStatus) {
  std::string output;
  ASSERT_TRUE(RunProgram(kShell, {kShellRun, "echo hello"}, output));
  // Only the first five characters are compared, because the line ending after "hello" differs
  // between sh and cmd.
  EXPECT_EQ(output.substr(0, 5), "hello");

  auto failed = RunProgram(kShell, {kShellRun, "exit 3"}, output);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "status 3");
}

TEST(ProgramRunner, MissingProgramIsAnError) {
  std::string output;
  auto ran = RunProgram("wm-no-such-program", {}, output);
  ASSERT_FALSE(ran);
  // rfind with position 0 equals 0 only when the message starts with the prefix; the rest of the
  // message is not checked.
  EXPECT_EQ(ran.error().Message().rfind("iniciando o programa: ", 0), 0u) << ran.error().Message();
  auto started = StartProgram("wm-no-such-program", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message().rfind("iniciando o programa: ", 0), 0u);
}

TEST(ProgramRunner, StartedProgramRunsOnItsOwn) {
  wm::testing::TempDir dir;
  const std::string mark = dir.Path("mark");
  // The temporary folder's path has no blanks: no quoting that sh and cmd would read apart.
  ASSERT_TRUE(StartProgram(kShell, {kShellRun, "echo started> " + mark}));
  // Waits up to 200 × 50 ms, which is 10 seconds, for the detached command to write the file.
  for (int i = 0; i < 200 && !std::filesystem::exists(mark); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(mark));
}

// The URL handlers run programs and open files named by a path: only web addresses reach them.
TEST(ProgramRunner, OpensOnlyWebAddresses) {
  for (const char* url : {"C:\\Windows\\System32\\calc.exe", "file:///etc/passwd", "-h",
                          "javascript:alert(1)", "https://", ""}) {
    SCOPED_TRACE(url);
    auto opened = OpenURL(url);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), std::string("endereço não é http nem https: ") + url);
  }
}

}  // namespace
}  // namespace wm::platform
