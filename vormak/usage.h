// Usage text and option help, generated from an option table.
#pragma once

#include "parameter.h"

// How the program names itself in its header, usage text and outputs.
inline constexpr const char* PROGRAM_NAME = "VORMAK";
inline constexpr const char* PROGRAM_VERSION = "Version 0.01";
inline constexpr const char* PROGRAM_DATE = "12.4.01";

// All of these print on stdout.

// The whole usage text: header, usage line, option blocks, closing line.
void PrintInfo(ParameterTable table = ProgramParameters());
// One block for each letter A to Z that has records.
void PrintOptions(ParameterTable table = ProgramParameters());
// The syntax head of letter for n numbered records and, if the letter has a
// bare record, that record's description; nothing for a letter without
// records.
void PrintSyntax(char letter, int n, ParameterTable table = ProgramParameters());
// " (default=<Default>)\n" for record i.
void PrintDefault(int i, ParameterTable table = ProgramParameters());
// " (<Min>..<Max>, default=<Default>)\n" for record i.
void PrintIntDefault(int i, ParameterTable table = ProgramParameters());
// "\n", then one line per value Min..Max of record i, marking the default.
void PrintEnumList(int i, ParameterTable table = ProgramParameters());
