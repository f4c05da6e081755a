#include "agent/rotating_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace wm::agent {
namespace {

namespace fs = std::filesystem;
using wm::testing::TempDir;

class RotatingFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingFile> open(int64_t maxBytes) {
    auto f = OpenRotatingFile(path_, maxBytes);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::move(*f) : nullptr;
  }
  void write(RotatingFile& f, size_t n, char c) {
    auto r = f.Write(std::string(n, c));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, n);
  }

  TempDir dir_;
  const std::string path_ = platform::JoinPath({dir_.Path(), "logs", "agent.log"});
  const std::string old_ = path_ + ".1";
};

TEST_F(RotatingFileTest, FillsUpToTheLimitThenRotates) {
  auto f = open(100);
  write(*f, 60, 'a');
  write(*f, 40, 'b');  // exactly at the limit: no rotation
  EXPECT_EQ(testing::Slurp(path_), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_FALSE(fs::exists(old_));

  write(*f, 1, 'c');
  EXPECT_EQ(testing::Slurp(old_), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(testing::Slurp(path_), "c");

  // The next rotation replaces ".1"; there is never a ".2".
  write(*f, 100, 'd');
  EXPECT_EQ(testing::Slurp(old_), "c");
  EXPECT_EQ(testing::Slurp(path_), std::string(100, 'd'));
  EXPECT_FALSE(fs::exists(path_ + ".2"));
  ASSERT_TRUE(f->Close());
}

TEST_F(RotatingFileTest, OversizedWritesAreNeverSplit) {
  auto f = open(100);
  write(*f, 250, 'a');  // empty file: written whole, no rotation
  EXPECT_EQ(testing::Slurp(path_).size(), 250u);
  EXPECT_FALSE(fs::exists(old_));

  write(*f, 300, 'b');  // non-empty: rotate first, then whole into the new file
  EXPECT_EQ(testing::Slurp(old_), std::string(250, 'a'));
  EXPECT_EQ(testing::Slurp(path_), std::string(300, 'b'));

  write(*f, 1, 'c');  // over the limit already: rotates again
  EXPECT_EQ(testing::Slurp(old_), std::string(300, 'b'));
  EXPECT_EQ(testing::Slurp(path_), "c");
}

TEST_F(RotatingFileTest, ReopenCountsTheExistingSize) {
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(path_)));
  std::ofstream(path_, std::ios::binary) << std::string(90, 'x');
  auto f = open(100);
  write(*f, 10, 'y');
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(testing::Slurp(path_), std::string(90, 'x') + std::string(10, 'y'));
  write(*f, 1, 'z');
  EXPECT_EQ(testing::Slurp(old_).size(), 100u);
  EXPECT_EQ(testing::Slurp(path_), "z");
}

TEST_F(RotatingFileTest, FailedReopenIsReportedAndRetried) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps a folder that holds an open file";
#endif
  auto f = open(10);
  write(*f, 10, 'a');
  // With the directory gone the rename fails (ignored) and the reopen fails (reported).
  fs::remove_all(platform::DirName(path_));
  auto r = f->Write("b");
  EXPECT_FALSE(r);
  // The size is unchanged, so the next write tries the rotation again, and now succeeds.
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(path_)));
  write(*f, 1, 'c');
  EXPECT_EQ(testing::Slurp(path_), "c");
}

TEST_F(RotatingFileTest, WritesAfterCloseFail) {
  auto f = open(10);
  write(*f, 10, 'a');
  ASSERT_TRUE(f->Close());
  EXPECT_FALSE(f->Write("b"));  // would rotate, but must not reopen
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_FALSE(f->Close());
}

TEST_F(RotatingFileTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  ASSERT_TRUE(platform::WritePrivateFile(dir_.Path("logs"), ""));  // a file where the folder goes
  EXPECT_FALSE(OpenRotatingFile(path_, 100));
}

// Concurrent loggers never split a record and never push a file past the limit: every file holds
// whole lines only, and no more than the limit.
TEST_F(RotatingFileTest, ConcurrentLinesStayWholeThroughTheSink) {
  constexpr size_t kLine = 50;
  constexpr int64_t kLimit = 20 * kLine;
  std::shared_ptr<RotatingFile> file = open(kLimit);
  Logger logger(NewRotatingFileSink(file));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string line = std::to_string(t) + std::string(kLine - 2, 'a' + t) + "\n";
        (void)file->Write(line);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) logger.Info("linha do registro", {{"n", i}});
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(file->Close());

  for (const auto& path : {path_, old_}) {
    const std::string text = testing::Slurp(path);
    EXPECT_LE(text.size(), static_cast<size_t>(kLimit)) << path;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("time=")) {
        EXPECT_NE(line.find("msg=\"linha do registro\" n="), std::string::npos) << line;
      } else {
        ASSERT_EQ(line.size(), kLine - 1) << line;
        EXPECT_EQ(line.find_first_not_of(line[1], 1), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n');
  }
}

}  // namespace
}  // namespace wm::agent
