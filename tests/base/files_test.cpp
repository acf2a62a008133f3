// Replacing files that hold key material: exclusive, unguessable temporaries,
// the mode asked for, and nothing half-written left behind on failure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <set>

#include "base/files.hpp"
#include "support/process.hpp"

namespace tv {
namespace {

using tvtest::ReadFileOrEmpty;
using tvtest::TempDir;

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  ::closedir(d);
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WriteFileAtomicTest, NeverOpensWhatOthersPlacedAtTheTemporaryName) {
  // Whoever can write to the directory may plant a link where a temporary
  // with a predictable name would go (the target's name, ".tmp-" and the
  // process id were once used). Neither the link's target nor the link
  // itself may be written through.
  TempDir dir;
  dir.Write("victim", "precious");
  const std::string target = dir.File("bundle.pem");
  const std::string planted = target + ".tmp-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(dir.File("victim").c_str(), planted.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(target, "key and chain"));
  EXPECT_EQ(ReadFileOrEmpty(dir.File("victim")), "precious");
  EXPECT_EQ(ReadFileOrEmpty(target), "key and chain");
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"victim", "bundle.pem", planted.substr(dir.path().size() + 1)}));
}

TEST(WriteFileAtomicTest, KeepsTheModeWhateverTheCreationMask) {
  TempDir dir;
  const mode_t saved = ::umask(0);
  for (mode_t mode : {mode_t(0600), mode_t(0640)}) {
    const std::string path = dir.File("f" + std::to_string(mode));
    EXPECT_TRUE(WriteFileAtomic(path, "x", mode));
    EXPECT_EQ(ModeOf(path), mode);
  }
  ::umask(077);
  EXPECT_TRUE(WriteFileAtomic(dir.File("g"), "x", 0644));
  EXPECT_EQ(ModeOf(dir.File("g")), mode_t(0644));
  ::umask(saved);
  // Replacing an existing file gives it the mode asked for.
  EXPECT_TRUE(WriteFileAtomic(dir.File("g"), "y", 0600));
  EXPECT_EQ(ReadFileOrEmpty(dir.File("g")), "y");
  EXPECT_EQ(ModeOf(dir.File("g")), mode_t(0600));
}

TEST(WriteFileAtomicTest, AFailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    // Sets the failure up in dir and returns the target path.
    std::function<std::string(const TempDir&)> setUp;
    const char* error;
  };
  const Case cases[] = {
      {"target is a directory",
       [](const TempDir& d) {
         ::mkdir(d.File("bundle.pem").c_str(), 0755);
         return d.File("bundle.pem");
       },
       "rename"},
      {"no room for the data",
       [](const TempDir& d) {
         d.Write("bundle.pem", "old");
         return d.File("bundle.pem");
       },
       "write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = c.setUp(dir);
    const auto before = Entries(dir.path());
    const std::string old = ReadFileOrEmpty(target);
    // A file-size limit stands in for a full disk.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto s = WriteFileAtomic(target, std::string(std::string(c.error) == "write" ? 4096 : 8, 'k'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
    EXPECT_EQ(Entries(dir.path()), before);
    EXPECT_EQ(ReadFileOrEmpty(target), old);
  }
}

}  // namespace
}  // namespace tv
