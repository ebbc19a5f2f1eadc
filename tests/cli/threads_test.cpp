// The program on several threads writes what it writes on one, byte for
// byte: planes, the quantized copy, standard output, standard error and the
// status, also for the refusal of too many colours.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run.h"

namespace {

// An image of `colours` colours in irregular runs (a few pixels to a few
// hundred), drawn from a fixed linear congruential sequence.
std::string Image(int width, int height, int colours, uint32_t seed, std::vector<uint32_t>& pixels) {
  pixels.clear();
  uint32_t state = seed;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  uint32_t colour = 0;
  int left = 0;
  for (int i = 0; i < width * height; i++) {
    if (left-- <= 0) {
      colour = (next() >> 8) % static_cast<uint32_t>(colours) * 0x10305u & 0xFFFFFFu;
      left = static_cast<int>(next() >> 24) + 1;
    }
    pixels.push_back(colour);
  }
  return cli::Ppm(width, height, pixels);
}

// Plane k (from 0) of the k-th colour in ascending order, packed by hand.
std::string ExpectedPlane(int width, int height, const std::vector<uint32_t>& pixels, uint32_t colour) {
  std::string s = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
  const size_t bytes = (static_cast<size_t>(width) + 7) / 8;
  for (int y = 0; y < height; y++) {
    std::string line(bytes, '\0');
    for (int x = 0; x < width; x++)
      if (pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] == colour)
        line[static_cast<size_t>(x / 8)] = static_cast<char>(line[static_cast<size_t>(x / 8)] | (0x80 >> (x % 8)));
    s += line;
  }
  return s;
}

struct Outcome {
  cli::Result result;
  std::map<std::string, std::string> files;  // every file the run left, but the input
};

// Runs the program with VORMAK_THREADS=threads in a fresh folder holding
// the input (and, with junk, over planes left there before, with -O).
Outcome RunWith(const std::string& name, int threads, const std::string& image,
                const std::vector<std::string>& args, bool junk) {
  auto dir = cli::ScratchDir(name + "-t" + std::to_string(threads));
  fixtures::WriteFile(dir / "in.ppm", image);
  // Earlier files larger than the new ones and not white: nothing of them may
  // show through in what the run writes.
  if (junk)
    for (const char* f : {"out-1.pbm", "out-2.pbm", "out-3.pbm", "out-Q.ppm"})
      fixtures::WriteFile(dir / f, std::string(image.size() + 4096, '\xA5'));
  setenv("VORMAK_THREADS", std::to_string(threads).c_str(), 1);
  Outcome o;
  o.result = cli::Run(dir, args);
  unsetenv("VORMAK_THREADS");
  for (const auto& f : cli::ListFiles(dir))
    if (f != "in.ppm") o.files[f] = fixtures::ReadFile(dir / f);
  return o;
}

struct Case {
  std::string name;
  int width, height, colours;
  std::vector<std::string> args;
  bool junk;
  int status;
};

TEST(ThreadsTest, EveryThreadCountWritesTheSequentialBytes) {
  // Prime heights: no band size the program picks divides them but 1, so
  // the last band is a short one.
  const Case cases[] = {
      {"three", 301, 211, 3, {"in.ppm", "out", "-Q2"}, false, 0},
      {"quantized", 97, 389, 40, {"in.ppm", "out", "-X", "-Q3", "-O"}, true, 0},
      {"wide", 4099, 37, 5, {"in.ppm", "out", "-Q0", "-X"}, false, 0},
      {"many", 129, 127, 256, {"in.ppm", "out", "-Q3"}, false, 0},
      {"toomany", 211, 223, 4000, {"in.ppm", "out", "-Q2"}, false, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> pixels;
    const std::string image = Image(c.width, c.height, c.colours, 17u + static_cast<uint32_t>(c.width), pixels);
    const std::set<uint32_t> colours(pixels.begin(), pixels.end());
    const Outcome one = RunWith(c.name, 1, image, c.args, c.junk);
    ASSERT_EQ(one.result.status, c.status) << one.result.err;
    // The sequential run itself against planes packed here.
    if (c.status == 0) {
      ASSERT_EQ(one.files.count("out-" + std::to_string(colours.size()) + ".pbm"), 1u);
      size_t k = 1;
      for (uint32_t colour : colours) {
        ASSERT_EQ(one.files.at("out-" + std::to_string(k) + ".pbm"),
                  ExpectedPlane(c.width, c.height, pixels, colour))
            << "plane " << k;
        k++;
      }
      if (one.files.count("out-Q.ppm")) {
        EXPECT_EQ(one.files.at("out-Q.ppm"), image);
      }
    } else {
      EXPECT_GT(colours.size(), 256u);
      EXPECT_EQ(one.result.err, "ERROR: Destination codebook is too small (" +
                                    std::to_string(colours.size()) + " -> 256).\n");
      EXPECT_TRUE(one.files.empty());
    }
    for (int threads : {2, 3, 16}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Outcome many = RunWith(c.name, threads, image, c.args, c.junk);
      EXPECT_EQ(many.result.status, one.result.status);
      // The elapsed time is the one part that may differ.
      auto masked = [](std::string s) {
        for (size_t at = 0; (at = s.find("Time: ", at)) != std::string::npos; at += 6)
          s.replace(at + 6, s.find('\n', at) - at - 6, "T");
        return s;
      };
      EXPECT_EQ(masked(many.result.out), masked(one.result.out));
      EXPECT_EQ(many.result.err, one.result.err);
      ASSERT_EQ(many.files.size(), one.files.size());
      for (const auto& [file, bytes] : one.files) {
        ASSERT_EQ(many.files.count(file), 1u) << file;
        EXPECT_TRUE(many.files.at(file) == bytes) << file << " differs";
      }
    }
  }
}

}  // namespace
