/*
 * Tests the platform helpers for paths, files, directories, permissions, elevation, environment
 * variables, the host name and an append-only file handle. The tests that touch the disk work
 * inside a temporary directory, and the POSIX-only cases sit under #ifndef _WIN32.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/security.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace wm::platform {
namespace {

namespace fs = std::filesystem;
using wm::testing::TempDir;

#ifndef _WIN32
// Returns the permission and special bits, with 07777 masking off the file type. A failed stat is
// recorded as a test failure and yields 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Path, JoinAndDirName) {
  EXPECT_EQ(JoinPath({"/var/lib", "Wendmark", "agent.json"}), "/var/lib/Wendmark/agent.json");
  EXPECT_EQ(JoinPath({"/var/lib/", "/Wendmark", "agent.json"}), "/var/lib/Wendmark/agent.json");
  // Empty parts are skipped and no leading slash is added, so a relative start stays relative.
  EXPECT_EQ(JoinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"/", "a"}), "/a");
  EXPECT_EQ(JoinPath({".", "wendmark"}), "./wendmark");

  // Repeated slashes collapse, and a trailing slash is dropped before the parent is taken. A path
  // with no slash, even an empty one, has "." as its directory.
  const std::pair<std::string, std::string> dirs[] = {
      {"/a/b/c.json", "/a/b"}, {"/c.json", "/"}, {"c.json", "."},       {"a//b", "a"},
      {"a/b/", "a/b"},         {"//x", "/"},     {"./w/a.json", "./w"}, {"", "."},
  };
  for (const auto& [path, dir] : dirs) EXPECT_EQ(DirName(path), dir) << path;
}
#endif

TEST(Files, ReadOfMissingFileIsNotExist) {
  TempDir dir;
  // A missing file and a missing parent directory must both map to ErrNotExist, with the path in
  // the message.
  for (const auto& path : {dir.Path("missing"), dir.Path("no-dir/missing")}) {
    auto r = ReadFile(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotExist)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(path), std::string::npos) << r.error().Message();
  }
  // A failure of another kind is not taken for a missing file.
  auto r = ReadFile(dir.Path());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrNotExist)) << r.error().Message();
}

TEST(Files, WriteReadReplaceRemove) {
  TempDir dir;
  const std::string a = dir.Path("a"), b = dir.Path("b");
  ASSERT_TRUE(WritePrivateFile(a, "first"));
  ASSERT_TRUE(WritePrivateFile(a, "2nd"));  // truncates
  EXPECT_EQ(ReadFile(a).value(), "2nd");
  ASSERT_TRUE(WritePrivateFile(b, "old"));
  // The rename overwrites the existing destination, and the source name is gone afterwards.
  ASSERT_TRUE(RenameReplacing(a, b));
  EXPECT_EQ(ReadFile(b).value(), "2nd");
  EXPECT_FALSE(fs::exists(a));
  ASSERT_TRUE(RemoveFile(b));
  EXPECT_FALSE(fs::exists(b));
  // Removing a file that is already gone is an error of kind ErrNotExist, so callers can tell it
  // apart from other failures.
  auto removed = RemoveFile(b);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Is(ErrNotExist));
}

TEST(Files, MakeDirsCreatesParentsOwnerOnly) {
  TempDir dir;
  const std::string deep = JoinPath({dir.Path(), "x", "y", "z"});
  ASSERT_TRUE(MakeDirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(MakeDirs(deep));  // already there
#ifndef _WIN32
  // The intermediate directory gets 0700 as well as the last one.
  EXPECT_EQ(modeOf(dir.Path("x")), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
#endif
  // A file in the way.
  ASSERT_TRUE(WritePrivateFile(dir.Path("f"), ""));
  EXPECT_FALSE(MakeDirs(JoinPath({dir.Path("f"), "sub"})));
  // A regular file at the path itself also fails, so an existing path counts as done only when it
  // is a directory.
  EXPECT_FALSE(MakeDirs(dir.Path("f")));
}

#ifndef _WIN32
TEST(Files, PrivateFileIsOwnerOnlyEvenWhenItExisted) {
  TempDir dir;
  const std::string path = dir.Path("key");
  ASSERT_TRUE(WritePrivateFile(path, "secret"));
  EXPECT_EQ(modeOf(path), 0600u);
  // Loosening the mode by hand and then writing again shows that the mode is reset on an existing
  // file, not only on a new one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WritePrivateFile(path, "secret"));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(Files, PrivateFileDoesNotFollowALink) {
  TempDir dir;
  const std::string target = dir.Path("target"), link = dir.Path("link");
  ASSERT_TRUE(WritePrivateFile(target, "untouched"));
  fs::create_symlink(target, link);
  EXPECT_FALSE(WritePrivateFile(link, "secret"));
  EXPECT_EQ(testing::Slurp(target), "untouched");
}

TEST(Security, SecureDirTakesOthersWriteAndSecureFileIsOwnerOnly) {
  TempDir dir;
  const std::string sub = dir.Path("d"), file = dir.Path("d/f");
  fs::create_directory(sub);
  fs::permissions(sub, fs::perms::all);
  ASSERT_TRUE(WritePrivateFile(file, ""));
  fs::permissions(file, fs::perms::all);
  // Both start with every permission bit set. SecureDir clears only group and other write, leaving
  // 0755, while SecureFile keeps only owner read and write.
  ASSERT_TRUE(SecureDir(sub));
  ASSERT_TRUE(SecureFile(file));
  EXPECT_EQ(modeOf(sub), 0755u);  // a shared folder such as /etc stays readable
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_FALSE(SecureFile(dir.Path("missing")));
}

TEST(Security, ElevatedMeansEffectiveRoot) { EXPECT_EQ(IsElevated(), ::geteuid() == 0); }
#endif

TEST(Env, LookupTellsUnsetFromEmpty) {
  ASSERT_TRUE(Setenv("WM_TEST_VAR", "valor com espaço"));
  EXPECT_EQ(LookupEnv("WM_TEST_VAR"), "valor com espaço");
  ASSERT_TRUE(Setenv("WM_TEST_VAR", ""));
  EXPECT_EQ(LookupEnv("WM_TEST_VAR"), "");
  ASSERT_TRUE(Unsetenv("WM_TEST_VAR"));
  // An unset variable gives nullopt, unlike an empty one, while Getenv returns "" in both cases.
  EXPECT_EQ(LookupEnv("WM_TEST_VAR"), std::nullopt);
  EXPECT_EQ(Getenv("WM_TEST_VAR"), "");
  EXPECT_TRUE(Unsetenv("WM_TEST_VAR"));  // already gone
}

TEST(Host, HostnameIsNotEmpty) { EXPECT_FALSE(Hostname().value().empty()); }

TEST(AppendFile, AppendsAndCountsSize) {
  TempDir dir;
  const std::string path = dir.Path("log");
  ASSERT_TRUE(WritePrivateFile(path, "abc"));
  // Opening keeps the existing content, so Size starts at the 3 bytes already there and the write
  // lands after them.
  auto file = AppendFile::Open(path).value();
  EXPECT_EQ(file.Size().value(), 3);
  size_t n = 0;
  ASSERT_TRUE(file.Write("defg", n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(file.Size().value(), 7);
  AppendFile moved = std::move(file);
  EXPECT_FALSE(file.IsOpen());
  ASSERT_TRUE(moved.Close());
  // A second Close fails, and a Write after closing fails with n set to 0.
  EXPECT_FALSE(moved.Close());
  EXPECT_FALSE(moved.Write("x", n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(testing::Slurp(path), "abcdefg");
  EXPECT_FALSE(AppendFile::Open(dir.Path("no-dir/log")));
}

}  // namespace
}  // namespace wm::platform
