// Prints the colour histogram of anymap images, read one line at a time:
// per image a line "NAME: N colours", then one line "red green blue count"
// per colour in ascending (red, green, blue) order. An image the library
// refuses is reported and skipped, and the others are still counted.
//
// Usage: histogram IMAGE...
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <vq/file.h>
#include <vq/image.h>
#include <vq/interfc.h>

namespace {

void PrintHistogram(const std::string& name) {
  FILE* file = vq::OpenFile(name, vq::FILE_READ, 0);
  vq::FileHandle closer(file);  // closed however this function is left
  vq::Image image;
  // A window of one line: only the current line is in memory.
  vq::InitializeImage(file, name, image, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
  std::map<uint32_t, long long> counts;
  for (int y = 1; y <= image.height; y++) {
    vq::ScrollBuffer(image);
    // A grey image has one plane; planes it lacks read as that plane.
    const unsigned char* red = vq::CurrentLine(image, 0);
    const unsigned char* green = vq::CurrentLine(image, 1);
    const unsigned char* blue = vq::CurrentLine(image, 2);
    for (int x = 0; x < image.width; x++)
      counts[uint32_t{red[x]} << 16 | uint32_t{green[x]} << 8 | blue[x]]++;
  }
  if (image.truncated) {
    fprintf(stderr, "histogram: %s ends before its last line\n", name.c_str());
    throw vq::Error(-1, "truncated image");
  }
  printf("%s: %zu colours\n", name.c_str(), counts.size());
  for (const auto& [colour, count] : counts)
    printf("%3u %3u %3u %lld\n", colour >> 16, colour >> 8 & 0xFF, colour & 0xFF, count);
  vq::FreeImage(image);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "Usage: %s IMAGE...\n", argv[0]);
    return 2;
  }
  // Library failures become exceptions instead of ending the process.
  vq::SetErrorHandler(vq::ThrowError);
  int status = 0;
  for (int i = 1; i < argc; i++) {
    try {
      PrintHistogram(argv[i]);
    } catch (const vq::Error& e) {
      fprintf(stderr, "histogram: %s skipped (status %d)\n", argv[i], e.status());
      status = 1;
    }
  }
  return status;
}
