// All-or-nothing output sets: refusals before anything is created, the moves
// into place, their undoing, and the clean-up on failed writes and signals.
#include <vq/output.h>

#include <vq/file.h>
#include <vq/interfc.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::ReadFile;

// Every entry of a folder: name -> "file:<bytes>", "link:<target>", "dir" or "other".
std::map<std::string, std::string> Listing(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    auto name = e.path().filename().string();
    if (e.is_symlink())
      out[name] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[name] = "file:" + ReadFile(e.path());
    else if (e.is_directory())
      out[name] = "dir";
    else
      out[name] = "other";
  }
  return out;
}

class OutputTest : public fixtures::TempDirTest {
 protected:
  std::string Folder() const { return fs::path(Path("x")).parent_path().string(); }

  // Prepares, opens, writes one text per name and commits, in this process.
  void WriteSet(const std::vector<std::string>& names, const std::vector<std::string>& texts,
                int overwrite, int inputFd = -1) {
    vq::OutputSet set;
    vq::PrepareOutputs(set, names, overwrite, inputFd);
    vq::OpenOutputs(set);
    for (size_t i = 0; i < names.size(); i++) {
      // Second half first: offsets place the bytes, not the call order.
      size_t half = texts[i].size() / 2;
      vq::WriteOutputAt(set, i, texts[i].data() + half, texts[i].size() - half,
                        static_cast<int64_t>(half));
      vq::WriteOutputAt(set, i, texts[i].data(), half, 0);
    }
    vq::CommitOutputs(set);
  }
};

