/*
 * Runs files::Open and files::ReadRegularFile against real files, links, a FIFO and a directory in
 * a temporary folder, plus /dev/null. The fixture builds that folder afresh for each test and
 * deletes it afterwards, so the tests share no state. The tables name entries of the fixture, and
 * the expected results cover the error text, the descriptor's flags, errno and the bytes read.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/files_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::ofstream(dir + "/regular") << "content\n";
    std::ofstream(dir + "/other") << "other\n";
    ASSERT_EQ(symlink((dir + "/regular").c_str(), (dir + "/symlink").c_str()), 0);
    // The second name goes to "other", not to "regular": a link raises the count for both names,
    // and "regular" must keep a count of one to be accepted as OwnRegularFile.
    ASSERT_EQ(link((dir + "/other").c_str(), (dir + "/hardlink").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/directory").c_str(), 0700), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir;
};

// Every case must answer at once: a FIFO with no peer blocks a plain open
// (for writing) or a plain read (for reading) forever.
TEST_F(FilesTest, OpenAcceptsOnlyWhatTheCallerAskedFor) {
  using files::Accept;
  struct Case {
    std::string name;
    int flags;
    Accept accept;
    std::string wantErr;  // "" when the open succeeds; PATH stands for the path
  } cases[] = {
      {"regular", O_RDONLY, Accept::RegularFile, ""},
      {"symlink", O_RDONLY, Accept::RegularFile, ""},
      {"hardlink", O_RDONLY, Accept::RegularFile, ""},
      {"fifo", O_RDONLY, Accept::RegularFile, "open PATH: not a regular file"},
      {"directory", O_RDONLY, Accept::RegularFile, "open PATH: not a regular file"},
      {"absent", O_RDONLY, Accept::RegularFile, "open PATH: no such file or directory"},
      {"/dev/null", O_RDONLY, Accept::RegularFile, "open PATH: not a regular file"},

      {"regular", O_WRONLY | O_APPEND, Accept::OwnRegularFile, ""},
      {"symlink", O_WRONLY | O_APPEND, Accept::OwnRegularFile, "open PATH: too many levels of symbolic links"},
      {"hardlink", O_WRONLY | O_APPEND, Accept::OwnRegularFile, "open PATH: file has more than one link"},
      {"fifo", O_WRONLY | O_APPEND, Accept::OwnRegularFile, "open PATH: no such device or address"},
      {"fifo", O_RDONLY, Accept::OwnRegularFile, "open PATH: not a regular file"},

      // The main configuration file's rule: a FIFO opens, and reads as empty.
      {"fifo", O_RDONLY, Accept::Anything, ""},
      {"/dev/null", O_RDONLY, Accept::Anything, ""},
  };
  for (const auto& c : cases) {
    std::string path = c.name.starts_with('/') ? c.name : dir + "/" + c.name;
    SCOPED_TRACE(path + " accept " + std::to_string(static_cast<int>(c.accept)));
    std::string wantErr = c.wantErr;
    // The folder's name is random, so the expected text gets its path only here; "open PATH: not a
    // regular file" becomes "open /tmp/files_test.../fifo: not a regular file".
    if (auto at = wantErr.find("PATH"); at != std::string::npos) wantErr.replace(at, 4, path);
    auto [fd, err] = files::Open(path, c.flags, c.accept);
    EXPECT_EQ(err.message(), wantErr);
    if (err) {
      EXPECT_EQ(fd, -1);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "inherited by children";
    close(fd);
  }
}

TEST_F(FilesTest, OpenLeavesTheSystemErrorForCallersThatWordItThemselves) {
  struct Case {
    std::string name;
    int wantErrno;
  } cases[] = {{"absent", ENOENT}, {"directory/absent", ENOENT}, {"regular/below", ENOTDIR}, {"fifo", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value none of the cases expects, so a zero for the FIFO proves that Open set errno itself
    // and did not just leave it alone.
    errno = EBADF;
    auto [fd, err] = files::Open(dir + "/" + c.name, O_RDONLY, files::Accept::RegularFile);
    EXPECT_TRUE(err);
    EXPECT_EQ(errno, c.wantErrno);
  }
}

TEST_F(FilesTest, ReadRegularFileStopsAtTheLimit) {
  struct Case {
    std::size_t limit;
    std::string want;
  } cases[] = {{0, ""}, {3, "con"}, {8, "content\n"}, {9, "content\n"}, {1 << 20, "content\n"}};
  // The content is 8 bytes long: 0 reads nothing, 3 cuts it short, 8 stops exactly at its end, and
  // 9 and more meet the end of the file before the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto [content, err] = files::ReadRegularFile(dir + "/symlink", c.limit);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(content, c.want);
  }
  // The refusal comes from the open, so no read is tried on a FIFO that has no writer.
  auto [content, err] = files::ReadRegularFile(dir + "/fifo", 100);
  EXPECT_EQ(err.message(), "open " + dir + "/fifo: not a regular file");
}

}  // namespace
