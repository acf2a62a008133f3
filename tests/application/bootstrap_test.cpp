#include "bootstrap/bootstrap.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.hpp"

namespace tv::bootstrap {
namespace {

TEST(BootstrapTest, IsValidToken) {
  const std::pair<std::string, bool> cases[] = {
      {"aHR0cHM6Ly8xMjcuMC4wLjE6MQ==:id:key", true},
      {"aHR0cHM6Ly8xMjcuMC4wLjE6MQ==:id:key:1", false},  // the versioned form is not for bootstrap
      {"aHR0cHM6Ly8xMjcuMC4wLjE6MQ:id:key", false},      // unpadded
      {"a$b=:id:key", false},
      {"ab=c:id:key", false},
      {"::", true},
      {"", false},
      {"abcd:id", false},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(IsValidToken(token), want) << token;
}

TEST(BootstrapTest, BackupTokenToDisk) {
  tvtest::TempDir dir;
  auto logger = std::make_shared<log::Logger>(log::MakeFdSink(2, false));
  std::string path = dir.File("sub/dir/config.env");
  ASSERT_TRUE(BackupTokenToDisk("a:b:c", path, logger));
  EXPECT_EQ(tvtest::ReadFileOrEmpty(path), "\nVOUCH_TOKEN=a:b:c");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // An existing backup, even an empty one, is left alone.
  dir.Write("empty.env", "");
  ASSERT_TRUE(BackupTokenToDisk("a:b:c", dir.File("empty.env"), logger));
  EXPECT_EQ(tvtest::ReadFileOrEmpty(dir.File("empty.env")), "");
}

TEST(BootstrapTest, FailedWritesAreReported) {
  // A token that never reached the disk must not pass for saved.
  EXPECT_FALSE(WriteStringToFile("\nVOUCH_TOKEN=a:b:c", "/dev/full"));
  tvtest::TempDir dir;
  dir.Write("file", "");
  EXPECT_FALSE(WriteStringToFile("x", dir.File("file/below")));
}

}  // namespace
}  // namespace tv::bootstrap
