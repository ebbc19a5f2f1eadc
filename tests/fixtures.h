// Fixtures shared by several test files.
#pragma once

#include <cstdio>
#include <string>

namespace fixtures {

// The program's complete usage text.
inline const std::string kUsage =
    "VORMAK     Version 0.01                (last modified 12.4.01)\n"
    "Bit plane separation.\n"
    "Usage: VORMAK inputfile outputfile [-options]\n"
    "\n"
    "  Options:\n"
    "  -O               = Overwrite (default=NO)\n"
    "  -Qn              = Quiet level (0..99, default=2)\n"
    "  -X               = Output quantized image (default=NO)\n"
    "\n"
    "VORMAK     Version 0.01\n";

// A temporary stream holding `text`, positioned at its start.
struct Stream {
  FILE* f = tmpfile();
  explicit Stream(const std::string& text = "") {
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
  }
  ~Stream() { fclose(f); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Everything written so far; the position is kept.
  std::string Contents() {
    fflush(f);
    long at = ftell(f);
    rewind(f);
    std::string s;
    for (int c; (c = getc(f)) != EOF;) s += static_cast<char>(c);
    fseek(f, at, SEEK_SET);
    return s;
  }
};

}  // namespace fixtures
