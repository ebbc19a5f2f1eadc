// Option table of the program, command-line parsing into it and into the
// caller's file-name slots, the option summary and saved option values.
#pragma once

#include <array>
#include <cstdio>
#include <span>
#include <string>

constexpr int PARAMETER_BOOL = 0;
constexpr int PARAMETER_INT = 1;
constexpr int PARAMETER_ENUM = 2;

// Options of this program; the table holds two filler records besides them.
constexpr int PARAMETER_COUNT = 3;

// Record indices of this program's options.
constexpr int PARAM_OVERWRITE = 1;  // O: replace output files that exist
constexpr int PARAM_QUIET = 2;      // Q: quiet level 0..99
constexpr int PARAM_QUANTIZED = 3;  // X: also write the quantized image

constexpr int FILE_TYPE_OUTPUT = 0;
constexpr int FILE_TYPE_INPUT = 1;
constexpr int FILE_TYPE_UNCHECKED = 3;

struct ParameterRecord {
  const char* Document;  // descriptive text for the usage text and summary
  char Key;              // option letter, upper case
  int Number;            // 0: bare letter; k: k-th number of the list behind it
  int Type;              // PARAMETER_BOOL, PARAMETER_INT or PARAMETER_ENUM
  int Value;             // current value
  int Min;               // smallest allowed value (bool: 0)
  int Max;               // largest allowed value (bool: 1)
  int Default;           // value after SetDefaultValuesForParameters
  int SaveToFile;        // flag: a value worth keeping between runs (none is kept)
  const char* NameOfValue[10];  // enum: text of the values 0..9
  int ShallWePrint;      // flag: listed by PrintSelectedOptions
};

// Records 0 .. PARAMETER_COUNT + 1; 0 and the last are fillers never consulted.
extern ParameterRecord Parameter[PARAMETER_COUNT + 2];

// The option records 1..N of a table as a span: record index i is element
// i - 1. Every function below that takes one works on any such table.
using ParameterTable = std::span<ParameterRecord>;

// Records 1 .. PARAMETER_COUNT of the program's Parameter table.
ParameterTable ProgramParameters();

// Record index (from 1) of the option with this letter and number, or 0.
int FindRecord(ParameterTable table, char key, int number);

struct FileNameSlot {
  std::string* FileName;         // caller's name; receives the name or ""
  std::string DefaultExtension;  // added by CheckFileName; "" adds none
  int Optional;   // 0: required; k > 0: filled when k or more spare names
  int FileType;   // FILE_TYPE_OUTPUT, FILE_TYPE_INPUT or FILE_TYPE_UNCHECKED
};

// The program's file-name slots: the required input (default extension
// "PPM") and the optional output base, filled into input and base.
std::array<FileNameSlot, 2> ProgramFileSlots(std::string& input, std::string& base);

// Sets every Value to its Default.
void SetDefaultValuesForParameters(ParameterTable table = ProgramParameters());

// Applies one option argument (a text that begins with "-") to the table.
// Prints the message on stdout and ends the process with status -1 on an
// unknown letter or a value out of range.
void ParseOption(const char* option, ParameterTable table = ProgramParameters());

// ParseOption for every argument from argv[1] on that begins with "-", in
// order; returns the number of the other arguments (the names).
int ParseOptions(int argc, const char* const* argv,
                 ParameterTable table = ProgramParameters());

// Distributes the nameCount name arguments over the slots, in order, adding
// default extensions; sets the print flags. Prints the usage text and ends
// the process (-1) on too many or too few names, and ends it on equal input
// and output names.
void ParseNames(int argc, const char* const* argv, int nameCount,
                std::span<FileNameSlot> slots);

// Defaults, then every option, then the names; returns the name count.
// Ends the process on any command-line error (options are checked first).
int ParseParameters(int argc, const char* const* argv,
                    std::span<FileNameSlot> slots);

// Sets which of this program's options the summary lists (X only).
void InitializePrintingConditions();

// Prints "Document = value" for every record whose ShallWePrint is set.
void PrintSelectedOptions(ParameterTable table = ProgramParameters());

// Field accessors for record index i (1 .. table size; asserted).
const char* Document_(int i, ParameterTable table = ProgramParameters());
int Key_(int i, ParameterTable table = ProgramParameters());  // signed char
int Number_(int i, ParameterTable table = ProgramParameters());
int Type_(int i, ParameterTable table = ProgramParameters());
int Value_(int i, ParameterTable table = ProgramParameters());
int Min_(int i, ParameterTable table = ProgramParameters());
int Max_(int i, ParameterTable table = ProgramParameters());
int Default_(int i, ParameterTable table = ProgramParameters());
int SaveToFile_(int i, ParameterTable table = ProgramParameters());
int ShallWePrint_(int i, ParameterTable table = ProgramParameters());
// The value text of value for record i: "YES"/"NO" for a bool, the number or
// "NOT DEFINED" (-1) for an int, the NameOfValue text for an enum (the
// number itself where the enum has no text for it).
std::string NameOfValue_(int i, int value,
                         ParameterTable table = ProgramParameters());
void SetValue_(int i, int value, ParameterTable table = ProgramParameters());
