// Option table and command-line parsing of the program.
#include "parameter.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>

#include <vq/file.h>
#include <vq/interfc.h>
#include "usage.h"

// Keeps the program's options in one table, fills it from the command line and hands the values
// out by record index. ParseParameters sets the defaults, applies every argument that begins with
// "-", then deals the others out to the caller's file-name slots, so options may stand before,
// between or after the names. Record indices count from 1, which leaves 0 free to mean "not
// found", and the row order here must match the PARAM_ constants. Errors on the command line are
// printed to stdout and end the process instead of being returned.
ParameterRecord Parameter[PARAMETER_COUNT + 2] = {
    {" ", ' ', 0, 0, 0, 0, 0, 0, 0, {}, 0},
    {"Overwrite", 'O', 0, PARAMETER_BOOL, 0, 0, 1, 0, 0, {"NO", "YES"}, 0},
    {"Quiet level", 'Q', 1, PARAMETER_INT, 0, 0, 99, 2, 0, {}, 0},
    {"Output quantized image", 'X', 0, PARAMETER_BOOL, 0, 0, 1, 0, 0, {}, 0},
    {" ", ' ', 0, 0, 0, 0, 0, 0, 0, {}, 0},
};

ParameterTable ProgramParameters() {
  // Skipping the leading filler makes record index i of this span the same record as Parameter[i].
  return ParameterTable(Parameter).subspan(1, PARAMETER_COUNT);
}

int FindRecord(ParameterTable table, char key, int number) {
  // The first match wins, so a letter and number pair should occur once in a table.
  for (size_t i = 0; i < table.size(); i++)
    if (table[i].Key == key && table[i].Number == number)
      return static_cast<int>(i) + 1;
  return 0;
}

