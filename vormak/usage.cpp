// Usage text of the program, built from an option table.
#include "usage.h"

#include <cstdio>

namespace {

// Prints the usage text to stdout by walking an option table letter by letter. PrintInfo frames
// the output of PrintOptions, which counts a letter's numbered records, lets PrintSyntax write the
// head and any bare record's description, and then lists the numbered records itself.
// PrintDescription adds a default, a range or a value list according to the record's type. An
// index of 0 from FindRecord means no such record, so it is tested before use.
constexpr int LISTED_NUMBERS = 10;  // numbered records beyond this go unlisted

bool HasLetter(ParameterTable table, char key) {
  for (const ParameterRecord& r : table)
    if (r.Key == key) return true;
  return false;
}

// Leaves out the bare record, whose Number is 0: a letter with only that record counts 0 and gets
// the head without an n.
int CountNumbered(ParameterTable table, char key) {
  int n = 0;
  for (const ParameterRecord& r : table)
    if (r.Key == key && r.Number > 0) n++;
  return n;
}

void PrintDescription(int i, ParameterTable table) {
  std::printf("%s", Document_(i, table));
  switch (Type_(i, table)) {
    case PARAMETER_BOOL: PrintDefault(i, table); break;
    case PARAMETER_INT: PrintIntDefault(i, table); break;
    case PARAMETER_ENUM: PrintEnumList(i, table); break;
    default: break;
  }
}

}  // namespace

void PrintInfo(ParameterTable table) {
  std::printf("%s     %s                (last modified %s)\n", PROGRAM_NAME,
              PROGRAM_VERSION, PROGRAM_DATE);
  std::printf("Bit plane separation.\n");
  std::printf("Usage: %s inputfile outputfile [%coptions]\n", PROGRAM_NAME, '-');
  std::printf("\n  Options:\n");
  PrintOptions(table);
  std::printf("\n%s     %s\n", PROGRAM_NAME, PROGRAM_VERSION);
}

void PrintOptions(ParameterTable table) {
  for (char letter = 'A'; letter <= 'Z'; letter++) {
    const int n = CountNumbered(table, letter);
    PrintSyntax(letter, n, table);
    // Decides where a single numbered record goes. Without a bare record the head has left its
    // line open and the description continues there; with one, that line is already used, so the
    // record gets an "n:" label.
    const bool bare = FindRecord(table, letter, 0) != 0;
    for (int k = 1; k <= LISTED_NUMBERS; k++) {
      const int i = FindRecord(table, letter, k);
      // Gaps in the numbering are skipped, and the label printed below is the record's own number,
      // not its position.
      if (i == 0) continue;
      if (n == 1 && bare) std::printf("                      n: ");
      if (n > 1) std::printf("                      n%1i: ", k);
      PrintDescription(i, table);
    }
  }
}

void PrintSyntax(char letter, int n, ParameterTable table) {
  if (!HasLetter(table, letter)) return;
  switch (n) {
    case 0: std::printf("  %c%c               = ", '-', letter); break;
    case 1: std::printf("  %c%cn              = ", '-', letter); break;
    case 2: std::printf("  %c%cn1,n2          = ", '-', letter); break;
    case 3: std::printf("  %c%cn1,n2,n3       = ", '-', letter); break;
    default: std::printf("  %c%c[n1,n2,..n%i]   = ", '-', letter, n); break;
  }
  // With n == 1 and no bare record neither branch runs, and the line stays open for PrintOptions
  // to complete.
  if (const int bare = FindRecord(table, letter, 0))
    PrintDescription(bare, table);
  else if (n > 1)
    std::printf("\n");  // the numbered lines start on lines of their own
}

void PrintDefault(int i, ParameterTable table) {
  std::printf(" (default=%s)\n",
              NameOfValue_(i, Default_(i, table), table).c_str());
}

void PrintIntDefault(int i, ParameterTable table) {
  std::printf(" (%s..%s, default=%s)\n",
              NameOfValue_(i, Min_(i, table), table).c_str(),
              NameOfValue_(i, Max_(i, table), table).c_str(),
              NameOfValue_(i, Default_(i, table), table).c_str());
}

void PrintEnumList(int i, ParameterTable table) {
  std::printf("\n");
  // Counted in long long so that a Max of INT_MAX still ends the loop.
  for (long long w = Min_(i, table); w <= Max_(i, table); w++) {
    const int v = static_cast<int>(w);
    std::printf("                            %1i = %s%s\n", v,
                NameOfValue_(i, v, table).c_str(),
                v == Default_(i, table) ? " (default)" : "");
  }
}
