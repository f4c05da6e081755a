// Copying the running program to the service's place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/host.hpp"
#include "service/service.hpp"
#include "support/temp_dir.hpp"

namespace wm::service {
namespace {

namespace fs = std::filesystem;
using wm::testing::Slurp;
using wm::testing::TempDir;

// Gives the test program's own path; on failure it records the error and returns an empty string,
// so the comparisons that follow fail instead of the test crashing.
std::string runningProgram() {
  auto exe = platform::ExecutablePath();
  EXPECT_TRUE(exe) << exe.error().Message();
  return exe ? *exe : "";
}

// Binary mode keeps the bytes exactly as given; the temporary stream is flushed and closed at the
// end of the statement, so the file is complete before the next line reads it.
void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Neither "a" nor "a/b" exists beforehand, so the folders have to be created on the way. The
// installed copy must match the running program byte for byte and leave no ".new" file behind.
TEST(InstallBinary, CopiesTheProgramThroughMissingFolders) {
  TempDir dir;
  const std::string dest = dir.Path("a/b/wendmark-agent");
  auto installed = InstallBinary(dest);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(*installed, dest);
  EXPECT_TRUE(Slurp(dest) == Slurp(runningProgram()));
  EXPECT_FALSE(fs::exists(dest + ".new"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir.Path("a")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir.Path("a/b")).permissions(), fs::perms(0755));
#endif
}

// Install run from the installed copy itself: nothing to copy, and the running file untouched.
TEST(InstallBinary, TheSameFileIsNotCopied) {
  // The running program is its own destination; an unchanged write time shows the file was not
  // rewritten.
  const std::string exe = runningProgram();
  const auto before = fs::last_write_time(exe);
  auto installed = InstallBinary(exe);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(*installed, exe);
  EXPECT_EQ(fs::last_write_time(exe), before);
  EXPECT_FALSE(fs::exists(exe + ".new"));
}

TEST(InstallBinary, ReplacesAnOldCopyAndAStaleNewFile) {
  TempDir dir;
  const std::string dest = dir.Path("wendmark-agent");
  writeText(dest, "old program");
  // Left by a copy that failed half way, and longer than nothing: truncated, not written over.
  writeText(dest + ".new", std::string(64, 'x'));
  auto installed = InstallBinary(dest);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_TRUE(Slurp(dest) == Slurp(runningProgram()));
  EXPECT_FALSE(fs::exists(dest + ".new"));
}

TEST(InstallBinary, RenameFailureNamesTheDestination) {
  TempDir dir;
  // A folder with something in it cannot be replaced by a file.
  const std::string dest = dir.Path("wendmark-agent");
  // The file written inside keeps the folder non-empty, so the final rename over it has to fail.
  fs::create_directory(dest);
  writeText(dest + "/inside", "x");
  auto installed = InstallBinary(dest);
  ASSERT_FALSE(installed);
  // The whole message must be exactly this prefix followed by the cause's own message, with
  // nothing added after it.
  const std::string prefix = "substituindo " + dest + ": ";
  EXPECT_EQ(installed.error().Message().rfind(prefix, 0), 0u) << installed.error().Message();
  ASSERT_NE(installed.error().Cause(), nullptr);
  EXPECT_EQ(installed.error().Message(), prefix + installed.error().Cause()->Message());
}

// Two files with equal contents are still different files, and a missing path is never the same,
// not even as itself; SameFile must succeed in every case, not just return false.
TEST(SameFile, ComparesFilesNotPaths) {
  TempDir dir;
  writeText(dir.Path("a"), "same text");
  writeText(dir.Path("b"), "same text");
  fs::create_directory(dir.Path("sub"));
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {dir.Path("a"), dir.Path("a"), true},
      {dir.Path("a"), dir.Path("sub/../a"), true},
      {dir.Path("a"), dir.Path("b"), false},
      {dir.Path("a"), dir.Path("missing"), false},
      {dir.Path("missing"), dir.Path("missing"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    auto same = SameFile(c.a, c.b);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, c.same);
  }
}

}  // namespace
}  // namespace wm::service
