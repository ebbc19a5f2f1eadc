// Uses the installed vq library from outside its tree: default extensions
// and existence checks, images read through the image object or, for a PNG
// file, the PNG reader (so that the link needs libpng), a codebook file, and
// library failures caught through the throwing error handler. Prints one
// line per name given, then one for a missing codebook.
#include <cstdio>
#include <string>
#include <vector>

#include <vq/cb.h>
#include <vq/file.h>
#include <vq/image.h>
#include <vq/interfc.h>
#include <vq/png.h>

namespace {

// The first line of a library message.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// "WxH, last pixel R G B" of the PNG file on file, read row by row.
std::string DescribePng(FILE* file, const std::string& name) {
  const unsigned char white[3] = {255, 255, 255};
  vq::PngReader reader;
  vq::OpenPngReader(file, name, white, reader);
  std::vector<unsigned char> red(static_cast<size_t>(reader.width));
  std::vector<unsigned char> green(red.size());
  std::vector<unsigned char> blue(red.size());
  for (int y = 0; y < reader.height; ++y)
    vq::ReadPngRow(reader, red.data(), green.data(), blue.data());
  const int width = reader.width;
  const int height = reader.height;
  vq::ClosePngReader(reader);
  char text[64];
  snprintf(text, sizeof text, "%ix%i, last pixel %i %i %i", width, height, red.back(),
           green.back(), blue.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  vq::SetErrorHandler(vq::ThrowError);
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    vq::CheckFileName(name, "ppm");
    if (!vq::ExistFile(name)) {
      vq::PrintMessage("%s missing\n", name.c_str());
      continue;
    }
    FILE* file = vq::OpenFile(name, vq::FILE_READ, 0);
    vq::FileHandle closer(file);
    unsigned char magic[8] = {};
    size_t got = fread(magic, 1, sizeof magic, file);
    rewind(file);
    if (vq::IsPngSignature(magic, got)) {
      vq::PrintMessage("%s %s\n", name.c_str(), DescribePng(file, name).c_str());
      continue;
    }
    vq::Image image;
    try {
      vq::InitializeImage(file, name, image, vq::MODE_READ, vq::BUFFER_WHOLE, 0);
      vq::ReadWholeImage(image);
      vq::RGBPixel last = vq::GetImageRGBPixel(image, image.width, image.height);
      vq::PrintMessage("%s %ix%i, last pixel %i %i %i\n", name.c_str(), image.width,
                       image.height, last.red, last.green, last.blue);
    } catch (const vq::Error& e) {
      vq::PrintMessage("%s refused (%i): %s\n", name.c_str(), e.status(),
                       FirstLine(e.what()).c_str());
    }
  }
  vq::Codebook codebook;
  try {
    vq::ReadCodebook("absent.cb", codebook);
  } catch (const vq::Error& e) {
    vq::PrintMessage("absent.cb refused (%i): %s\n", e.status(), FirstLine(e.what()).c_str());
  }
  return 0;
}
