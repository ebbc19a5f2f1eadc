// End-to-end runs of the built program on generated images.
#include <gtest/gtest.h>

#include "run.h"

namespace {

TEST(CliTest, NoNamesPrintsUsage) {
  auto dir = cli::ScratchDir("usage");
  auto r = cli::Run(dir, {});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Usage: VORMAK inputfile outputfile [-options]\n"), std::string::npos);
}

}  // namespace
