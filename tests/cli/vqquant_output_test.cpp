// Output names in both programs, end to end: one rule for links, streams,
// FIFOs, duplicates and the input, kept modes, failures that get their
// message, and a signal that arrives once everything is in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/run.h"

namespace {

namespace fs = std::filesystem;

// V and Q in a shell line stand for the two programs.
std::string Programs(std::string line) {
  const std::string vormak = cli::ShellQuoted(cli::Program());
  const std::string vqquant = cli::QuantizerCommand();
  std::string out;
  for (size_t i = 0; i < line.size(); i++) {
    const bool word = (i == 0 || line[i - 1] == ' ' || line[i - 1] == '(') &&
                      (i + 1 == line.size() || line[i + 1] == ' ');
    if (word && line[i] == 'V')
      out += vormak;
    else if (word && line[i] == 'Q')
      out += vqquant;
    else
      out += line[i];
  }
  return out;
}

// Runs a shell line in dir (V and Q replaced), standard input /dev/null
// unless the line redirects it.
cli::Result Shell(const fs::path& dir, const std::string& line) { return cli::RunShell(dir, Programs(line)); }

// Two pixels, red then blue: few enough colours that vqquant keeps them and
// writes the same raw PPM; vormak's planes sort the colours, blue first.
const std::string kImage = cli::Ppm(2, 1, {0xFF0000, 0x0000FF});
const std::string kPalette = cli::Ppm(2, 1, {0x0000FF, 0xFF0000});
const std::string kBluePlane = std::string("P4\n2 1\n") + '\x40';
const std::string kRedPlane = std::string("P4\n2 1\n") + '\x80';

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct LineCase {
  const char* name;
  const char* line;                                         // shell line, V and Q the programs
  std::vector<std::pair<std::string, std::string>> files;  // name and bytes afterwards
  std::vector<std::string> links;                          // names that must still be symlinks
  std::vector<std::string> plain;                          // names that must be no symlink
  const char* fifo = nullptr;                               // a FIFO made first, read by the test
  std::string fromFifo;                                     // what the FIFO must deliver
};

// A symlink at an output name is replaced; its target and the target's hard
// links keep their bytes. A stream of vqquant's (a descriptor link, a FIFO)
// is written where it is: appended, not replaced. vormak, which writes its
// planes at offsets, refuses a FIFO at a plane name (the fault suite).
TEST(OutputNamesTest, LinksAreReplacedAndStreamsWrittenInPlace) {
  const LineCase cases[] = {
      {"vqquant-link", "ln -s target out.ppm && Q 8 in.ppm out.ppm",
       {{"out.ppm", kImage}, {"target", "old\n"}, {"target-hard", "old\n"}}, {}, {"out.ppm"}, nullptr, ""},
      {"vqquant-palette-link", "ln -s target pal.ppm && Q 8 in.ppm out.ppm -p pal.ppm",
       {{"pal.ppm", kPalette}, {"target", "old\n"}, {"target-hard", "old\n"}}, {}, {"pal.ppm"}, nullptr, ""},
      {"vormak-link", "ln -s target out-1.pbm && V in.ppm out -O -Q0 >/dev/null",
       {{"out-1.pbm", kBluePlane}, {"out-2.pbm", kRedPlane}, {"target", "old\n"}, {"target-hard", "old\n"}},
       {},
       {"out-1.pbm"}, nullptr, ""},
      {"dev-stdout-appends", "Q 8 in.ppm /dev/stdout >> f.log", {{"f.log", "earlier\n" + kImage}}, {}, {}, nullptr, ""},
      {"proc-fd-appends", "Q 8 in.ppm /proc/self/fd/1 >> f.log", {{"f.log", "earlier\n" + kImage}}, {}, {}, nullptr, ""},
      {"link-to-dev-stdout", "ln -s /dev/stdout out.ppm && Q 8 in.ppm out.ppm >> f.log",
       {{"f.log", "earlier\n" + kImage}}, {"out.ppm"}, {}, nullptr, ""},
      {"palette-to-dev-stderr", "Q 8 in.ppm out.ppm -p /dev/stderr 2>> f.log",
       {{"f.log", "earlier\n" + kPalette}, {"out.ppm", kImage}}, {}, {}, nullptr, ""},
      {"vqquant-fifo", "Q 8 in.ppm fifo", {}, {}, {}, "fifo", kImage},
      {"vqquant-fifo-link", "ln -s fifo out.ppm && Q 8 in.ppm out.ppm", {}, {"out.ppm"}, {}, "fifo", kImage},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = cli::ScratchDir(std::string("names-") + c.name);
    cli::WriteFile(dir / "in.ppm", kImage);
    cli::WriteFile(dir / "target", "old\n");
    fs::create_hard_link(dir / "target", dir / "target-hard");
    cli::WriteFile(dir / "f.log", "earlier\n");
    // The test holds the FIFO's read end from the start, so the program's
    // open never waits, and what it wrote (less than a pipe holds) is
    // there once it has ended; a program that never opened it leaves it
    // empty.
    int reader = -1;
    if (c.fifo != nullptr) {
      ASSERT_EQ(mkfifo((dir / c.fifo).c_str(), 0644), 0);
      reader = open((dir / c.fifo).c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
    }
    const auto r = Shell(dir, c.line);
    if (c.fifo != nullptr) {
      std::string got;
      char block[4096];
      for (ssize_t n; (n = read(reader, block, sizeof block)) > 0;) got.append(block, static_cast<size_t>(n));
      close(reader);
      EXPECT_EQ(got, c.fromFifo);
      EXPECT_TRUE(fs::is_fifo(dir / c.fifo));
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(cli::ReadFile(dir / name), bytes) << name;
    for (const auto& name : c.links) EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
    for (const auto& name : c.plain) EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_NE(e.path().filename().string().rfind(".vq-", 0), 0u) << e.path();
  }
}

struct RefusedCase {
  const char* name;
  const char* setup;  // shell line run first
  const char* line;
  std::string error;  // pattern on standard error
};

// One file under two output names, and the input as the palette or the
// codebook, are refused before anything is written: every file stays.
TEST(OutputNamesTest, DuplicatesAndTheInputAsPaletteOrCodebookAreRefused) {
  const RefusedCase cases[] = {
      {"dot-slash", "true", "Q 8 in.ppm ./x.ppm -p x.ppm",
       "^ERROR: Output files \\./x\\.ppm and x\\.ppm are the same file\\.\n$"},
      {"codebook-is-image", "true", "Q 8 in.ppm x.ppm -c x.ppm", "^ERROR: Output files x\\.ppm and x\\.ppm"},
      {"palette-is-codebook", "true", "Q 8 in.ppm x.ppm -p p.ppm -c ./p.ppm", "are the same file"},
      {"hard-link", "ln x.ppm h.ppm", "Q 8 in.ppm x.ppm -p h.ppm",
       "^ERROR: Output files x\\.ppm and h\\.ppm are the same file\\.\n$"},
      {"via-folder-link", "ln -s . here", "Q 8 in.ppm x.ppm -p here/x.ppm", "are the same file"},
      {"both-stdout", "true", "Q 8 in.ppm - -p /dev/stdout >> x.ppm",
       "^ERROR: Output files standard output and /dev/stdout are the same file\\.\n$"},
      {"stdout-is-image", "true", "Q 8 in.ppm x.ppm -p /dev/stdout >> x.ppm", "are the same file"},
      {"palette-is-input", "true", "Q 8 in.ppm x.ppm -p in.ppm",
       "^ERROR: Output file in\\.ppm is the input file\\.\n$"},
      {"codebook-is-input", "true", "Q 8 in.ppm x.ppm -c in.ppm",
       "^ERROR: Output file in\\.ppm is the input file\\.\n$"},
      {"palette-is-input-via-link", "ln -s in.ppm l.ppm", "Q 8 in.ppm x.ppm -p l.ppm", "is the input file"},
      {"stdout-is-input", "true", "Q 8 in.ppm - >> in.ppm",
       "^ERROR: Output file standard output is the input file\\.\n$"},
      {"vormak-hard-linked-planes", "ln x.ppm out-2.pbm && ln x.ppm out-1.pbm", "V in.ppm out -O -Q0 >/dev/null",
       "^ERROR: Output files out-1\\.pbm and out-2\\.pbm are the same file\\.\n$"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = cli::ScratchDir(std::string("refused-") + c.name);
    cli::WriteFile(dir / "in.ppm", kImage);
    cli::WriteFile(dir / "x.ppm", "keep");
    ASSERT_EQ(Shell(dir, c.setup).status, 0);
    const auto before = cli::ListFiles(dir);
    const auto r = Shell(dir, c.line);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(cli::Contains(r.err, c.error)) << "stderr: " << r.err;
    EXPECT_EQ(cli::ReadFile(dir / "in.ppm"), kImage);
    EXPECT_EQ(cli::ReadFile(dir / "x.ppm"), "keep");
    EXPECT_EQ(cli::ListFiles(dir), before);
  }
}

// A replaced file keeps its permission bits, as sed -i keeps them; a new
// name gets 0666 less the umask.
TEST(OutputNamesTest, ReplacedFilesKeepTheirMode) {
  auto dir = cli::ScratchDir("modes");
  cli::WriteFile(dir / "in.ppm", kImage);
  for (const char* name : {"out.ppm", "pal.ppm", "v-1.pbm"}) cli::WriteFile(dir / name, "old");
  fs::permissions(dir / "out.ppm", fs::perms(0600));
  fs::permissions(dir / "pal.ppm", fs::perms(0640));
  fs::permissions(dir / "v-1.pbm", fs::perms(0600));
  const auto r = Shell(dir, "umask 022 && Q 8 in.ppm out.ppm -p pal.ppm -c new.cb && V in.ppm v -O -Q0 >/dev/null");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cli::ReadFile(dir / "out.ppm"), kImage);
  EXPECT_EQ(cli::ReadFile(dir / "v-1.pbm"), kBluePlane);
  EXPECT_EQ(ModeOf(dir / "out.ppm"), 0600u);
  EXPECT_EQ(ModeOf(dir / "pal.ppm"), 0640u);
  EXPECT_EQ(ModeOf(dir / "v-1.pbm"), 0600u);
  EXPECT_EQ(ModeOf(dir / "v-2.pbm"), 0644u);
  EXPECT_EQ(ModeOf(dir / "new.cb"), 0644u);
}

// Past a file-size limit a write fails with a message naming the file (the
// spool of a piped input here), not by SIGXFSZ without a word.
TEST(OutputNamesTest, FileSizeLimitGivesAMessage) {
  auto dir = cli::ScratchDir("fsize");
  std::vector<uint32_t> pixels(300 * 300);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFF;
  cli::WriteFile(dir / "in.ppm", cli::Ppm(300, 300, pixels));
  const auto r = Shell(dir, "ulimit -f 64 && cat in.ppm | Q 8 - out.ppm");
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cli::Contains(r.err, "^vqquant: standard input: [^\n]*File too large\n$")) << r.err;
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"in.ppm"});
}

