// Moving an Image hands its line storage over: the destination reads the
// lines the source held, and the source keeps no pointer into them.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <vq/image.h>

#include "fixtures.h"

namespace {

using namespace std::string_literals;

// The moved-from record holds no line pointer, storage, stream or scratch.
void ExpectEmptied(const vq::Image& from) {
  for (const auto& plane : from.data)
    for (const unsigned char* line : plane) ASSERT_EQ(line, nullptr);
  EXPECT_EQ(from.storage.get(), nullptr);
  EXPECT_EQ(from.file, nullptr);
  EXPECT_EQ(from.columns, 0);
  EXPECT_TRUE(from.iobuffer.empty());
}

TEST(ImageMoveTest, MoveConstructionHandsTheLinesOver) {
  // Two lines of two pixels: (1,2,3) (4,5,6) / (7,8,9) (10,11,12).
  fixtures::Stream s("P6\n2 2\n255\n\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"s);
  vq::Image source;
  vq::InitializeImage(s.f, source, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
  vq::ScrollBuffer(source);

  vq::Image moved(std::move(source));
  ExpectEmptied(source);
  // Reading a moved-from image gives zeros instead of the moved lines.
  EXPECT_EQ(vq::GetBufferPixel(source, 1, 0, 0), 0);
  EXPECT_EQ(moved.file, s.f);
  vq::RGBPixel p = vq::GetBufferRGBPixel(moved, 2, 0);
  EXPECT_EQ(p.red, 4);
  EXPECT_EQ(p.green, 5);
  EXPECT_EQ(p.blue, 6);
  // The destination goes on reading the stream.
  vq::ScrollBuffer(moved);
  EXPECT_EQ(vq::GetBufferRGBPixel(moved, 1, 0).red, 7);
  EXPECT_EQ(vq::GetBufferRGBPixel(moved, 2, 0).blue, 12);
  vq::FreeImage(moved);
}

TEST(ImageMoveTest, MoveAssignmentReplacesTheOldLines) {
  vq::Image a, b;
  vq::InitializeInternalImage(a, 3, 2, vq::TYPE_PGM);
  vq::InitializeInternalImage(b, 5, 4, vq::TYPE_EXTENDEDPGM);
  vq::PutImagePixel(a, 3, 2, 0, 77);
  vq::PutImageExtendedPixel(b, 5, 4, 4660);  // 0x1234
  b = std::move(a);
  ExpectEmptied(a);
  EXPECT_EQ(b.width, 3);
  EXPECT_EQ(b.type, vq::TYPE_PGM);
  EXPECT_EQ(vq::GetImagePixel(b, 3, 2, 0), 77);
  // The moved-from record can be initialized and used again.
  vq::InitializeInternalImage(a, 2, 1, vq::TYPE_PBM);
  vq::PutImagePixel(a, 2, 1, 0, 1);
  EXPECT_EQ(vq::GetImagePixel(a, 2, 1, 0), 1);
  EXPECT_EQ(vq::GetImagePixel(b, 3, 2, 0), 77);
  // Onto itself, through a reference the compiler cannot see through.
  vq::Image& same = b;
  b = std::move(same);
  EXPECT_EQ(vq::GetImagePixel(b, 3, 2, 0), 77);
}

}  // namespace
