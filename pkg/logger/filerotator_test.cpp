#include "pkg/logger/filerotator.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/logger/test_helpers.h"

namespace {

using namespace std::chrono;
using logger::testutil::ReadFile;
using logger::testutil::TempDir;
using logger::testutil::WriteFile;
using Files = std::vector<std::optional<std::string>>;

constexpr auto noAge = ::duration::Duration::max();

class FileRotatorTest : public ::testing::Test {
 protected:
  // Both clocks stand still until a test moves them.
  logger::RotatorClock clock() {
    return {[this] { return monotonicNow; }, [this] { return wallNow; }};
  }
  std::shared_ptr<logger::FileRotator> rotator(std::int64_t maxSize, ::duration::Duration maxAge) {
    return logger::NewFileRotator(base, maxSize, maxAge, clock());
  }
  void write(logger::FileRotator& r, std::string_view line) {
    auto [n, err] = r.Write(line);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(n, line.size());
  }
  // The base file and copies 1 to 5; nullopt where a file is missing.
  Files files() {
    Files out{ReadFile(base)};
    for (int n = 1; n <= 5; ++n) out.push_back(ReadFile(base + "." + std::to_string(n)));
    return out;
  }
  void setModificationTime(const std::string& path, system_clock::time_point t) {
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TempDir dir;
  std::string base = dir / "app.log";
  steady_clock::time_point monotonicNow = steady_clock::time_point(1000h);
  system_clock::time_point wallNow = sys_days{year{2024} / 6 / 1};
  const std::nullopt_t none = std::nullopt;
};

TEST_F(FileRotatorTest, CreatesDirectoriesAtOnceAndTheFileAtFirstWrite) {
  mode_t oldMask = umask(022);
  base = dir / "a/b/app.log";
  auto r = rotator(100, noAge);
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(ReadFile(base));

  write(*r, "hello\n");
  write(*r, "again\n");
  ASSERT_EQ(stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(base), "hello\nagain\n");
  umask(oldMask);
}

TEST_F(FileRotatorTest, RotatesWhenSizeIsStrictlyAboveLimit) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::int64_t maxSize;
    std::vector<std::string> lines;
    Files want;
  } cases[] = {
      {"new file", none, 10, {"0123456789", "b", "c"}, {"c", "0123456789b", none, none, none, none}},
      {"existing file at the limit is appended to", "0123456789", 10, {"x"}, {"0123456789x", none, none, none, none, none}},
      {"existing file above the limit rotates first", "0123456789!", 10, {"x"}, {"x", "0123456789!", none, none, none, none}},
      {"limit zero: one line per file, last five kept",
       none,
       0,
       {"1", "2", "3", "4", "5", "6", "7"},
       {"7", "6", "5", "4", "3", none}},
      {"no size limit", std::string(1000, '.'), logger::SizeLimit(std::uint64_t{1} << 63), {"x", "y"},
       {std::string(1000, '.') + "xy", none, none, none, none, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    base = caseDir / "app.log";
    if (c.existing) WriteFile(base, *c.existing);
    auto r = rotator(c.maxSize, noAge);
    for (const auto& line : c.lines) write(*r, line);
    EXPECT_EQ(files(), c.want);
  }
}

TEST_F(FileRotatorTest, CreatedFileAgesOnMonotonicClock) {
  auto r = rotator(1 << 20, 1h);
  write(*r, "1");
  monotonicNow += 1h;
  wallNow += 10h;  // not the clock a created file's age is measured on
  write(*r, "2");
  EXPECT_EQ(files(), (Files{"12", none, none, none, none, none}));

  monotonicNow += 1ns;
  write(*r, "3");
  write(*r, "4");  // the new file starts young
  EXPECT_EQ(files(), (Files{"34", "12", none, none, none, none}));
}

TEST_F(FileRotatorTest, ExistingFileAgesByModificationTime) {
  struct Case {
    const char* name;
    nanoseconds age;
    bool rotates;
  } cases[] = {
      {"younger", 30min, false},
      {"exactly the limit", 1h, false},
      {"older", 1h + 1ns, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    base = caseDir / "app.log";
    WriteFile(base, "old");
    setModificationTime(base, wallNow - c.age);
    auto r = rotator(1 << 20, 1h);
    monotonicNow += 10h;  // not the clock an existing file's age is measured on
    write(*r, "new");
    EXPECT_EQ(files(), (c.rotates ? Files{"new", "old", none, none, none, none}
                                  : Files{"oldnew", none, none, none, none, none}));
  }
}

TEST_F(FileRotatorTest, NegativeMaxAgeRotatesTheNewFileStillEmpty) {
  auto r = rotator(1 << 20, -1ns);
  write(*r, "a");
  EXPECT_EQ(files(), (Files{"a", "", none, none, none, none}));
}

TEST_F(FileRotatorTest, CopiesMoveUpOneNumberAndFiveIsLeftAlone) {
  WriteFile(base, "base");
  WriteFile(base + ".1", "one");
  WriteFile(base + ".3", "three");
  WriteFile(base + ".4", "four");
  WriteFile(base + ".5", "five");
  auto r = rotator(0, noAge);
  write(*r, "new");
  EXPECT_EQ(files(), (Files{"new", "base", "one", none, "three", "five"}));
}

TEST_F(FileRotatorTest, FailedOpenIsRetriedAtEveryWrite) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> block, unblock;
    std::string want;
  } cases[] = {
      {"log directory cannot be created", dir / "file/sub/app.log", [&] { WriteFile(dir / "file", ""); },
       [&] {
         unlink((dir / "file").c_str());
         std::filesystem::create_directories(dir / "file/sub");
       },
       "stat " + dir / "file/sub/app.log" + ": not a directory"},
      {"base path is a directory", dir / "app.log", [&] { mkdir((dir / "app.log").c_str(), 0755); },
       [&] { rmdir((dir / "app.log").c_str()); }, "open " + dir / "app.log" + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.block();
    auto r = logger::NewFileRotator(c.path, 100, noAge, clock());
    for (int i = 0; i < 2; ++i) {
      auto [n, err] = r->Write("lost\n");
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(err.message(), c.want);
    }
    c.unblock();
    write(*r, "kept\n");
    EXPECT_EQ(ReadFile(c.path), "kept\n");
  }
}

// A rotation that fails half-way must lose no line: the file that is open
// takes it, and the rotator must neither hold on to a descriptor it closed
// (the number may by then belong to another file) nor close it early.
TEST_F(FileRotatorTest, FailedRotationStillWritesTheLineToTheOpenFile) {
  struct Case {
    const char* name;
    std::string base;
    std::function<void(const std::string&)> block, unblock;
    std::string want;
  } cases[] = {
      {"delete of copy 4 fails", dir / "a.log",
       [](const std::string& b) { mkdir((b + ".4").c_str(), 0755); },
       [](const std::string& b) { rmdir((b + ".4").c_str()); }, "remove " + dir / "a.log.4" + ": is a directory"},
      {"rename of the base file fails", dir / std::string(254, 'b'), [](const std::string&) {}, nullptr,
       "rename " + dir / std::string(254, 'b') + " " + dir / std::string(254, 'b') + ".1" + ": file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.block(c.base);
    auto r = logger::NewFileRotator(c.base, 0, noAge, clock());
    write(*r, "1\n");
    auto [n, err] = r->Write("2\n");
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(err.message(), c.want);

    // Likely to be given a descriptor number the rotator might have closed.
    std::string other = dir / "other";
    int otherFd = open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(otherFd, 0);
    auto [n3, err3] = r->Write("3\n");
    EXPECT_EQ(n3, 2u);
    EXPECT_EQ(err3.message(), c.want);
    EXPECT_EQ(fcntl(otherFd, F_GETFD), 0) << "another file's descriptor was closed";
    EXPECT_EQ(::write(otherFd, "x", 1), 1);
    close(otherFd);
    EXPECT_EQ(ReadFile(other), "x");
    EXPECT_EQ(ReadFile(c.base), "1\n2\n3\n");

    if (c.unblock) {
      c.unblock(c.base);
      write(*r, "4\n");
      EXPECT_EQ(ReadFile(c.base), "4\n");
      EXPECT_EQ(ReadFile(c.base + ".1"), "1\n2\n3\n");
    }
  }
}

// What another user or tool may leave at the base path while the file is
// open. The rotator creates the path afresh, exclusively and never through a
// symlink; a regular file is appended to; anything else is refused, and the
// line then goes to the file still open rather than nowhere.
TEST_F(FileRotatorTest, BasePathChangedUnderTheOpenFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& base, const std::string& other)> change;
    std::string wantErr;  // "" for none; BASE stands for the base path
    std::optional<std::string> wantBase, wantOld, wantOther;
  } cases[] = {
      {"deleted", [](auto& b, auto&) { unlink(b.c_str()); }, "", "2\n", none, "precious\n"},
      {"moved away", [](auto& b, auto&) { rename(b.c_str(), (b + ".moved").c_str()); }, "", "2\n", "1\n",
       "precious\n"},
      {"replaced by another regular file",
       [](auto& b, auto&) {
         rename(b.c_str(), (b + ".moved").c_str());
         WriteFile(b, "kept\n");
       },
       "", "kept\n2\n", "1\n", "precious\n"},
      {"replaced by a symlink to another file",
       [](auto& b, auto& o) {
         rename(b.c_str(), (b + ".moved").c_str());
         symlink(o.c_str(), b.c_str());
       },
       "open BASE: too many levels of symbolic links", none, "1\n2\n", "precious\n"},
      {"replaced by a dangling symlink",
       [](auto& b, auto& o) {
         rename(b.c_str(), (b + ".moved").c_str());
         unlink(o.c_str());
         symlink(o.c_str(), b.c_str());
       },
       "open BASE: too many levels of symbolic links", none, "1\n2\n", none},
      {"replaced by a hard link to another file",
       [](auto& b, auto& o) {
         rename(b.c_str(), (b + ".moved").c_str());
         link(o.c_str(), b.c_str());
       },
       "open BASE: file has more than one link", "precious\n", "1\n2\n", "precious\n"},
      {"replaced by a FIFO nobody reads",
       [](auto& b, auto&) {
         rename(b.c_str(), (b + ".moved").c_str());
         mkfifo(b.c_str(), 0644);
       },
       "open BASE: no such device or address", none, "1\n2\n", "precious\n"},
      {"replaced by a directory",
       [](auto& b, auto&) {
         rename(b.c_str(), (b + ".moved").c_str());
         mkdir(b.c_str(), 0755);
       },
       "open BASE: is a directory", none, "1\n2\n", "precious\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    base = caseDir / "app.log";
    std::string other = caseDir / "other";
    WriteFile(other, "precious\n");
    auto r = rotator(1 << 20, noAge);
    write(*r, "1\n");
    c.change(base, other);

    auto [n, err] = r->Write("2\n");
    EXPECT_EQ(n, 2u);
    std::string wantErr = c.wantErr;
    if (auto at = wantErr.find("BASE"); at != std::string::npos) wantErr.replace(at, 4, base);
    EXPECT_EQ(err.message(), wantErr);
    struct stat st;
    if (lstat(base.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(ReadFile(base), c.wantBase);
    } else {
      EXPECT_FALSE(c.wantBase);
    }
    EXPECT_EQ(ReadFile(base + ".moved"), c.wantOld);
    EXPECT_EQ(ReadFile(other), c.wantOther);

    if (err) {
      // Once the obstacle is gone, the next line starts a new base file.
      std::filesystem::remove(base);
      write(*r, "3\n");
      EXPECT_EQ(ReadFile(base), "3\n");
    }
  }
}

TEST_F(FileRotatorTest, CloseThenWriteReopens) {
  auto r = rotator(100, noAge);
  write(*r, "a");
  EXPECT_FALSE(r->Close());
  EXPECT_FALSE(r->Close());
  std::string other = dir / "other";
  int otherFd = open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(otherFd, 0);
  write(*r, "b");
  close(otherFd);
  EXPECT_EQ(ReadFile(base), "ab");
  EXPECT_EQ(ReadFile(other), "");
}

// A write the kernel refuses (here one past the file size limit) comes back
// as that write's own error, line after line.
TEST_F(FileRotatorTest, RefusedWriteReturnsTheWriteError) {
  WriteFile(base, "x");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct Restore {
    rlimit limit;
    sighandler_t handler;
    ~Restore() {
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, handler);
    }
  } restore{saved, signal(SIGXFSZ, SIG_IGN)};
  const rlimit oneByte = {1, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &oneByte), 0);
  auto r = rotator(100, noAge);
  for (int i = 0; i < 2; ++i) {
    auto [n, err] = r->Write("x\n");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.message(), "write " + base + ": file too large");
  }
}