// A signal that lands once every output is in place (strace delivers it at
// the removal of the replaced file, which follows the moves) lets the run
// finish with status 0, in both programs.
TEST(OutputNamesTest, SignalAfterTheCommitLetsTheRunFinish) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is needed";
  // LeakSanitizer cannot run under ptrace: a sanitized program skips it here.
  const char* inject =
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
      "strace -f -qq -o /dev/null -e trace=unlinkat -e inject=unlinkat:signal=";
  for (const char* sig : {"TERM", "INT", "HUP"}) {
    SCOPED_TRACE(sig);
    auto dir = cli::ScratchDir(std::string("late-signal-") + sig);
    cli::WriteFile(dir / "in.ppm", kImage);
    for (const char* name : {"out.ppm", "v-1.pbm", "v-2.pbm"}) cli::WriteFile(dir / name, "old");
    const std::string prefix = std::string(inject) + sig + ":when=1 ";
    const auto q = Shell(dir, prefix + "Q 8 in.ppm out.ppm");
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(cli::ReadFile(dir / "out.ppm"), kImage);
    const auto v = Shell(dir, prefix + "V in.ppm v -O -Q0");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(cli::ReadFile(dir / "v-1.pbm"), kBluePlane);
    EXPECT_EQ(cli::ReadFile(dir / "v-2.pbm"), kRedPlane);
    EXPECT_EQ(cli::ListFiles(dir), (std::vector<std::string>{"in.ppm", "out.ppm", "v-1.pbm", "v-2.pbm"}));
  }
}

}  // namespace
