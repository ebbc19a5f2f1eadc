// Option table, command-line parsing, file-name slots and saved options.
#include "parameter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using fixtures::kUsage;
using fixtures::ReadFile;

// Sends everything printed from here on to path (for a death test child).
void RedirectStdout(const std::string& path) {
  // Text still waiting in stdio's buffer must go to the old stdout first; flushed after dup2 it
  // would land in path and spoil the exact comparison.
  std::fflush(stdout);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

// The program's command line: "vormak" then args, over its two slots.
struct CommandLine {
  // The start value "unset" shows whether a slot was written: a case that expects "" for output
  // proves that parsing clears an optional slot left without a name.
  std::string input = "unset", output = "unset";
  int Parse(const std::vector<const char*>& args) {
    std::vector<const char*> argv{"vormak"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Rank 0 marks a slot that must get a name, rank 1 one that may stay empty, so a single name
    // is accepted and goes to input.
    FileNameSlot slots[] = {{&input, "PPM", 0, FILE_TYPE_INPUT},
                            {&output, "", 1, FILE_TYPE_OUTPUT}};
    return ParseParameters(static_cast<int>(argv.size()), argv.data(), slots);
  }
};

struct AcceptCase {
  const char* name;
  std::vector<const char*> args;
  int names, overwrite, quiet, quantized;
  std::string input, output;
};

// Names the case in test output instead of a byte dump.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class ParameterParseTest : public testing::TestWithParam<AcceptCase> {};

// The option values live in the program's own table, which outlasts a case. When all cases run in
// one process, "-Q0" in OptionsAnywhere is followed by a case that expects quiet level 2, so
// parsing has to restore the defaults first.
TEST_P(ParameterParseTest, SetsValuesAndNamesSilently) {
  const AcceptCase& c = GetParam();
  CommandLine line;
  testing::internal::CaptureStdout();
  const int names = line.Parse(c.args);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(names, c.names);
  EXPECT_EQ(Value_(PARAM_OVERWRITE), c.overwrite);
  EXPECT_EQ(Value_(PARAM_QUIET), c.quiet);
  EXPECT_EQ(Value_(PARAM_QUANTIZED), c.quantized);
  EXPECT_EQ(line.input, c.input);
  EXPECT_EQ(line.output, c.output);
}

// AcceptCase stores a bare pointer into this string, so it needs static storage; a temporary's
// characters would be gone when the test runs.
const std::string kLongName(200, 'n');

// Q has a record for position 1 alone, so the 7 of "-Q5,7" is dropped; O has just its bare form,
// so "-O5" sets 1 and ignores the 5. "in.ppm" gets no second extension, since the comparison with
// "PPM" ignores case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterParseTest,
    testing::Values(
        AcceptCase{"Defaults", {"pic"}, 1, 0, 2, 0, "pic.PPM", ""},
        AcceptCase{"LowerCaseLetter", {"-q5", "pic"}, 1, 0, 5, 0, "pic.PPM", ""},
        AcceptCase{"SecondItemIgnored", {"-Q5,7", "pic"}, 1, 0, 5, 0, "pic.PPM", ""},
        AcceptCase{"NumberOnBoolIgnored", {"-O5", "pic"}, 1, 1, 2, 0, "pic.PPM", ""},
        AcceptCase{"OtherCharacterSkipped", {"-Qx5", "pic"}, 1, 0, 5, 0, "pic.PPM", ""},
        AcceptCase{"LaterOptionWins", {"-Q3", "-Q5", "pic"}, 1, 0, 5, 0, "pic.PPM", ""},
        AcceptCase{"OptionsAnywhere", {"in.ppm", "-x", "out", "-O", "-Q0"},
                   2, 1, 0, 1, "in.ppm", "out"},
        AcceptCase{"OutputGetsNoExtension", {"pic", "pic"}, 2, 0, 2, 0,
                   "pic.PPM", "pic"},
        AcceptCase{"LongNameKeptWhole", {kLongName.c_str(), "o"}, 2, 0, 2, 0,
                   kLongName + ".PPM", "o"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExitCase {
  const char* name;
  std::vector<const char*> args;
  std::string out;
};

// Names the case in test output instead of a byte dump.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

// Each case captures into a folder of its own, so runs side by side (plain
// and sanitized suites) never share a file.
class ParameterParseDeathTest : public fixtures::TempDirTest,
                                public testing::WithParamInterface<ExitCase> {};

// "^$" is matched against the child's stderr, which must stay empty. Death tests do not check
// stdout, hence the file: the child writes it, and the parent reads it after the child has ended.
TEST_P(ParameterParseDeathTest, PrintsErrorOnStdoutAndEnds) {
  const ExitCase& c = GetParam();
  const std::string path = Path(std::string(c.name) + ".out");
  EXPECT_EXIT(
      {
        RedirectStdout(path);
        CommandLine().Parse(c.args);
      },
      testing::ExitedWithCode(255), "^$");
  EXPECT_EQ(ReadFile(path), c.out);
}

// A number too large for an int is held at 2147483647 and an empty item counts as -1, so both fail
// the range check. The lone dash reports its terminating zero as the letter: 23 characters, the
// zero and 8 more make the length 32, which must be given because a plain literal would end at the
// zero. OptionErrorFirst shows that options are checked before names are counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterParseDeathTest,
    testing::Values(
        ExitCase{"NoBareForm", {"-Q", "pic"}, "ERROR: Unknown option -Q found.\n"},
        ExitCase{"OutOfRange", {"-Q100", "pic"},
                 "ERROR: Parameter Q(1) = 100 is out of range [0,99].\n"},
        ExitCase{"EmptyItem", {"-Q,", "pic"},
                 "ERROR: Parameter Q(1) = -1 is out of range [0,99].\n"},
        ExitCase{"HugeNumber", {"-Q99999999999999999999", "pic"},
                 "ERROR: Parameter Q(1) = 2147483647 is out of range [0,99].\n"},
        ExitCase{"LoneDash", {"-", "pic"},
                 std::string("ERROR: Unknown option -\0 found.\n", 32)},
        ExitCase{"UnknownLetter", {"-Z", "pic"}, "ERROR: Unknown option -Z found.\n"},
        ExitCase{"UnknownLowerCase", {"pic", "-z"}, "ERROR: Unknown option -Z found.\n"},
        ExitCase{"NoNames", {"-X"}, kUsage},
        ExitCase{"ThreeNames", {"a", "b", "c"},
                 "ERROR: Too many parameters\n\n" + kUsage},
        ExitCase{"EqualNamesAfterExtension", {"pic", "PIC.PPM"},
                 "ERROR: Input and output filenames should be different.\n"},
        ExitCase{"OptionErrorFirst", {"a", "b", "c", "-Q100"},
                 "ERROR: Parameter Q(1) = 100 is out of range [0,99].\n"}),
    [](const auto& info) { return std::string(info.param.name); });

using ParameterDeathTest = fixtures::TempDirTest;

TEST_F(ParameterDeathTest, TooFewNamesForRequiredSlots) {
  const std::string path = Path("TooFew.out");
  std::string a, b;
  FileNameSlot slots[] = {{&a, "", 0, FILE_TYPE_INPUT},
                          {&b, "", 0, FILE_TYPE_OUTPUT}};
  const char* argv[] = {"vormak", "one"};
  EXPECT_EXIT(
      {
        RedirectStdout(path);
        ParseNames(2, argv, 1, slots);
      },
      testing::ExitedWithCode(255), "^$");
  EXPECT_EQ(ReadFile(path), "ERROR: Too few parameters\n\n" + kUsage);
}

// Parsing over a table of the test's own: a bare record beside numbered ones,
// an enum, a bare int whose range excludes 1, a list longer than 19 items.
class OwnTable {
 public:
  // Records count from 1 in the order listed: 1 is the bare B, 2 and 3 its numbered forms, 4 is C,
  // and the loop adds L1 to L20 as 5 to 24.
  OwnTable() {
    records_ = {
        {"Bare", 'B', 0, PARAMETER_INT, 0, 0, 5, 0, 0, {}, 0},
        {"First", 'B', 1, PARAMETER_INT, 0, -3, 10, 0, 0, {}, 0},
        {"Second", 'B', 2, PARAMETER_ENUM, 0, 0, 2, 0, 0, {"A", "B", "C"}, 0},
        {"Start", 'C', 0, PARAMETER_INT, 0, 2, 9, 2, 0, {}, 0},
    };
    for (int k = 1; k <= 20; k++)
      records_.push_back({"Item", 'L', k, PARAMETER_INT, 0, 0, 99, 0, 0, {}, 0});
    SetDefaultValuesForParameters(Table());
  }
  // The table refers to records_ and holds no copy; that is how a value set through one Table() is
  // seen through the next.
  ParameterTable Table() { return ParameterTable(records_); }
  int Value(int i) { return Value_(i, Table()); }

 private:
  std::vector<ParameterRecord> records_;
};

TEST(ParameterTest, AppliesBareAndNumberedRecordsOfOwnTable) {
  OwnTable t;
  ParseOption("-B", t.Table());
  EXPECT_EQ(t.Value(1), 1);
  EXPECT_EQ(t.Value(2), 0);
  ParseOption("-b,2", t.Table());
  EXPECT_EQ(t.Value(2), -1);  // an empty item is -1, inside [-3,10]
  EXPECT_EQ(t.Value(3), 2);
  ParseOption("-B4,1", t.Table());  // the comma ending 4 is no empty item
  EXPECT_EQ(t.Value(2), 4);
  EXPECT_EQ(t.Value(3), 1);
}

TEST(ParameterTest, TakesAtMostNineteenItems) {
  OwnTable t;
  std::string option = "-L";
  // Builds "-L1,2,...,20,"; the twentieth item is dropped without an error, so L20 keeps its
  // default 0.
  for (int k = 1; k <= 20; k++) option += std::to_string(k) + ",";
  ParseOption(option.c_str(), t.Table());
  EXPECT_EQ(t.Value(5 + 19 - 1), 19);  // records 5.. are L1..L20
  EXPECT_EQ(t.Value(5 + 20 - 1), 0);
}

// The number in brackets is the position, 0 for the bare form. "-C" stands for 1, below the
// minimum 2. In "-B,3" the empty first item is -1 and passes [-3,10], so the error falls on item
// 2.
TEST_F(ParameterDeathTest, RangeErrorNamesPositionOfOwnTable) {
  const struct {
    const char* option;
    std::string out;
  } cases[] = {
      {"-C", "ERROR: Parameter C(0) = 1 is out of range [2,9].\n"},
      {"-B,3", "ERROR: Parameter B(2) = 3 is out of range [0,2].\n"},
  };
  for (const auto& c : cases) {
    const std::string path = Path(std::string("Own") + (c.option + 1) + ".out");
    EXPECT_EXIT(
        {
          OwnTable t;
          RedirectStdout(path);
          ParseOption(c.option, t.Table());
        },
        testing::ExitedWithCode(255), "^$");
    EXPECT_EQ(ReadFile(path), c.out) << c.option;
  }
}

// "-Q1" does not count as a name. The required slot takes "in", and the name left over goes to
// rank 1 although rank 2 stands earlier in the array.
TEST(ParameterTest, SkipsOptionalSlotsOfHigherRank) {
  std::string in, second, first;
  FileNameSlot slots[] = {{&in, "PPM", 0, FILE_TYPE_INPUT},
                          {&second, "", 2, FILE_TYPE_OUTPUT},
                          {&first, "pbm", 1, FILE_TYPE_OUTPUT}};
  const char* argv[] = {"vormak", "-Q1", "in", "out"};
  ParseNames(4, argv, 2, slots);
  EXPECT_EQ(in, "in.PPM");
  EXPECT_EQ(second, "");
  EXPECT_EQ(first, "out.pbm");
}

// "x" and "X" are equal when case is ignored, yet two inputs may match, and an unchecked slot may
// repeat either. Joining the strings also checks their order.
TEST(ParameterTest, ExemptsInputPairsAndUncheckedSlots) {
  std::string a, b, c;
  FileNameSlot slots[] = {{&a, "", 0, FILE_TYPE_INPUT},
                          {&b, "", 0, FILE_TYPE_INPUT},
                          {&c, "", 0, FILE_TYPE_UNCHECKED}};
  const char* argv[] = {"vormak", "x", "X", "x"};
  ParseNames(4, argv, 3, slots);
  EXPECT_EQ(a + b + c, "xXx");
}

TEST(ParameterTest, SummaryListsQuantizedOptionOnly) {
  const struct {
    const char* option;
    const char* out;
  } cases[] = {{"-O", "Output quantized image    = NO\n"},
               {"-X", "Output quantized image    = YES\n"}};
  for (const auto& c : cases) {
    CommandLine line;
    line.Parse({c.option, "pic"});
    testing::internal::CaptureStdout();
    PrintSelectedOptions();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.option;
  }
}

TEST(ParameterTest, ProgramTableHoldsItsOptions) {
  const struct {
    int i;
    const char* document;
    char key;
    int number, type, min, max, def;
  } cases[] = {
      {PARAM_OVERWRITE, "Overwrite", 'O', 0, PARAMETER_BOOL, 0, 1, 0},
      {PARAM_QUIET, "Quiet level", 'Q', 1, PARAMETER_INT, 0, 99, 2},
      {PARAM_QUANTIZED, "Output quantized image", 'X', 0, PARAMETER_BOOL, 0, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(Document_(c.i), c.document);
    EXPECT_EQ(Key_(c.i), c.key);
    EXPECT_EQ(Number_(c.i), c.number);
    EXPECT_EQ(Type_(c.i), c.type);
    EXPECT_EQ(Min_(c.i), c.min);
    EXPECT_EQ(Max_(c.i), c.max);
    EXPECT_EQ(Default_(c.i), c.def);
    EXPECT_EQ(SaveToFile_(c.i), 0);
  }
  EXPECT_EQ(ProgramParameters().size(), static_cast<size_t>(PARAMETER_COUNT));
  // PARAM_ values count from 1: the table starts at Parameter[1], so Parameter[i] is the record
  // that index i names.
  EXPECT_EQ(ProgramParameters().data(), &Parameter[1]);
}

TEST(ParameterTest, ValueTextFollowsType) {
  // A bool ignores the record's own "no" and "yes", and 5 reads YES like 1. An int prints digits,
  // except -1, which is NOT DEFINED even though [-1,9] admits it. An enum falls back to digits
  // past its last name.
  ParameterRecord records[] = {
      {"b", 'B', 0, PARAMETER_BOOL, 0, 0, 1, 0, 0, {"no", "yes"}, 0},
      {"i", 'I', 0, PARAMETER_INT, 0, -1, 9, 0, 0, {}, 0},
      {"e", 'E', 0, PARAMETER_ENUM, 0, 0, 12, 0, 0, {"ZERO", "ONE"}, 0},
      {"k", static_cast<char>(0xE9), 0, PARAMETER_BOOL, 0, 0, 1, 0, 0, {}, 0},
  };
  const struct {
    int i, value;
    const char* text;
  } cases[] = {{1, 0, "NO"},  {1, 5, "YES"}, {2, -1, "NOT DEFINED"},
               {2, 7, "7"},   {3, 1, "ONE"}, {3, 2, "2"},
               {3, 12, "12"}};
  for (const auto& c : cases)
    EXPECT_EQ(NameOfValue_(c.i, c.value, records), c.text) << c.i << " " << c.value;
  // 0xE9 is 233, or -23 as a signed char; where char is signed, the key must come back with its
  // sign.
  EXPECT_LT(Key_(4, records), 0);
  SetValue_(2, 8, records);
  EXPECT_EQ(Value_(2, records), 8);
}

}  // namespace
