// What the platform layer does only on Windows: drive-letter paths, environment names without
// case, and the protected access lists of the agent's private files.

#ifdef _WIN32

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"
#include "support/temp_dir.hpp"
#include "support/win32_dacl.hpp"

namespace wm::platform {
namespace {

using wm::testing::DaclSddl;
using wm::testing::TempDir;

TEST(WindowsPath, JoinAndDirName) {
  EXPECT_EQ(JoinPath({"C:\\ProgramData", "Wendmark", "agent.json"}),
            "C:\\ProgramData\\Wendmark\\agent.json");
  EXPECT_EQ(JoinPath({"C:\\ProgramData\\", "/Wendmark"}), "C:\\ProgramData\\Wendmark");
  EXPECT_EQ(JoinPath({"C:/x/", "y"}), "C:/x/y");

  const std::pair<std::string, std::string> dirs[] = {
      {"C:\\ProgramData\\Wendmark\\agent.json", "C:\\ProgramData\\Wendmark"},
      {"C:\\agent.json", "C:\\"},
      {"C:agent.json", "C:."},
      {"C:/a/b", "C:/a"},
      {"a/b\\c", "a/b"},
      {"a\\\\b", "a"},
  };
  for (const auto& [path, dir] : dirs) EXPECT_EQ(DirName(path), dir) << path;
}

TEST(WindowsEnv, NamesIgnoreCase) {
  ASSERT_TRUE(Setenv("WM_Test_Case", "valor"));
  EXPECT_EQ(LookupEnv("wm_test_case"), "valor");
  ASSERT_TRUE(Unsetenv("WM_TEST_CASE"));
  EXPECT_EQ(LookupEnv("WM_Test_Case"), std::nullopt);
}

TEST(WindowsEnv, UserConfigDirIsAppData) {
  const auto saved = LookupEnv("AppData");
  ASSERT_TRUE(Setenv("AppData", "C:\\Users\\u\\AppData\\Roaming"));
  EXPECT_EQ(UserConfigDir().value(), "C:\\Users\\u\\AppData\\Roaming");
  ASSERT_TRUE(Unsetenv("AppData"));
  EXPECT_FALSE(UserConfigDir());
  if (saved) {
    ASSERT_TRUE(Setenv("AppData", *saved));
  }
}

// The folder's grants reach what is created in it; SecureFile then makes the file's own list
// explicit and protected.
TEST(WindowsSecurity, ProtectedListsOnFolderAndFile) {
  if (!IsElevated()) GTEST_SKIP() << "only an administrator can remove the protected folder after";
  TempDir dir;
  const std::string folder = dir.Path("Wendmark");
  const std::string file = JoinPath({folder, "agent.json"});
  ASSERT_TRUE(MakeDirs(folder));
  ASSERT_TRUE(SecureDir(folder));
  ASSERT_TRUE(WritePrivateFile(file, "{}"));
  const std::string inherited = DaclSddl(file);
  ASSERT_TRUE(SecureFile(file));
  EXPECT_FALSE(SecureFile(dir.Path("missing")));

  if (wm::testing::UnderWine()) {
    GTEST_SKIP() << "Wine keeps no access lists on files; it reads back " << DaclSddl(folder)
                 << " for the folder";
  }
  EXPECT_EQ(DaclSddl(folder), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // Only the two inherited grants, before SecureFile.
  EXPECT_NE(inherited.find("(A;ID;FA;;;SY)(A;ID;FA;;;BA)"), std::string::npos) << inherited;
  EXPECT_EQ(std::count(inherited.begin(), inherited.end(), '('), 2) << inherited;
  EXPECT_EQ(DaclSddl(file), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

}  // namespace
}  // namespace wm::platform

#endif  // _WIN32