namespace {

// Items are stored from index 1, hence the arrays of MAX_ITEMS + 1.
constexpr int MAX_ITEMS = 19;  // numbers taken from one option argument

ParameterRecord& Record(ParameterTable table, int i) {
  assert(i >= 1 && static_cast<size_t>(i) <= table.size());
  return table[i - 1];
}

// Only a to z fold, whatever the locale.
char FoldToUpper(char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

[[noreturn]] void RangeError(const ParameterRecord& r, char letter,
                             int position, int value) {
  // For -Q500 this prints Q(1) = 500 and the range [0,99].
  std::printf("ERROR: Parameter %c(%i) = %i is out of range [%i,%i].\n",
              letter, position, value, r.Min, r.Max);
  vq::ExitProcessing(-1);
}

// A bool is set by its mere mention; an int or enum takes value in range.
void Apply(ParameterRecord& r, char letter, int position, int value) {
  // The value is not looked at: -X0 switches X on just as -X does.
  if (r.Type == PARAMETER_BOOL) {
    r.Value = 1;
    return;
  }
  // An empty item arrives as -1, so "-Q," is refused because the minimum of Q is 0.
  if (value < r.Min || value > r.Max) RangeError(r, letter, position, value);
  r.Value = value;
}

[[noreturn]] void UsageError(const char* message) {
  // The message may be empty: a call without any names shows just the usage text.
  std::fputs(message, stdout);
  PrintInfo();
  vq::ExitProcessing(-1);
}

}  // namespace

std::array<FileNameSlot, 2> ProgramFileSlots(std::string& input, std::string& base) {
  return {{{&input, "PPM", 0, FILE_TYPE_INPUT}, {&base, "", 1, FILE_TYPE_OUTPUT}}};
}

void SetDefaultValuesForParameters(ParameterTable table) {
  for (ParameterRecord& r : table) r.Value = r.Default;
}

// Reads the list behind the letter into items[1..count], then applies the record with number 0 and
// those whose number has an item. For "3,,5" the items are 3, -1 and 5.
void ParseOption(const char* option, ParameterTable table) {
  assert(option[0] == '-');
  int items[MAX_ITEMS + 1];
  for (int& item : items) item = -1;
  int count = 0;
  // For a lone "-" the letter is the terminating NUL, which no record has.
  const char letter = FoldToUpper(option[1]);
  if (letter != '\0') {
    const char* p = option + 2;
    while (count < MAX_ITEMS && *p != '\0') {
      if (*p == ',') {
        items[++count] = -1;
        p++;
      } else if (*p >= '0' && *p <= '9') {
        // Saturate, so an absurdly long number is refused as out of range.
        long long v = 0;
        // Once v exceeds INT_MAX it stops growing, but the remaining digits are still consumed, so
        // v cannot overflow and p ends behind the number.
        for (; *p >= '0' && *p <= '9'; p++)
          if (v <= INT_MAX) v = v * 10 + (*p - '0');
        items[++count] = v > INT_MAX ? INT_MAX : static_cast<int>(v);
        // The comma ending a number is no empty item.
        const char* comma = std::strchr(p, ',');
        // Whatever stands between a number and the next comma is skipped; without a further comma
        // the list is complete.
        if (comma == nullptr) break;
        p = comma + 1;
      } else {
        // Other characters ahead of a number are passed over, so -Q=3 reads as -Q3.
        p++;
      }
    }
  }

  bool found = false;
  if (const int i = FindRecord(table, letter, 0)) {
    Apply(Record(table, i), letter, 0, 1);
    found = true;
  }
  // Surplus numbers are ignored as long as something matched: -Q2,7 sets the level to 2 and drops
  // the 7. A bare -Q has no item and no record with number 0, so it ends as an unknown option.
  for (int k = 1; k <= count; k++) {
    if (const int i = FindRecord(table, letter, k)) {
      Apply(Record(table, i), letter, k, items[k]);
      found = true;
    }
  }
  if (!found) {
    std::printf("ERROR: Unknown option %c%c found.\n", '-', letter);
    vq::ExitProcessing(-1);
  }
}

int ParseOptions(int argc, const char* const* argv, ParameterTable table) {
  int names = 0;
  for (int a = 1; a < argc; a++) {
    // The first character alone decides, so a file name beginning with "-" is taken for an option.
    // ParseNames applies the same test, which keeps its walk in step with this count.
    if (argv[a][0] == '-')
      ParseOption(argv[a], table);
    else
      names++;
  }
  return names;
}

void ParseNames(int argc, const char* const* argv, int nameCount,
                std::span<FileNameSlot> slots) {
  const int slotCount = static_cast<int>(slots.size());
  if (nameCount > slotCount) UsageError("ERROR: Too many parameters\n\n");
  int required = 0;
  for (const FileNameSlot& s : slots)
    if (s.Optional == 0) required++;
  if (nameCount < required)
    UsageError(nameCount > 0 ? "ERROR: Too few parameters\n\n" : "");
  // Names beyond the required ones decide which optional slots get filled. With the program's two
  // slots, one name leaves spare 0 and the base is cleared; two names give spare 1 and fill both.
  const int spare = nameCount - required;

  int j = 0;
  for (int a = 1; a < argc; a++) {
    if (argv[a][0] == '-') continue;
    while (j < slotCount && slots[j].Optional > spare) {
      slots[j].FileName->clear();
      j++;
    }
    // Only a slot table whose optional ranks leave gaps gets here.
    if (j == slotCount) UsageError("ERROR: Too many parameters\n\n");
    *slots[j].FileName = argv[a];
    if (!slots[j].DefaultExtension.empty())
      vq::CheckFileName(*slots[j].FileName, slots[j].DefaultExtension);
    j++;
  }
  // Slots left after the last name are emptied, so the caller can tell by "" that no name was
  // given.
  for (; j < slotCount; j++) slots[j].FileName->clear();

  InitializePrintingConditions();

  for (int m = 0; m < slotCount; m++) {
    for (int n = 0; n < m; n++) {
      const int a = slots[m].FileType, b = slots[n].FileType;
      // Two inputs may be the same file, but two outputs are compared just like an input and an
      // output. Default extensions are already added, so the final names are compared.
      if ((a == FILE_TYPE_INPUT && b == FILE_TYPE_INPUT) ||
          a == FILE_TYPE_UNCHECKED || b == FILE_TYPE_UNCHECKED)
        continue;
      if (vq::EqualFileNames(*slots[m].FileName, *slots[n].FileName)) {
        std::printf("ERROR: Input and output filenames should be "
                    "different.\n");
        vq::ExitProcessing(-1);
      }
    }
  }
}

int ParseParameters(int argc, const char* const* argv,
                    std::span<FileNameSlot> slots) {
  // Must come first: run after the options, it would overwrite what they set.
  SetDefaultValuesForParameters();
  const int names = ParseOptions(argc, argv);
  ParseNames(argc, argv, names, slots);
  return names;
}

void InitializePrintingConditions() {
  // Works on the program's own table, whatever table the other functions are given.
  Parameter[PARAM_OVERWRITE].ShallWePrint = 0;
  Parameter[PARAM_QUIET].ShallWePrint = 0;
  Parameter[PARAM_QUANTIZED].ShallWePrint = 1;
}

void PrintSelectedOptions(ParameterTable table) {
  for (int i = 1; i <= static_cast<int>(table.size()); i++) {
    const ParameterRecord& r = Record(table, i);
    if (!r.ShallWePrint) continue;
    std::printf("%-25s = %s\n", r.Document,
                NameOfValue_(i, r.Value, table).c_str());
  }
}

const char* Document_(int i, ParameterTable t) { return Record(t, i).Document; }
int Key_(int i, ParameterTable t) {
  // The cast gives the same result on platforms where plain char is unsigned.
  return static_cast<signed char>(Record(t, i).Key);
}
int Number_(int i, ParameterTable t) { return Record(t, i).Number; }
int Type_(int i, ParameterTable t) { return Record(t, i).Type; }
int Value_(int i, ParameterTable t) { return Record(t, i).Value; }
int Min_(int i, ParameterTable t) { return Record(t, i).Min; }
int Max_(int i, ParameterTable t) { return Record(t, i).Max; }
int Default_(int i, ParameterTable t) { return Record(t, i).Default; }
int SaveToFile_(int i, ParameterTable t) { return Record(t, i).SaveToFile; }
int ShallWePrint_(int i, ParameterTable t) { return Record(t, i).ShallWePrint; }

std::string NameOfValue_(int i, int value, ParameterTable t) {
  const ParameterRecord& r = Record(t, i);
  switch (r.Type) {
    case PARAMETER_BOOL:
      // The texts are fixed here and the record's NameOfValue is not read, so a bool row may leave
      // it empty.
      return value != 0 ? "YES" : "NO";
    case PARAMETER_ENUM:
      // A table whose range outgrows its ten texts must not read past them.
      if (value >= 0 && value < 10 && r.NameOfValue[value] != nullptr)
        return r.NameOfValue[value];
      return std::to_string(value);
    default:
      // -1 is also what ParseOption stores for an empty item.
      return value == -1 ? "NOT DEFINED" : std::to_string(value);
  }
}

// Stores the value as it is, without the range check that Apply makes.
void SetValue_(int i, int value, ParameterTable t) { Record(t, i).Value = value; }
