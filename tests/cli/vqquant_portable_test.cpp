// vqquant with the AVX-512 loops of its training and with the portable
// ones (VQ_NO_AVX512 set): the same bytes at every palette size, on a
// processor that has AVX-512.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/run.h"

namespace {

namespace fs = std::filesystem;

bool HasAvx512() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("flags", 0) == 0) return (line + " ").find(" avx512f ") != std::string::npos;
  return false;
}

TEST(VqquantPortableTest, TheWideLoopsWriteWhatThePortableOnesWrite) {
  if (!HasAvx512()) GTEST_SKIP() << "no AVX-512 here: only the portable loops run";
  const fs::path dir = cli::ScratchDir("vqquant-portable");
  // Some hundred thousand colours: trained on cells, then on the exact
  // colours, with enough training vectors for steps split over threads.
  cli::WriteFile(dir / "in.ppm", cli::Ppm(512, 512, cli::ClusteredNoise(512, 512, 11, 30)));
  // Every distance measured in one, two, four and eight registers, and the
  // bounds with movers tested eight at a time (150 and 256).
  for (const char* colours : {"3", "9", "16", "32", "40", "100", "150", "256"}) {
    for (const char* threads : {"1", "0"}) {
      SCOPED_TRACE(std::string(colours) + " colours, -t " + threads);
      const std::string args = std::string(" -t ") + threads + " " + colours + " in.ppm ";
      fs::remove(dir / "wide.ppm");
      fs::remove(dir / "portable.ppm");
      auto r = cli::RunShell(dir, cli::QuantizerCommand() + args + "wide.ppm");
      ASSERT_EQ(r.status, 0) << r.err;
      r = cli::RunShell(dir, "VQ_NO_AVX512=1 " + cli::QuantizerCommand() + args + "portable.ppm");
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string wide = cli::ReadFile(dir / "wide.ppm");
      EXPECT_FALSE(wide.empty());
      EXPECT_TRUE(wide == cli::ReadFile(dir / "portable.ppm"));
    }
  }
}

}  // namespace
