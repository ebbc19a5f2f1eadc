// All-or-nothing output sets: refusals before anything is created, the moves
// into place, their undoing, and the clean-up on failed writes and signals.
#include <vq/output.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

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
