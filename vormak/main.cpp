// Entry point of the bit plane separation program.
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include <vq/file.h>
#include <vq/image.h>
#include <vq/interfc.h>
#include "parameter.h"
#include <vq/pgm.h>
#include "separation.h"
#include "usage.h"

namespace {

int Run(int argc, char** argv) {
  std::string input;
  std::string base;
  auto slots = ProgramFileSlots(input, base);
  ParseParameters(argc, argv, slots);
  const int quiet = Value_(PARAM_QUIET);

  FILE* file = vq::OpenFile(input, vq::FILE_READ, 0);
  vq::CheckRasterSize(file, input);
  vq::Image image;
  vq::InitializeImage(file, input, image, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
  if (base.empty()) vq::PickFileName(input, base);
  // "./pic.ppm" cuts to nothing: planes named "-1.pbm" would land in the
  // current folder under names nobody asked for.
  if (base.empty()) {
    vq::ErrorMessage("ERROR: No output base name in %s; give one after the input name.\n",
                     input.c_str());
    vq::ExitProcessing(-1);
  }

  if (quiet > 0) {
    printf("\n%s %s %s\n", PROGRAM_NAME, PROGRAM_VERSION, PROGRAM_DATE);
    printf("Input file:       %s  (%ix%i)\n", input.c_str(), image.width, image.height);
    // The planes are BASE-1.pbm and on; the summary keeps its old
    // BASE1.PBM form, which logs of earlier runs and scripts match.
    printf("Output files:     %s1.PBM .. %sN.PBM \n", base.c_str(), base.c_str());
    printf("\n");
    PrintSelectedOptions();
    printf("\n");
  }

  time_t start = time(nullptr);
  ProcessImage(image, base);
  if (quiet > 1) printf("Back in main program.\n");
  long long elapsed = static_cast<long long>(time(nullptr) - start);
  int hours = static_cast<int>(elapsed / 3600);
  int minutes = static_cast<int>((elapsed % 3600) / 60);
  int seconds = static_cast<int>((elapsed % 3600) % 60);
  // At quiet level 1 the time ends the output without a line end, so that a
  // caller can append to the same line.
  if (quiet == 1) printf(" %i:%02i:%02i", hours, minutes, seconds);
  if (quiet > 1) printf("Time: %i:%02i:%02i\n", hours, minutes, seconds);

  vq::FreeImage(image);
  fclose(file);
  // No check runs between these two lines; they stay as the closing lines
  // of the run's output, which scripts reading it wait for.
  if (quiet > 1) {
    printf("Before memory check.\n");
    printf("After memory check.\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The modules report their own allocations; this catches the program's.
    vq::ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
}