// What the first open (and the one after Close) finds at the base path. Only
// the log's own regular file is taken up: a symlink or a second name planted
// in the log folder must not have the service append to a file elsewhere,
// and a FIFO must neither block the open nor swallow the lines.
TEST_F(FileRotatorTest, FirstOpenTakesUpOnlyTheLogsOwnFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& base, const std::string& other)> plant;
    std::string wantErr;  // "" for none; BASE stands for the base path
    std::string wantOther;
  } cases[] = {
      {"regular file", [](auto& b, auto&) { WriteFile(b, "old\n"); }, "", "precious\n"},
      {"symlink to another file", [](auto& b, auto& o) { symlink(o.c_str(), b.c_str()); },
       "open BASE: too many levels of symbolic links", "precious\n"},
      {"hard link to another file", [](auto& b, auto& o) { link(o.c_str(), b.c_str()); },
       "open BASE: file has more than one link", "precious\n"},
      {"FIFO nobody reads", [](auto& b, auto&) { mkfifo(b.c_str(), 0644); }, "open BASE: no such device or address",
       "precious\n"},
  };
  for (bool afterClose : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (afterClose ? ", after Close" : ""));
      TempDir caseDir;
      base = caseDir / "app.log";
      std::string other = caseDir / "other";
      WriteFile(other, "precious\n");
      auto r = rotator(1 << 20, noAge);
      if (afterClose) {
        write(*r, "0\n");
        ASSERT_FALSE(r->Close());
        std::filesystem::remove(base);
      }
      c.plant(base, other);

      auto [n, err] = r->Write("1\n");
      std::string wantErr = c.wantErr;
      if (auto at = wantErr.find("BASE"); at != std::string::npos) wantErr.replace(at, 4, base);
      EXPECT_EQ(err.message(), wantErr);
      EXPECT_EQ(n, wantErr.empty() ? 2u : 0u);
      EXPECT_EQ(ReadFile(other), c.wantOther);
      if (wantErr.empty()) {
        EXPECT_EQ(ReadFile(base), "old\n1\n");
      }
    }
  }
}

// A FIFO with a reader opens at once; what was opened is then refused, so
// the reader gets no line.
TEST_F(FileRotatorTest, FirstOpenRefusesAFifoThatHasAReader) {
  ASSERT_EQ(mkfifo(base.c_str(), 0644), 0);
  int reader = open(base.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto r = rotator(1 << 20, noAge);
  auto [n, err] = r->Write("1\n");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.message(), "open " + base + ": not a regular file");
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0) << "a line reached the FIFO";
  close(reader);
}

}  // namespace
