// Usage text and option blocks, over the program's table and tables of the
// test's own.
#include "usage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

// Runs the usage printers with stdout captured and compares what they wrote, byte for byte, with
// expected text. One test checks the whole usage text and another the syntax head by itself. The
// rest is a table of cases, each pairing option records with the block they must print. Two small
// builders make the integer records, so that a case shows only the values that matter to it.
template <typename F>
std::string Printed(F print) {
  // GoogleTest allows one stdout capture at a time, so print must not call Printed itself, and it
  // must return for the capture to be ended below.
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

TEST(UsageTest, ProgramUsageTextLineForLine) {
  EXPECT_EQ(Printed([] { PrintInfo(); }), fixtures::kUsage);
}

TEST(UsageTest, SyntaxHeadAlone) {
  EXPECT_EQ(Printed([] { PrintSyntax('Q', 1); }), "  -Qn              = ");
  // A count of 0 gives an empty string, without even the letter or the equals sign.
  EXPECT_EQ(Printed([] { PrintSyntax('A', 0); }), "");
}

ParameterRecord Int(const char* doc, char key, int number, int min, int max,
                    int def) {
  // The fields are filled by position, so a change in their order in ParameterRecord has to be
  // followed here and in the tables below.
  return {doc, key, number, PARAMETER_INT, 0, min, max, def, 0, {}, 0};
}

std::vector<ParameterRecord> Numbered(char key, int count) {
  std::vector<ParameterRecord> records;
  // Numbers start at 1 because 0 marks the record of the bare letter. The remainder keeps each
  // default within 0..9: record 10 gets default 0.
  for (int k = 1; k <= count; k++) records.push_back(Int("V", key, k, 0, 9, k % 10));
  return records;
}

struct BlockCase {
  // Also becomes the end of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::vector<ParameterRecord> records;
  std::string text;
};

// Names the case in test output instead of a byte dump.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class UsageBlockTest : public testing::TestWithParam<BlockCase> {};

TEST_P(UsageBlockTest, PrintsExactBlocks) {
  // The parameter is const, so the call gets a copy of its own and the case stays as written.
  std::vector<ParameterRecord> records = GetParam().records;
  EXPECT_EQ(Printed([&] { PrintOptions(records); }), GetParam().text);
}

// A lone numbered record shares the head's line, but beside a bare record it moves to its own line
// as "n:". Up to three numbers are listed in the head; five give the bracketed form. The records
// of TwoNumbered are given as 2, 1 and must print as 1, 2. With twelve, the head names n12 though
// the list stops at n10, and its equals sign sits one column further right. The lowercase record
// in the last case must print nothing.
INSTANTIATE_TEST_SUITE_P(
    Tables, UsageBlockTest,
    testing::Values(
        BlockCase{"BareAndOneNumbered",
                  {{"Size", 'S', 0, PARAMETER_BOOL, 0, 0, 1, 1, 0, {}, 0},
                   Int("Width", 'S', 1, 1, 64, 8)},
                  "  -Sn              = Size (default=YES)\n"
                  "                      n: Width (1..64, default=8)\n"},
        BlockCase{"TwoNumbered",
                  {Int("High", 'X', 2, 0, 9, 9), Int("Low", 'X', 1, 0, 9, 0)},
                  "  -Xn1,n2          = \n"
                  "                      n1: Low (0..9, default=0)\n"
                  "                      n2: High (0..9, default=9)\n"},
        BlockCase{"ThreeNumbered", Numbered('T', 3),
                  "  -Tn1,n2,n3       = \n"
                  "                      n1: V (0..9, default=1)\n"
                  "                      n2: V (0..9, default=2)\n"
                  "                      n3: V (0..9, default=3)\n"},
        BlockCase{"FiveNumbered", Numbered('X', 5),
                  "  -X[n1,n2,..n5]   = \n"
                  "                      n1: V (0..9, default=1)\n"
                  "                      n2: V (0..9, default=2)\n"
                  "                      n3: V (0..9, default=3)\n"
                  "                      n4: V (0..9, default=4)\n"
                  "                      n5: V (0..9, default=5)\n"},
        BlockCase{"EnumList",
                  {{"Mode", 'M', 0, PARAMETER_ENUM, 0, 0, 2, 1, 0,
                    {"FAST", "NORMAL", "BEST"}, 0}},
                  "  -M               = Mode\n"
                  "                            0 = FAST\n"
                  "                            1 = NORMAL (default)\n"
                  "                            2 = BEST\n"},
        BlockCase{"IntMinNotDefined", {Int("Limit", 'L', 1, -1, 50, -1)},
                  "  -Ln              = Limit (NOT DEFINED..50, default=NOT DEFINED)\n"},
        BlockCase{"NumbersBeyondTenUnlisted", Numbered('N', 12),
                  "  -N[n1,n2,..n12]   = \n"
                  "                      n1: V (0..9, default=1)\n"
                  "                      n2: V (0..9, default=2)\n"
                  "                      n3: V (0..9, default=3)\n"
                  "                      n4: V (0..9, default=4)\n"
                  "                      n5: V (0..9, default=5)\n"
                  "                      n6: V (0..9, default=6)\n"
                  "                      n7: V (0..9, default=7)\n"
                  "                      n8: V (0..9, default=8)\n"
                  "                      n9: V (0..9, default=9)\n"
                  "                      n10: V (0..9, default=0)\n"},
        BlockCase{"LettersInAlphabeticalOrder",
                  {{"Zeta", 'Z', 0, PARAMETER_BOOL, 0, 0, 1, 0, 0, {}, 0},
                   {"Alpha", 'A', 0, PARAMETER_BOOL, 0, 0, 1, 0, 0, {}, 0},
                   {"lower", 'a', 0, PARAMETER_BOOL, 0, 0, 1, 0, 0, {}, 0}},
                  "  -A               = Alpha (default=NO)\n"
                  "  -Z               = Zeta (default=NO)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
