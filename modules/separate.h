// Separation outputs of one ink map, written into an open output set: one
// bit plane per ink with the list of planes, the vector layers and the
// preview sheet.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <vq/inks.h>
#include <vq/output.h>
#include <vq/trace.h>

namespace vq {

// What to write; each part is left out when its name is empty.
struct SeparationRequest {
  std::string base;      // planes BASE-1.pbm .. BASE-N.pbm and the list BASE.txt
  std::string svg;       // vector layers (TraceInks)
  std::string preview;   // preview sheet, a PNG (DrawPreview)
  TraceSettings trace;   // settings of the vector layers
  int previewSide = 2048;  // most pixels on either side of the preview
};

// Appends the output names of request for a palette of inks entries to
// names, in the order WriteSeparation fills them: the planes in palette
// order, the list, the SVG, the preview. Returns how many it appended.
size_t AddSeparationNames(const SeparationRequest& request, size_t inks,
                          std::vector<std::string>& names);

// Writes every output of request for map into outputs first, first + 1, ...
// of the open set, laid out as AddSeparationNames named them. A plane of an
// ink without pixels is all white; the planes' bytes are those of vormak's
// planes (raw PBM, 1 = ink). Ends the program (status -1) when a write or
// the trace fails, or when memory runs out.
void WriteSeparation(OutputSet& outputs, size_t first, const SeparationRequest& request,
                     const InkMap& map);

}  // namespace vq
