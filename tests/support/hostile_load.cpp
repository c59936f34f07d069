/*
 * Loads one image through TImageIO and records the outcome and how far the load raised peak
 * resident memory.
 */
#include "tests/support/hostile_load.h"

#include "io/image_io.h"
#include "tests/support/peak_memory.h"

namespace tintavo::test {

HostileLoad LoadHostile(const std::string& path, int index) {
  HostileLoad out;
  const std::int64_t before = PeakResidentBytes();
  {
    io::TImageIO io;
    io.Params().SetImageIndex(index);
    io.LoadFile(path);
    out.Aborting = io.Aborting();
    out.Kind = io.Failure().Kind;
    out.Text = io.Failure().Text;
    out.RecordWidth = io.Params().Width;
    out.RecordHeight = io.Params().Height;
    out.BufferWidth = io.Buffer()->Width();
    out.BufferHeight = io.Buffer()->Height();
  }
  out.PeakGrowth = PeakResidentBytes() - before;
  return out;
}

}  // namespace tintavo::test
