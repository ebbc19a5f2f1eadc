// Preview sheets: layout, drawing, and the one place that hands a sheet to
// the PNG writer.
#include <vq/preview.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <vq/colour.h>
#include <vq/interfc.h>
#include <vq/png.h>

namespace vq {

namespace {

// Plans a grid of tiles, paints the picture and its planes into one RGB raster, and encodes that
// raster as a palette PNG. Drawing plans first and keeps the layout in the sheet, where the PNG
// step finds the raster's size, so a sheet has to be drawn before it is written. Encoding passes
// over the raster twice, once to collect the colours for the palette and once to turn runs of
// pixels into indices. The division here rounds up, for a of 0 or more and b above 0, so that a
// partial block at the image's edge still gets a tile pixel.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

void Put(unsigned char* p, uint32_t c) {
  p[0] = static_cast<unsigned char>(c >> 16);
  p[1] = static_cast<unsigned char>(c >> 8);
  p[2] = static_cast<unsigned char>(c);
}

}  // namespace

// Tries each column count from 1 to the number of tiles and keeps the best layout so far, so the
// cost grows with the inks and not with the image size.
void PlanPreview(const InkMap& map, int maxSide, PreviewLayout& layout) {
  PreviewLayout best;
  const int tiles = static_cast<int>(map.palette.size()) + 1;
  bool found = false;
  int64_t bestSquareness = 0;
  for (int columns = 1; columns <= tiles; columns++) {
    PreviewLayout l;
    l.tiles = tiles;
    l.columns = columns;
    l.rows = static_cast<int>(CeilDiv(tiles, columns));
    // The largest tile that keeps each side within maxSide.
    const int64_t tileWidthMax = (int64_t{maxSide} - l.margin) / columns - l.margin;
    // For 3 columns within 2048, a tile may be (2048 - 8) / 3 - 8 = 672 wide. An image 4000 wide
    // then needs factor 6, which makes tiles of 667 and a sheet of 8 + 3 * 675 = 2033.
    const int64_t tileHeightMax = (int64_t{maxSide} - l.margin) / l.rows - l.margin - l.bar;
    // Margins and bars alone can use up the side, leaving zero or less; such a count is skipped
    // before the divisions below.
    if (tileWidthMax < 1 || tileHeightMax < 1) continue;
    const int64_t factor = std::max<int64_t>(
        {1, CeilDiv(map.width, tileWidthMax), CeilDiv(map.height, tileHeightMax)});
    l.factor = static_cast<int>(factor);
    l.tileWidth = static_cast<int>(CeilDiv(map.width, factor));
    l.tileHeight = static_cast<int>(CeilDiv(map.height, factor));
    l.width = l.margin + columns * (l.tileWidth + l.margin);
    l.height = l.margin + l.rows * (l.tileHeight + l.bar + l.margin);
    const int64_t squareness = std::llabs(int64_t{l.width} - l.height);
    // The strict comparisons leave an equal later layout out, so the fewer columns win a tie.
    if (!found || l.factor < best.factor || (l.factor == best.factor && squareness < bestSquareness)) {
      best = l;
      bestSquareness = squareness;
      found = true;
    }
  }
  if (!found) {
    ErrorMessage("ERROR: PlanPreview: %i tiles do not fit in %i pixels\n", tiles, maxSide);
    ExitProcessing(-1);
  }
  layout = best;
}

// With 3 columns, tile 4 lies in column 1 of grid row 1; at tile width 667 its x is 8 + 675 = 683.
// The bar belongs to the row's height, so y is the top of the tile and its bar starts tileHeight
// below.
void PreviewTileOrigin(const PreviewLayout& layout, int t, int& x, int& y) {
  x = layout.margin + (t % layout.columns) * (layout.tileWidth + layout.margin);
  y = layout.margin + (t / layout.columns) * (layout.tileHeight + layout.bar + layout.margin);
}

void DrawPreview(const InkMap& map, int maxSide, PreviewSheet& sheet) {
  PreviewLayout& l = sheet.layout;
  PlanPreview(map, maxSide, l);
  std::vector<int> column;  // image column shown by each tile column
  try {
    sheet.rgb.resize(static_cast<size_t>(l.width) * static_cast<size_t>(l.height) * 3);
    column.resize(static_cast<size_t>(l.tileWidth));
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: allocate preview sheet\n");
  }
  // Everything is ground first, since the loops below paint only tiles and bars; the picture's bar
  // also stays ground when there are no inks.
  for (size_t i = 0; i < sheet.rgb.size(); i += 3) Put(&sheet.rgb[i], PREVIEW_GROUND);
  const int64_t f = l.factor;
  // Samples come from the middle of each block of f pixels, and the clamp serves the last, partial
  // block: width 10 at f 4 gives columns 2, 6 and 10, the last pulled back to 9. The list is the
  // same for every tile and row, so it is made once.
  for (int x = 0; x < l.tileWidth; x++)
    column[static_cast<size_t>(x)] = static_cast<int>(std::min<int64_t>(x * f + f / 2, map.width - 1));

  const size_t stride = static_cast<size_t>(l.width) * 3;
  const size_t inks = map.palette.size();
  for (int t = 0; t < l.tiles; t++) {
    int ox, oy;
    PreviewTileOrigin(l, t, ox, oy);
    const uint16_t own = static_cast<uint16_t>(t - 1);  // the plane's ink; unused for the picture
    for (int y = 0; y < l.tileHeight; y++) {
      const int64_t sy = std::min<int64_t>(y * f + f / 2, map.height - 1);
      const uint16_t* src = map.ink.data() + static_cast<size_t>(sy) * static_cast<size_t>(map.width);
      unsigned char* out = sheet.rgb.data() + static_cast<size_t>(oy + y) * stride + static_cast<size_t>(ox) * 3;
      for (int x = 0; x < l.tileWidth; x++, out += 3) {
        const uint16_t v = src[column[static_cast<size_t>(x)]];
        uint32_t c;
        // NO_PLANE has to be tested before v is used as a palette index. The squares are counted
        // from the tile's own corner, so the checkerboard looks alike in every tile.
        if (v == NO_PLANE)
          c = ((x / 8 + y / 8) & 1) ? PREVIEW_CHECKER_DARK : PREVIEW_CHECKER_LIGHT;
        else if (t == 0 || v == own)
          c = map.palette[v];
        else
          c = PREVIEW_PAPER;
        Put(out, c);
      }
    }
    for (int y = 0; y < l.bar; y++) {
      unsigned char* out =
          sheet.rgb.data() + static_cast<size_t>(oy + l.tileHeight + y) * stride + static_cast<size_t>(ox) * 3;
      for (int x = 0; x < l.tileWidth; x++, out += 3) {
        // The swatch index stays below inks because x is below tileWidth. With 3 inks on 100
        // pixels, x 0 to 33 show ink 0, 34 to 66 ink 1 and 67 to 99 ink 2; with more inks than
        // pixels some get no swatch.
        if (t > 0)
          Put(out, map.palette[own]);
        else if (inks > 0)
          Put(out, map.palette[static_cast<size_t>(x) * inks / static_cast<size_t>(l.tileWidth)]);
      }
    }
  }
}

void WritePreviewPng(FILE* file, const std::string& name, const PreviewSheet& sheet) {
  const PreviewLayout& l = sheet.layout;
  const size_t width = static_cast<size_t>(l.width);
  // The sheet holds the inks and four colours of its own; a palette PNG
  // takes them all while there are at most 256.
  ColourTable table;
  InitColourTable(table);
  const unsigned char* p = sheet.rgb.data();
  for (int y = 0; y < l.height; y++, p += 3 * width)
    ForEachPixelRun(p, l.width, [&](uint32_t c, int start, int end) {
      AddColour(table, c, static_cast<uint64_t>(end - start));
    });
  // Checked before any index is made, as an entry number must fit the unsigned char values of
  // index and row.
  if (table.used > 256) {
    ErrorMessage("ERROR: PNG file %s: the preview has %zu colours, more than a palette holds\n",
                 name.c_str(), table.used);
    ExitProcessing(-1);
  }
  std::vector<uint32_t> palette;
  // index runs parallel to the table's slots and not to the colours, so FindColour leads straight
  // to an entry number. No colour may be added to the table once it is sized.
  std::vector<unsigned char> index(table.keys.size(), 0), row(width);
  for (const ColourCount& c : SortedColours(table)) {
    // The palette's size before the push is the number of the entry about to be added.
    index[FindColour(table, c.colour)] = static_cast<unsigned char>(palette.size());
    palette.push_back(c.colour);
  }
  PngWriter writer;
  OpenPalettePngWriter(file, name, l.width, l.height, palette, writer);
  p = sheet.rgb.data();
  for (int y = 0; y < l.height; y++, p += 3 * width) {
    ForEachPixelRun(p, l.width, [&](uint32_t c, int start, int end) {
      // Each colour met here was counted in the first pass over the same pixels, so the lookup
      // finds its slot. The runs cover the whole row, which lets one row buffer be reused without
      // clearing.
      std::fill(row.begin() + start, row.begin() + end, index[FindColour(table, c)]);
    });
    WritePngRow(writer, row.data());
  }
  // Needed after the last row, since the writer may still hold image data that it writes only on
  // closing.
  ClosePngWriter(writer);
  FreeColourTable(table);
}

}  // namespace vq
