// Prints the colour histogram of anymap and PNG images, read one line at a
// time: per image a line "NAME: N colours", then one line "red green blue
// count" per colour in ascending (red, green, blue) order. An image the
// library refuses is reported and skipped, and the others are still counted.
//
// Usage: histogram IMAGE...
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <vq/file.h>
#include <vq/image.h>
#include <vq/interfc.h>
#include <vq/png.h>

namespace {

using Counts = std::map<uint32_t, long long>;

void Count(const unsigned char* red, const unsigned char* green, const unsigned char* blue,
           int width, Counts& counts) {
  for (int x = 0; x < width; x++)
    counts[uint32_t{red[x]} << 16 | uint32_t{green[x]} << 8 | blue[x]]++;
}

// A PNG file through the PNG reader, one row at a time; transparent pixels
// are composed over white.
void CountPng(FILE* file, const std::string& name, Counts& counts) {
  const unsigned char white[3] = {255, 255, 255};
  vq::PngReader reader;
  vq::OpenPngReader(file, name, white, reader);
  std::vector<unsigned char> red(static_cast<size_t>(reader.width));
  std::vector<unsigned char> green(red.size());
  std::vector<unsigned char> blue(red.size());
  for (int y = 0; y < reader.height; y++) {
    vq::ReadPngRow(reader, red.data(), green.data(), blue.data());
    Count(red.data(), green.data(), blue.data(), reader.width, counts);
  }
  vq::ClosePngReader(reader);
}

// Any other image through the image object, which reads the anymap formats.
// Samples are counted at 8 bits, as the PNG reader gives them: a PBM pixel
// (1 = black) as 0 or 255, a 16-bit grey sample scaled to 0..255, rounded.
void CountAnymap(FILE* file, const std::string& name, Counts& counts) {
  vq::Image image;
  // A window of one line: only the current line is in memory.
  vq::InitializeImage(file, name, image, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
  std::vector<unsigned char> grey(static_cast<size_t>(image.width));
  for (int y = 1; y <= image.height; y++) {
    vq::ScrollBuffer(image);
    if (image.type == vq::TYPE_PBM || image.type == vq::TYPE_EXTENDEDPGM) {
      const long max = image.maxvalue;
      for (int x = 1; x <= image.width; x++) {
        long value = image.type == vq::TYPE_PBM ? 1 - vq::GetBufferPixel(image, x, 0, 0)
                                                : vq::GetBufferExtendedPixel(image, x, 0);
        grey[static_cast<size_t>(x - 1)] =
            static_cast<unsigned char>((value * 255 + max / 2) / max);
      }
      Count(grey.data(), grey.data(), grey.data(), image.width, counts);
      continue;
    }
    // A grey image has one plane; planes it lacks read as that plane.
    Count(vq::CurrentLine(image, 0), vq::CurrentLine(image, 1), vq::CurrentLine(image, 2),
          image.width, counts);
  }
  if (image.truncated) {
    fprintf(stderr, "histogram: %s ends before its last line\n", name.c_str());
    throw vq::Error(-1, "truncated image");
  }
  vq::FreeImage(image);
}

void PrintHistogram(const std::string& name) {
  FILE* file = vq::OpenFile(name, vq::FILE_READ, 0);
  vq::FileHandle closer(file);  // closed however this function is left
  // The first bytes tell a PNG file; either reader starts at the beginning.
  unsigned char magic[8] = {};
  size_t got = fread(magic, 1, sizeof magic, file);
  if (fseek(file, 0, SEEK_SET) != 0) {
    fprintf(stderr, "histogram: %s cannot be read twice from its start\n", name.c_str());
    throw vq::Error(-1, "stream cannot seek");
  }
  Counts counts;
  if (vq::IsPngSignature(magic, got))
    CountPng(file, name, counts);
  else
    CountAnymap(file, name, counts);
  printf("%s: %zu colours\n", name.c_str(), counts.size());
  for (const auto& [colour, count] : counts)
    printf("%3u %3u %3u %lld\n", colour >> 16, colour >> 8 & 0xFF, colour & 0xFF, count);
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