TEST_F(OutputTest, CommitPlacesExactContentAndLeavesNothingElse) {
  mode_t old = umask(027);
  WriteSet({Path("a-1.pbm"), Path("a-2.pbm"), Path("a-Q.ppm")}, {"P4\n1 1\n\x80", "two", ""}, 0);
  umask(old);
  std::map<std::string, std::string> want = {
      {"a-1.pbm", "file:P4\n1 1\n\x80"}, {"a-2.pbm", "file:two"}, {"a-Q.ppm", "file:"}};
  EXPECT_EQ(Listing(Folder()), want);
  struct stat st {};
  ASSERT_EQ(stat(Path("a-1.pbm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 less the umask 027
}

TEST_F(OutputTest, OverwriteReplacesTheLinkNotItsTarget) {
  Put("target", "keep me");
  Put("b-1.pbm", "old one");
  fs::create_symlink("target", Path("b-2.pbm"));
  vq::OutputSet set;
  vq::PrepareOutputs(set, {Path("b-1.pbm"), Path("b-2.pbm")}, 1, -1);
  vq::OpenOutputs(set);
  // The stream and the sequential writer end up in the same file.
  FILE* f = vq::OutputStream(set, 0);
  fputs("new ", f);
  fflush(f);
  vq::WriteOutput(set, 0, "one", 3);
  vq::WriteOutput(set, 1, "new two", 7);
  vq::CommitOutputs(set);
  std::map<std::string, std::string> want = {
      {"target", "file:keep me"}, {"b-1.pbm", "file:new one"}, {"b-2.pbm", "file:new two"}};
  EXPECT_EQ(Listing(Folder()), want);
}

// Each refusal ends the process with 255 and its message before anything is
// created; the folder is as it was.
TEST_F(OutputTest, RefusalsCreateNothing) {
  Put("in.ppm", "P6\n1 1\n255\nabc");
  Put("c-1.pbm", "exists");
  fs::create_hard_link(Path("in.ppm"), Path("hard.pbm"));
  fs::create_symlink("in.ppm", Path("soft.pbm"));
  fs::create_directory(Path("sub"));
  {
    // A socket can be neither replaced by a file nor written in place.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string at = Path("sock.pbm");
    ASSERT_LT(at.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, at.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(sock);
  }
  const std::string longName(300, 'n');
  const struct {
    std::string name;
    int overwrite;
    std::string message;
  } cases[] = {
      {Path("c-1.pbm"), 0, "ERROR: File already exists: .*c-1.pbm\n"},
      {Path("soft.pbm"), 0, "ERROR: File already exists: .*soft.pbm\n"},
      {Path("hard.pbm"), 1, "ERROR: Output file .*hard.pbm is the input file.\n"},
      {Path("soft.pbm"), 1, "ERROR: Output file .*soft.pbm is the input file.\n"},
      {Path("sub"), 1, "ERROR: Couldn't open the file: .*sub\nIs a directory\n"},
      {Path("sock.pbm"), 1, "ERROR: Couldn't open the file: .*sock.pbm\nNot a regular file\n"},
      {Path(longName), 1, "ERROR: Couldn't open the file: .*nnn\nFile name too long\n"},
      {Path("none/x.pbm"), 1, "ERROR: Couldn't open the file: .*x.pbm\nNo such file or directory\n"},
  };
  const auto before = Listing(Folder());
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          alarm(5);  // a probe that blocks fails the case instead of hanging
          int in = open(Path("in.ppm").c_str(), O_RDONLY);
          vq::OutputSet set;
          // The good name first: it must not be created either.
          vq::PrepareOutputs(set, {Path("fresh.pbm"), c.name}, c.overwrite, in);
          vq::OpenOutputs(set);
          vq::WriteOutput(set, 0, "x", 1);
          vq::CommitOutputs(set);
          _exit(0);
        },
        testing::ExitedWithCode(255), c.message)
        << c.name;
    EXPECT_EQ(Listing(Folder()), before) << c.name;
  }
}

TEST_F(OutputTest, NameAppearingBeforeTheMoveUndoesTheEarlierMoves) {
  EXPECT_EXIT(
      {
        vq::OutputSet set;
        vq::PrepareOutputs(set, {Path("d-1.pbm"), Path("d-2.pbm")}, 0, -1);
        vq::OpenOutputs(set);
        vq::WriteOutput(set, 0, "mine", 4);
        vq::WriteOutput(set, 1, "mine", 4);
        fixtures::WriteFile(Path("d-2.pbm"), "theirs");
        vq::CommitOutputs(set);
        _exit(0);
      },
      testing::ExitedWithCode(255), "ERROR: File already exists: .*d-2.pbm\n");
  std::map<std::string, std::string> want = {{"d-2.pbm", "file:theirs"}};
  EXPECT_EQ(Listing(Folder()), want);
}

TEST_F(OutputTest, FailedMoveWithOverwritePutsTheOldFilesBack) {
  Put("e-1.pbm", "old one");
  Put("e-2.pbm", "old two");
  const auto before = Listing(Folder());
  EXPECT_EXIT(
      {
        vq::OutputSet set;
        vq::PrepareOutputs(set, {Path("e-1.pbm"), Path("e-2.pbm"), Path("e-3.pbm")}, 1, -1);
        vq::OpenOutputs(set);
        for (size_t i = 0; i < 3; i++) vq::WriteOutput(set, i, "new", 3);
        // The third temporary vanishes, so its move fails after two succeeded.
        unlink((Folder() + "/" + set.temps[2]).c_str());
        vq::CommitOutputs(set);
        _exit(0);
      },
      testing::ExitedWithCode(255),
      "ERROR: Couldn't write the file: .*e-3.pbm\nNo such file or directory\n");
  EXPECT_EQ(Listing(Folder()), before);
}

TEST_F(OutputTest, DirectoryAppearingBeforeAReplacingMoveIsLeftWhereItIs) {
  Put("g-1.pbm", "old one");
  EXPECT_EXIT(
      {
        vq::OutputSet set;
        vq::PrepareOutputs(set, {Path("g-1.pbm"), Path("g-2.pbm")}, 1, -1);
        vq::OpenOutputs(set);
        vq::WriteOutput(set, 0, "new", 3);
        vq::WriteOutput(set, 1, "new", 3);
        fs::create_directory(Path("g-2.pbm"));
        vq::CommitOutputs(set);
        _exit(0);
      },
      testing::ExitedWithCode(255),
      "ERROR: Couldn't write the file: .*g-2.pbm\nIs a directory\n");
  // The directory stays at its name, the first move is undone, no temporary is left.
  std::map<std::string, std::string> want = {{"g-1.pbm", "file:old one"}, {"g-2.pbm", "dir"}};
  EXPECT_EQ(Listing(Folder()), want);
}

TEST_F(OutputTest, FailedWriteRemovesTheTemporaries) {
  Put("f-2.pbm", "old");
  const auto before = Listing(Folder());
  EXPECT_EXIT(
      {
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 1000;
        setrlimit(RLIMIT_FSIZE, &limit);
        vq::OutputSet set;
        vq::PrepareOutputs(set, {Path("f-1.pbm"), Path("f-2.pbm")}, 1, -1);
        vq::OpenOutputs(set);
        std::string block(600, 'b');
        vq::WriteOutputAt(set, 0, block.data(), block.size(), 0);
        vq::WriteOutputAt(set, 1, block.data(), block.size(), 0);
        vq::WriteOutputAt(set, 1, block.data(), block.size(), 600);  // past the limit
        _exit(0);
      },
      testing::ExitedWithCode(255), "ERROR: Couldn't write the file: .*f-2.pbm\nFile too large\n");
  EXPECT_EQ(Listing(Folder()), before);
}

// Writers on several threads that all fail: one report, one exit, nothing left.
TEST_F(OutputTest, ConcurrentFailuresReportOnce) {
  const auto before = Listing(Folder());
  EXPECT_EXIT(
      {
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        vq::OutputSet set;
        vq::PrepareOutputs(set, {Path("h-1.pbm"), Path("h-2.pbm"), Path("h-3.pbm"), Path("h-4.pbm")}, 0,
                           -1);
        vq::OpenOutputs(set);
        std::vector<std::thread> writers;
        for (size_t i = 0; i < 4; i++)
          writers.emplace_back([&set, i] {
            std::string band(1000, 'w');
            for (int64_t at = 0;; at += 1000) vq::WriteOutputAt(set, i, band.data(), band.size(), at);
          });
        for (auto& t : writers) t.join();
        _exit(0);
      },
      testing::ExitedWithCode(255),
      "^ERROR: Couldn't write the file: [^\n]*h-[1-4].pbm\nFile too large\n$");
  EXPECT_EQ(Listing(Folder()), before);
}

// The one rule for every name: a symlink at the name is replaced, never its
// target, and a target's hard links keep the old bytes.
TEST_F(OutputTest, LinkAtTheNameIsReplacedAndItsTargetKeepsItsBytes) {
  Put("target", "old bytes");
  fs::create_hard_link(Path("target"), Path("other-name"));
  fs::create_symlink("target", Path("out.ppm"));
  WriteSet({Path("out.ppm")}, {"new bytes"}, 1);
  std::map<std::string, std::string> want = {{"target", "file:old bytes"},
                                             {"other-name", "file:old bytes"},
                                             {"out.ppm", "file:new bytes"}};
  EXPECT_EQ(Listing(Folder()), want);
}

// A descriptor link (/dev/fd/N, /proc/self/fd/N) is written where its
// descriptor stands: appended to a file opened for appending, after what a
// descriptor already wrote, and the file is never replaced.
TEST_F(OutputTest, DescriptorLinkIsWrittenInPlaceWhereTheDescriptorStands) {
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    SCOPED_TRACE(prefix);
    Put("f.log", "earlier line\n");
    struct stat before {};
    ASSERT_EQ(stat(Path("f.log").c_str(), &before), 0);
    const int appending = open(Path("f.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appending, 0);
    Put("g.log", "0123456789");
    const int positioned = open(Path("g.log").c_str(), O_WRONLY);
    ASSERT_GE(positioned, 0);
    ASSERT_EQ(lseek(positioned, 4, SEEK_SET), 4);
    {
      vq::OutputSet set;
      vq::PrepareOutputs(set, {prefix + std::to_string(appending), prefix + std::to_string(positioned)},
                         1, -1);
      EXPECT_EQ(set.kinds[0], vq::OUTPUT_STREAM);
      vq::OpenOutputs(set);
      fputs("image", vq::OutputStream(set, 0));
      vq::WriteOutput(set, 1, "ab", 2);
      vq::CommitOutputs(set);
    }
    close(appending);
    close(positioned);
    EXPECT_EQ(ReadFile(Path("f.log")), "earlier line\nimage");
    EXPECT_EQ(ReadFile(Path("g.log")), "0123ab6789");
    struct stat after {};
    ASSERT_EQ(stat(Path("f.log").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    std::map<std::string, std::string> want = {{"f.log", "file:earlier line\nimage"},
                                               {"g.log", "file:0123ab6789"}};
    EXPECT_EQ(Listing(Folder()), want);
    fs::remove(Path("f.log"));
    fs::remove(Path("g.log"));
  }
}

// A FIFO at the name (also through a link) is written in place; positioned
// writes (the plane writer's) reach it in file order when the set closes.
TEST_F(OutputTest, FifoIsWrittenInPlaceAndPositionedWritesArriveInOrder) {
  ASSERT_EQ(mkfifo(Path("plane.pbm").c_str(), 0644), 0);
  fs::create_symlink("plane.pbm", Path("link.pbm"));
  for (const std::string name : {"plane.pbm", "link.pbm"}) {
    SCOPED_TRACE(name);
    std::string got;
    // The reader opens the FIFO, so the writer's open returns.
    std::thread reader([&] { got = ReadFile(Path("plane.pbm")); });
    {
      vq::OutputSet set;
      vq::PrepareOutputs(set, {Path(name), Path("plain.pbm")}, 1, -1);
      vq::OpenOutputs(set);
      vq::WriteOutputAt(set, 0, "world", 5, 6);
      vq::WriteOutputAt(set, 0, "hello ", 6, 0);
      vq::WriteOutputAt(set, 1, "x", 1, 0);
      vq::CommitOutputs(set);
    }
    reader.join();
    EXPECT_EQ(got, "hello world");
    EXPECT_TRUE(fs::is_fifo(Path("plane.pbm")));
    EXPECT_TRUE(fs::is_symlink(Path("link.pbm")));
    EXPECT_EQ(ReadFile(Path("plain.pbm")), "x");
  }
}

// Two names for one file are refused before anything is created, and so is
// the input at any output but the one the caller allows.
TEST_F(OutputTest, DuplicateNamesAndTheInputAreRefused) {
  Put("in.ppm", "input");
  Put("one.ppm", "one");
  fs::create_hard_link(Path("one.ppm"), Path("two.ppm"));
  fs::create_directory(Path("sub"));
  fs::create_symlink(Folder(), Path("here"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  fs::create_symlink("fifo", Path("fifo-link"));
  const struct {
    std::vector<std::string> names;
    int mayBeInput;
    std::string message;
  } cases[] = {
      {{Path("x.ppm"), Folder() + "/./x.ppm"}, -1, "^ERROR: Output files [^\n]*x.ppm and [^\n]*x.ppm are the same file.\n$"},
      {{Path("x.ppm"), Path("sub/../x.ppm")}, -1, "are the same file"},
      {{Path("x.ppm"), Path("here/x.ppm")}, -1, "are the same file"},
      {{Path("one.ppm"), Path("two.ppm")}, -1, "^ERROR: Output files [^\n]*one.ppm and [^\n]*two.ppm are the same file.\n$"},
      {{Path("fifo"), Path("fifo-link")}, -1, "are the same file"},
      {{"-", "-"}, -1, "^ERROR: Output files standard output and standard output are the same file.\n$"},
      {{Path("x.ppm"), Path("in.ppm")}, -1, "^ERROR: Output file [^\n]*in.ppm is the input file.\n$"},
      {{Path("x.ppm"), Path("in.ppm")}, 0, "is the input file"},
      {{Path("in.ppm"), Path("x.ppm")}, 1, "is the input file"},
  };
  const auto before = Listing(Folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names[1]);
    EXPECT_EXIT(
        {
          alarm(5);  // a probe that opened the FIFO would block: fail instead of hanging
          int in = open(Path("in.ppm").c_str(), O_RDONLY);
          vq::OutputSet set;
          vq::PrepareOutputs(set, c.names, 1, in, c.mayBeInput);
          _exit(0);
        },
        testing::ExitedWithCode(255), c.message);
    EXPECT_EQ(Listing(Folder()), before);
  }
  // The one output allowed to be the input gets a new file; the input's
  // bytes stay readable through its descriptor until the end.
  int in = open(Path("in.ppm").c_str(), O_RDONLY);
  {
    vq::OutputSet set;
    vq::PrepareOutputs(set, {Path("in.ppm"), Path("pal.ppm")}, 1, in, 0);
    vq::OpenOutputs(set);
    vq::WriteOutput(set, 0, "image", 5);
    vq::WriteOutput(set, 1, "palette", 7);
    vq::CommitOutputs(set);
  }
  char old[6] = {};
  EXPECT_EQ(pread(in, old, 5, 0), 5);
  EXPECT_STREQ(old, "input");
  close(in);
  EXPECT_EQ(ReadFile(Path("in.ppm")), "image");
}

// The replaced file's permission bits go to the new file, whatever the
// umask; a new name gets 0666 less the umask.
TEST_F(OutputTest, ReplacedFileKeepsItsMode) {
  const struct {
    const char* name;
    mode_t old;  // 0: no file there before
    mode_t want;
  } cases[] = {{"secret.ppm", 0600, 0600}, {"open.ppm", 0664, 0664}, {"exec.ppm", 0750, 0750},
               {"fresh.ppm", 0, 0644}};
  mode_t saved = umask(022);
  std::vector<std::string> names;
  for (const auto& c : cases) {
    if (c.old != 0) {
      Put(c.name, "old");
      ASSERT_EQ(chmod(Path(c.name).c_str(), c.old), 0);
    }
    names.push_back(Path(c.name));
  }
  WriteSet(names, std::vector<std::string>(names.size(), "new"), 1);
  umask(saved);
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat(Path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.name;
    EXPECT_EQ(ReadFile(Path(c.name)), "new");
  }
}

// Once the commit is done, a signal no longer ends the run: the process
// finishes with its own status, everything in place.
TEST_F(OutputTest, SignalAfterTheCommitLetsTheRunFinish) {
  Put("k-1.pbm", "old");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    EXPECT_EXIT(
        {
          vq::OutputSet set;
          vq::PrepareOutputs(set, {Path("k-1.pbm"), Path("k-2.pbm")}, 1, -1);
          vq::OpenOutputs(set);
          vq::WriteOutput(set, 0, "new", 3);
          vq::WriteOutput(set, 1, "new", 3);
          vq::CommitOutputs(set);
          raise(sig);
          exit(0);
        },
        testing::ExitedWithCode(0), "")
        << sig;
    std::map<std::string, std::string> want = {{"k-1.pbm", "file:new"}, {"k-2.pbm", "file:new"}};
    EXPECT_EQ(Listing(Folder()), want);
  }
}

// A single file written by a library writer gives the signals back.
TEST_F(OutputTest, SignalAfterALibraryWriterEndsTheProcessAsBefore) {
  EXPECT_EXIT(
      {
        // A set opened and discarded: no run of this process is done (one
        // that committed earlier in the test process would stay done).
        vq::OutputSet unused;
        vq::PrepareOutputs(unused, {Path("unused")}, 1, -1);
        vq::OpenOutputs(unused);
        vq::DiscardOutputs(unused);
        vq::WriteOutputFile(Path("k-3.pbm"), 1, [](FILE* f) { fputs("x", f); });
        raise(SIGTERM);
        exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(ReadFile(Path("k-3.pbm")), "x");
}

// Two threads failing at once, one through a stream writer's
// ExitWriteFailure and one through the set's own writes: one report, one
// exit, no temporary left. Every worker's descriptor fails at once (it is
// read-only), so each of them reaches its failure.
TEST_F(OutputTest, FailuresOnSeveralThreadsThroughEveryPathReportOnce) {
  const auto before = Listing(Folder());
  for (int round = 0; round < 20; round++) {
    EXPECT_EXIT(
        {
          vq::OutputSet set;
          std::vector<std::string> names;
          for (int i = 0; i < 8; i++) names.push_back(Path("w-" + std::to_string(i)));
          vq::PrepareOutputs(set, names, 1, -1);
          vq::OpenOutputs(set);
          const int readOnly = open("/dev/null", O_RDONLY);
          std::vector<FILE*> streams;
          for (size_t i = 0; i < names.size(); i++) {
            if (i % 2 == 1) {
              FILE* f = vq::OutputStream(set, i);
              setvbuf(f, nullptr, _IONBF, 0);
              streams.push_back(f);
            }
            dup2(readOnly, vq::OutputDescriptor(set, i));
          }
          std::atomic<int> waiting{static_cast<int>(names.size())};
          std::vector<std::thread> workers;
          for (size_t i = 0; i < names.size(); i++)
            workers.emplace_back([&, i] {
              // Every worker starts its write once all of them are ready.
              waiting--;
              while (waiting.load() > 0) std::this_thread::yield();
              if (i % 2 == 1) {
                FILE* f = streams[i / 2];
                if (fputc('x', f) == EOF) vq::ExitWriteFailure(f);
              } else {
                vq::WriteOutputAt(set, i, "x", 1, 0);
              }
            });
          for (auto& t : workers) t.join();
          _exit(0);
        },
        testing::ExitedWithCode(255),
        "^ERROR: Couldn't write the file: [^\n]*w-[0-7]\nBad file descriptor\n$");
    ASSERT_EQ(Listing(Folder()), before) << "round " << round;
  }
}

// A library writer goes through a temporary: a failed write keeps the old
// file, and a FIFO at the name is written, not probed by opening it.
TEST_F(OutputTest, LibraryWriterKeepsTheOldFileWhenItsWriteFails) {
  Put("book.cb", "old codebook");
  EXPECT_EXIT(
      {
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        vq::WriteOutputFile(Path("book.cb"), 1, [](FILE* f) {
          std::string big(10000, 'b');
          if (fwrite(big.data(), 1, big.size(), f) != big.size() || fflush(f) != 0)
            vq::ExitWriteFailure(f);
        });
        _exit(0);
      },
      testing::ExitedWithCode(255), "^ERROR: Couldn't write the file: [^\n]*book.cb\nFile too large\n$");
  std::map<std::string, std::string> want = {{"book.cb", "file:old codebook"}};
  EXPECT_EQ(Listing(Folder()), want);
  // Refused without replacing: false, the file kept, nothing created.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vq::WriteOutputFile(Path("book.cb"), 0, [](FILE* f) { fputs("new", f); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: File already exists: " + Path("book.cb") + "\n");
  EXPECT_EQ(Listing(Folder()), want);
}

TEST_F(OutputTest, SignalRemovesTheTemporariesAndEndsTheRun) {
  Put("g-1.pbm", "old");
  const auto before = Listing(Folder());
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    EXPECT_EXIT(
        {
          vq::OutputSet set;
          vq::PrepareOutputs(set, {Path("g-1.pbm"), Path("g-2.pbm")}, 1, -1);
          vq::OpenOutputs(set);
          vq::WriteOutput(set, 0, "partial", 7);
          raise(sig);
          _exit(0);
        },
        testing::KilledBySignal(sig), "")
        << sig;
    EXPECT_EQ(Listing(Folder()), before) << sig;
  }
}

}  // namespace
