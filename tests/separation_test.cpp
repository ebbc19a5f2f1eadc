// The separation's second pass.
#include "separation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <vector>

#include <vq/file.h>
#include <vq/output.h>

#include "fixtures.h"
#include "parameter.h"

namespace {

vq::Codebook Colours(const std::vector<std::vector<int>>& colours) {
  vq::Codebook book;
  for (const auto& c : colours) {
    vq::BookNode node;
    node.Vector = c;
    book.Book.push_back(node);
  }
  book.BookSize = static_cast<int>(colours.size());
  return book;
}

// A pixel of a colour the census did not see (the input changed between the
// passes) ends the run with the message and status 255 and leaves no output,
// both for a raster read at its offsets (PPM) and line by line (PGM).
TEST(SeparationTest, ColourMissingFromTheCodebookEndsTheRun) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // 5 x 3, the last line holds (9, 9, 9) among (0, 0, 0).
      {"in.ppm", "P6\n5 3\n255\n" + std::string(30, '\0') + std::string(9, '\0') + "\x09\x09\x09" +
                     std::string(3, '\0')},
      {"in.pgm", "P5\n5 3\n255\n" + std::string(12, '\0') + "\x09" + std::string(2, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vormak-changed-" + std::to_string(getpid()) + "-" + c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    fixtures::WriteFile(dir / c.name, c.bytes);
    const std::string input = (dir / c.name).string();
    const std::string base = (dir / "out").string();
    vq::Codebook book = Colours({{0, 0, 0}});
    EXPECT_EXIT(
        {
          SetDefaultValuesForParameters();
          SetValue_(PARAM_QUIET, 0);
          FILE* file = vq::OpenFile(input, vq::FILE_READ, 0);
          vq::Image image;
          vq::InitializeImage(file, image, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
          vq::OutputSet outputs;
          PerformColorSeparation(image, input, base, book, outputs);
          std::exit(0);
        },
        testing::ExitedWithCode(255), "ERROR: .*in\\.p.m: the input changed during the run\\.\n");
    // Only the input is left: the planes were never moved into place.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      (void)e;
      files++;
    }
    EXPECT_EQ(files, 1u);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
