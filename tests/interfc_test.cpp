// Console messages, progress line bytes and keyboard exit requests.
#include <vq/interfc.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vq::__ModuleInfoFlow;
using vq::__ProgramInfoFlow;
using vq::__ProgressCreated;
using vq::__ShowProgress;
using vq::__ShowProgressBar;

std::string Backspaces(int n) { return std::string(static_cast<size_t>(n), '\b'); }

// What the erasing label write puts before a label.
const std::string kErase = "\r" + std::string(70, ' ') + "\r";
const std::string kField(12, ' ');

std::string StderrOf(const std::function<void()>& action) {
  testing::internal::CaptureStderr();
  action();
  return testing::internal::GetCapturedStderr();
}

// Shows control bytes so that a failed comparison in a child can be read.
std::string Visible(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\b') out += "\\b";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

TEST(InterfcTest, InfoFlowsStartOnStdoutAndModuleFlowSwitches) {
  __ModuleInfoFlow = nullptr;
  __ProgramInfoFlow = nullptr;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(vq::PrintMessage("m%d;", 1), 3);
  EXPECT_EQ(vq::OpenInfoFlow(1), 0);
  EXPECT_EQ(vq::PrintMessage("to-err%s", ";"), 7);
  EXPECT_EQ(vq::PrintProgramMessage("p%c;", 'x'), 3);
  EXPECT_EQ(vq::OpenInfoFlow(0), 0);
  vq::PrintMessage("back;");
  vq::ErrorMessage("ERROR: %s\n", "bad");
  EXPECT_EQ(vq::CloseInfoFlow(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "m1;px;back;");
  EXPECT_EQ(err, "to-err;ERROR: bad\n");
  EXPECT_EQ(__ProgramInfoFlow, stdout);
}

TEST(InterfcTest, OpenInfoFlowSetsBothFlowsWhenUnset) {
  __ModuleInfoFlow = nullptr;
  __ProgramInfoFlow = nullptr;
  vq::OpenInfoFlow(1);
  EXPECT_EQ(__ModuleInfoFlow, stderr);
  EXPECT_EQ(__ProgramInfoFlow, stdout);
  vq::OpenInfoFlow(0);
}

// Texts past the formatting buffers are written whole, not cut.
TEST(InterfcTest, LongMessagesAreWrittenWhole) {
  __ModuleInfoFlow = stdout;
  const std::string name(1500, 'n');
  testing::internal::CaptureStdout();
  EXPECT_EQ(vq::PrintMessage("<%s>", name.c_str()), 1502);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<" + name + ">");
  EXPECT_EQ(StderrOf([&] { vq::ErrorMessage("ERROR: %s\n", name.c_str()); }),
            "ERROR: " + name + "\n");
}

// Each setter returns its argument; what it sets is checked by its effect
// on the counters' output (1 of 2 is " 50 % done  " after 12 backspaces).
TEST(InterfcTest, SettersReturnTheirArgumentAndTakeEffect) {
  const std::string half = std::string(12, '\b') + " 50 % done  ";
  auto bar = [] { vq::UpdateProgressBar(1, 2); };
  EXPECT_EQ(StderrOf(bar), half);
  int returned = -1;
  EXPECT_EQ(StderrOf([&] { returned = vq::FreezeProgressBar(5); }), "");
  EXPECT_EQ(returned, 5);
  EXPECT_EQ(StderrOf(bar), "");
  EXPECT_EQ(vq::FreezeProgressBar(0), 0);
  EXPECT_EQ(StderrOf(bar), half);
  EXPECT_EQ(vq::SetProgressVisibility(0), 0);
  EXPECT_EQ(StderrOf(bar), "");
  EXPECT_EQ(vq::SetProgressVisibility(1), 1);
  EXPECT_EQ(StderrOf(bar), half);
  // The exit-request flag only keeps the caller's value for the caller.
  EXPECT_EQ(vq::SetExitRequestHonored(7), 7);
  EXPECT_EQ(vq::ExitRequestHonored(), 7);
  EXPECT_EQ(vq::SetExitRequestHonored(0), 0);
  EXPECT_EQ(vq::ExitRequestHonored(), 0);
}

class InterfcProgressTest : public testing::Test {
 protected:
  void SetUp() override {
    __ShowProgress = 1;
    __ShowProgressBar = 1;
    __ProgressCreated = 0;
  }
  void TearDown() override { SetUp(); }
};

TEST_F(InterfcProgressTest, BarWritesPercentField) {
  struct Case {
    int position, total;
    std::string text;  // empty: nothing at all is written
  };
  const Case cases[] = {
      {1, 3, " 33 % done  "},
      {2, 3, " 66 % done  "},
      {0, 7, "  0 % done  "},
      {3, 3, "100 % done  "},
      {5, 0, ""},
      // 32-bit products wrap; the one overflowing quotient does not trap.
      {30000000, 30000000, "-43 % done  "},
      {536870912, -1, "-2147483648 % done  "},
  };
  for (const Case& c : cases) {
    // No line is open: the counters print regardless.
    std::string expected = c.text.empty() ? "" : Backspaces(12) + c.text;
    EXPECT_EQ(StderrOf([&] { EXPECT_EQ(vq::UpdateProgressBar(c.position, c.total), 0); }), expected)
        << c.position << "/" << c.total;
  }
}

TEST_F(InterfcProgressTest, FancyBarWaitAndCompleteTexts) {
  EXPECT_EQ(StderrOf([] { EXPECT_EQ(vq::UpdateFancyProgressBar(0, 10), 0); }),
            Backspaces(12) + "  wait...     ");
  EXPECT_EQ(StderrOf([] { EXPECT_EQ(vq::UpdateFancyProgressBar(3, 0), 0); }),
            Backspaces(14) + " stage complete");
}

// The spinner phase lives for the whole run, so the cycle is checked in a
// freshly started process where it still is at its first phase.
TEST(InterfcProgressDeathTest, SpinnerCyclesFromFirstPhase) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        __ShowProgress = 1;
        __ShowProgressBar = 1;
        std::string got = StderrOf([] {
          vq::UpdateFancyProgressBar(1, 2);
          vq::UpdateFancyProgressBar(0, 10);  // neither of these two
          vq::UpdateFancyProgressBar(3, 0);   // advances the spinner
          vq::UpdateFancyProgressBar(1, 2);
          vq::UpdateFancyProgressBar(2, 3);
          vq::UpdateFancyProgressBar(3, 3);
          vq::UpdateFancyProgressBar(1, 2);
        });
        const std::string b = Backspaces(13);
        std::string want = b + "(-) 50 % done" + Backspaces(12) + "  wait...     " + Backspaces(14) +
                           " stage complete" + b + "(\\) 50 % done" + b + "(|) 66 % done" + b +
                           "(/)100 % done" + b + "(-) 50 % done";
        if (got != want) {
          fprintf(stderr, "got  %s\nwant %s\n", Visible(got).c_str(), Visible(want).c_str());
          std::exit(1);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(InterfcProgressTest, LabelOnlyWhileLineIsOpen) {
  EXPECT_EQ(StderrOf([] { EXPECT_EQ(vq::UpdateProgressLabel("Stage %d", 1), 0); }), "");
  EXPECT_EQ(StderrOf([] { EXPECT_EQ(vq::OpenProgressWindow(), 0); }), "");
  EXPECT_EQ(__ProgressCreated, 1);
  EXPECT_EQ(StderrOf([] { EXPECT_EQ(vq::UpdateProgressLabel("Stage %d", 2), 7); }),
            kErase + "Stage 2" + kField);
  EXPECT_EQ(StderrOf([] { EXPECT_EQ(vq::CloseProgressWindow(), 0); }), kErase + kField + "\r");
  EXPECT_EQ(__ProgressCreated, 0);
  EXPECT_EQ(StderrOf([] { vq::CloseProgressWindow(); }), "");
  EXPECT_EQ(StderrOf([] { EXPECT_EQ(vq::UpdateProgressLabel("late"), 0); }), "");

  const std::string longLabel(300, 'w');
  vq::OpenProgressWindow();
  EXPECT_EQ(StderrOf([&] { EXPECT_EQ(vq::UpdateProgressLabel("%s", longLabel.c_str()), 300); }),
            kErase + longLabel + kField);
  StderrOf([] { vq::CloseProgressWindow(); });
}

TEST_F(InterfcProgressTest, HiddenProgressPrintsNothing) {
  vq::SetProgressVisibility(0);
  std::string out = StderrOf([] {
    vq::OpenProgressWindow();
    EXPECT_EQ(vq::UpdateProgressLabel("Stage"), 0);
    vq::UpdateProgressBar(1, 2);
    vq::UpdateFancyProgressBar(0, 2);
    vq::UpdateFancyProgressBar(1, 0);
    vq::CloseProgressWindow();
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(__ProgressCreated, 0);
}

TEST_F(InterfcProgressTest, HidingAnOpenLineStillClosesIt) {
  vq::OpenProgressWindow();
  vq::SetProgressVisibility(0);
  EXPECT_EQ(StderrOf([] { vq::CloseProgressWindow(); }), "");
  EXPECT_EQ(__ProgressCreated, 0);
}

TEST_F(InterfcProgressTest, FrozenBarKeepsLabelsAndResumes) {
  vq::OpenProgressWindow();
  vq::FreezeProgressBar(1);
  EXPECT_EQ(StderrOf([] {
              vq::UpdateProgressBar(1, 2);
              vq::UpdateFancyProgressBar(0, 2);
              vq::UpdateFancyProgressBar(1, 0);
            }),
            "");
  EXPECT_EQ(StderrOf([] { EXPECT_EQ(vq::UpdateProgressLabel("L"), 1); }), kErase + "L" + kField);
  vq::FreezeProgressBar(0);
  EXPECT_EQ(StderrOf([] { vq::UpdateProgressBar(1, 2); }), Backspaces(12) + " 50 % done  ");
  EXPECT_EQ(StderrOf([] { vq::UpdateFancyProgressBar(0, 2); }), Backspaces(12) + "  wait...     ");
  StderrOf([] { vq::CloseProgressWindow(); });
}

TEST(InterfcDeathTest, ExitProcessingEndsWithStatus) {
  EXPECT_EXIT(vq::ExitProcessing(-1), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(vq::ExitProcessing(3), testing::ExitedWithCode(3), "");
}

TEST(InterfcDeathTest, ExitOutOfMemoryReportsAndEnds) {
  EXPECT_EXIT(vq::ExitOutOfMemory("ERROR: allocate line buffer\n"), testing::ExitedWithCode(255),
              "^ERROR: allocate line buffer\n$");
  // With the file the work was on; a name past the buffer is cut, not lost.
  EXPECT_EXIT(vq::ExitOutOfMemory("vqquant: %s: out of memory\n", std::string("in.ppm")),
              testing::ExitedWithCode(255), "^vqquant: in.ppm: out of memory\n$");
  EXPECT_EXIT(vq::ExitOutOfMemory("ERROR: %s\n", std::string(3000, 'n')),
              testing::ExitedWithCode(255), "^ERROR: n{1016}$");
}

// Threads that fail at once: the first one reports and ends the process,
// the others stop without a word.
TEST(InterfcDeathTest, OnlyTheFirstOfConcurrentFatalErrorsReports) {
  for (int round = 0; round < 20; round++) {
    EXPECT_EXIT(
        {
          std::atomic<int> waiting{8};
          std::vector<std::thread> threads;
          for (int t = 0; t < 8; t++)
            threads.emplace_back([&waiting, t] {
              waiting--;
              while (waiting.load() > 0) std::this_thread::yield();
              if (t % 2 == 0) vq::ExitWithError("ERROR: thread %d failed\n", t);
              vq::ExitOutOfMemory("ERROR: thread %s out of memory\n", std::to_string(t));
            });
          for (auto& t : threads) t.join();
          _exit(0);
        },
        testing::ExitedWithCode(255), "^ERROR: thread ([0246] failed|[1357] out of memory)\n$");
  }
}

// The flows' setters: the old flow is flushed and returned, nullptr is
// standard output.
TEST(InterfcTest, FlowSettersPointTheFlowsAndReturnTheOldOnes) {
  __ModuleInfoFlow = nullptr;
  __ProgramInfoFlow = nullptr;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(vq::SetProgramInfoFlow(stderr), nullptr);
  EXPECT_EQ(vq::SetModuleInfoFlow(stderr), nullptr);
  vq::PrintProgramMessage("program;");
  vq::PrintMessage("module;");
  EXPECT_EQ(vq::SetProgramInfoFlow(nullptr), stderr);
  EXPECT_EQ(vq::SetModuleInfoFlow(stdout), stderr);
  vq::PrintProgramMessage("p2;");
  vq::PrintMessage("m2;");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "program;module;");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "p2;m2;");
  EXPECT_EQ(__ProgramInfoFlow, stdout);
  EXPECT_EQ(__ModuleInfoFlow, stdout);
}

TEST(InterfcErrorHandlerTest, ThrowErrorCarriesStatusAndTheLastMessage) {
  EXPECT_EQ(vq::SetErrorHandler(vq::ThrowError), nullptr);
  int status = 0;
  std::string what = "unset";
  auto run = [&](const std::function<void()>& call) {
    status = 0;
    what = "unset";
    try {
      call();
    } catch (const vq::Error& e) {
      status = e.status();
      what = e.what();
    }
  };
  std::string err = StderrOf([&] {
    run([] {
      vq::ErrorMessage("WARNING: first %d\n", 1);
      vq::ErrorMessage("ERROR: second %s", "x");
      vq::ExitProcessing(3);
    });
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(what, "ERROR: second x");
  EXPECT_EQ(err, "WARNING: first 1\nERROR: second x");
  // The message went with its exit; the next exit has none of its own.
  run([] { vq::ExitProcessing(-1); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(what, "");
  // An open progress line is closed before the handler runs.
  vq::SetProgressVisibility(1);
  err = StderrOf([&] {
    vq::OpenProgressWindow();
    run([] { vq::ExitOutOfMemory("ERROR: allocate line buffer\n"); });
  });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(what, "ERROR: allocate line buffer\n");
  EXPECT_EQ(__ProgressCreated, 0);
  EXPECT_EQ(err, "ERROR: allocate line buffer\n\r" + std::string(70, ' ') + "\r" +
                     std::string(12, ' ') + "\r");
  EXPECT_EQ(vq::SetErrorHandler(nullptr), &vq::ThrowError);
}

void ReportingHandler(int status, const std::string& message) {
  fprintf(stderr, "handler %d [%s]\n", status, message.c_str());
}

void ExitingHandler(int, const std::string&) { vq::ExitProcessing(7); }

TEST(InterfcErrorHandlerDeathTest, ProcessEndsWhenTheHandlerReturns) {
  EXPECT_EXIT(
      {
        vq::SetErrorHandler(ReportingHandler);
        vq::ErrorMessage("ERROR: x\n");
        vq::ExitProcessing(-1);
      },
      testing::ExitedWithCode(255), "^ERROR: x\nhandler -1 \\[ERROR: x\n\\]\n$");
  EXPECT_EXIT(
      {
        vq::SetErrorHandler(ReportingHandler);
        vq::ExitOutOfMemory("ERROR: allocate y\n");
      },
      testing::ExitedWithCode(255), "^ERROR: allocate y\nhandler -1 \\[ERROR: allocate y\n\\]\n$");
  // nullptr restores the default: an uncaught Error would abort instead.
  EXPECT_EXIT(
      {
        vq::SetErrorHandler(vq::ThrowError);
        vq::SetErrorHandler(nullptr);
        vq::ExitProcessing(-1);
      },
      testing::ExitedWithCode(255), "");
  // A handler that itself ends the run ends it, without calling itself again.
  EXPECT_EXIT(
      {
        vq::SetErrorHandler(ExitingHandler);
        vq::ExitProcessing(-1);
      },
      testing::ExitedWithCode(7), "");
}

// Standard input is replaced per test and put back afterwards.
class InterfcExitRequestTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = dup(STDIN_FILENO); }
  void TearDown() override {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  // Puts a fresh pseudo-terminal on standard input: canonical, echoing
  // (control keys echoed as themselves, one byte per key).
  void UsePty() {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    t.c_lflag |= ICANON | ECHO;
    t.c_lflag &= static_cast<tcflag_t>(~ECHOCTL);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    ASSERT_EQ(dup2(slave_, STDIN_FILENO), STDIN_FILENO);
  }

  // Types keys and waits for their echo, so they are queued at the terminal
  // before the poll runs.
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    size_t echoed = 0;
    char buf[64];
    while (echoed < keys.size()) {
      pollfd p{master_, POLLIN, 0};
      ASSERT_GT(poll(&p, 1, 5000), 0) << "no echo from the terminal";
      ssize_t n = read(master_, buf, sizeof buf);
      ASSERT_GT(n, 0);
      echoed += static_cast<size_t>(n);
    }
  }

  // Keys still queued at the terminal, read without waiting.
  std::string Pending() {
    termios saved{};
    tcgetattr(slave_, &saved);
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(slave_, TCSANOW, &raw);
    char buf[64];
    ssize_t n = read(slave_, buf, sizeof buf);
    tcsetattr(slave_, TCSANOW, &saved);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  int saved_ = -1;
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(InterfcExitRequestTest, TerminalKeysAreConsumedOneByOne) {
  UsePty();
  termios before{};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  struct Case {
    std::string keys;
    int result;
    std::string left;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"a", 0, ""},
      {"\x1b", 1, ""},
      {"a\x1b", 0, "\x1b"},  // only the first key is taken
      {"\x1b" "a", 1, "a"},
  };
  for (const Case& c : cases) {
    Type(c.keys);
    EXPECT_EQ(vq::ExitRequested(), c.result) << Visible(c.keys);
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "terminal settings not restored";
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(Pending(), c.left) << Visible(c.keys);
  }
}

TEST_F(InterfcExitRequestTest, TypedAheadKeysDrainInLoop) {
  UsePty();
  Type("xy\x1bz");
  int results[5];
  for (int& r : results) r = vq::ExitRequested();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 1);
  EXPECT_EQ(results[3], 0);
  EXPECT_EQ(results[4], 0);
  EXPECT_EQ(Pending(), "");
}

TEST_F(InterfcExitRequestTest, NoTerminalGivesZeroWithoutReading) {
  int devnull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  ASSERT_EQ(dup2(devnull, STDIN_FILENO), STDIN_FILENO);
  close(devnull);
  EXPECT_EQ(vq::ExitRequested(), 0);

  // An Escape waiting in a pipe is no key and stays unread.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "\x1b", 1), 1);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  EXPECT_EQ(vq::ExitRequested(), 0);
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, '\x1b');
  // An empty pipe whose writer is still open would block a read.
  EXPECT_EQ(vq::ExitRequested(), 0);
  close(fds[0]);
  close(fds[1]);

  close(STDIN_FILENO);
  EXPECT_EQ(vq::ExitRequested(), 0);
}

// A background job on its controlling terminal gives 0 and is not stopped
// (SIGTTOU) by touching the terminal settings.
TEST(InterfcTest, BackgroundJobLeavesTerminalAlone) {
  pid_t session = fork();
  ASSERT_GE(session, 0);
  if (session == 0) {
    int master = -1, slave = -1;
    if (setsid() < 0 || openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 ||
        ioctl(slave, TIOCSCTTY, 0) != 0 || write(master, "\x1b", 1) != 1)
      _exit(10);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      dup2(slave, STDIN_FILENO);
      _exit(vq::ExitRequested() == 0 ? 0 : 11);
    }
    setpgid(job, job);
    int status = 0;
    waitpid(job, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      kill(job, SIGKILL);
      waitpid(job, &status, 0);
      _exit(12);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(session, &status, 0), session);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 set-up, 11 key taken, 12 job stopped";
}

}  // namespace
