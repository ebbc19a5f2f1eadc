// Times commands in alternation, without a shell: each run forks and execs the program with
// its standard input and output on the files named, and records the wall time, user and
// system time and peak RSS of that child (wait4). Commands run in turn, RUNS rounds, so that
// a change of load hits all of them alike.
//
//   alternate [-r RUNS] [-o RAW.tsv] 'LABEL: PROGRAM ARG... [<IN] [>OUT]' ...
//
// Words are split at spaces (no quoting); a word "<FILE" or ">FILE" redirects. Standard input
// and output default to /dev/null. A command that fails ends the run with status 1. Prints
// a header line ("#") and one line per command: label, runs, median, min and max wall
// seconds, median user and system seconds, median peak RSS in MiB; RAW.tsv gets every run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Command {
  std::string label;
  std::vector<std::string> argv;
  std::string in = "/dev/null", out = "/dev/null";
};

struct Run {
  double wall, user, sys, rss_mib;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "alternate: %s\n", what.c_str());
  std::exit(1);
}

Command Parse(const std::string& line) {
  Command c;
  const size_t colon = line.find(':');
  if (colon == std::string::npos) Fail("no label in '" + line + "'");
  c.label = line.substr(0, colon);
  size_t i = colon + 1;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') j++;
    if (j > i) {
      const std::string word = line.substr(i, j - i);
      if (word[0] == '<')
        c.in = word.substr(1);
      else if (word[0] == '>')
        c.out = word.substr(1);
      else
        c.argv.push_back(word);
    }
    i = j;
  }
  if (c.argv.empty()) Fail("no program in '" + line + "'");
  return c;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

Run Time(const Command& c) {
  std::vector<char*> argv;
  for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const double start = Now();
  const pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    const int in = open(c.in.c_str(), O_RDONLY);
    const int out = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(126);
    close(in);
    close(out);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid) Fail("wait4 failed");
  const double wall = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("'" + c.label + "' failed (status " + std::to_string(status) + ")");
  return {wall, Seconds(use.ru_utime), Seconds(use.ru_stime),
          static_cast<double>(use.ru_maxrss) / 1024.0};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  const char* raw_name = nullptr;
  std::vector<Command> commands;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-r") && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-o") && i + 1 < argc)
      raw_name = argv[++i];
    else
      commands.push_back(Parse(argv[i]));
  }
  if (runs < 1 || commands.empty()) Fail("usage: alternate [-r RUNS] [-o RAW.tsv] 'LABEL: CMD...'");
  std::vector<std::vector<Run>> results(commands.size());
  for (int r = 0; r < runs; r++)
    for (size_t k = 0; k < commands.size(); k++) results[k].push_back(Time(commands[k]));
  FILE* raw = raw_name ? std::fopen(raw_name, "a") : nullptr;
  if (raw_name && !raw) Fail(std::string("cannot open ") + raw_name);
  std::printf("%-14s %4s %8s %8s %8s %8s %8s %8s\n", "# label", "runs", "median", "min", "max",
              "user", "sys", "rss_MiB");
  for (size_t k = 0; k < commands.size(); k++) {
    std::vector<double> wall, user, sys, rss;
    for (const Run& x : results[k]) {
      wall.push_back(x.wall);
      user.push_back(x.user);
      sys.push_back(x.sys);
      rss.push_back(x.rss_mib);
      if (raw)
        std::fprintf(raw, "%s\t%.4f\t%.4f\t%.4f\t%.1f\n", commands[k].label.c_str(), x.wall,
                     x.user, x.sys, x.rss_mib);
    }
    std::printf("%-14s %4d %8.4f %8.4f %8.4f %8.4f %8.4f %8.1f\n",
                commands[k].label.c_str(), runs, Median(wall),
                *std::min_element(wall.begin(), wall.end()),
                *std::max_element(wall.begin(), wall.end()), Median(user), Median(sys), Median(rss));
  }
  if (raw) std::fclose(raw);
  return 0;
}
