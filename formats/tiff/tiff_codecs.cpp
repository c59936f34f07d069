#include "formats/tiff/tiff_codecs.h"

namespace tintavo::formats::tiff_detail {

bool HaveLzwDecoder(const image::TIOParamsVals* /*params*/) { return false; }

std::unique_ptr<TLzwRowSource> StartLzw(const TTIFFVars& /*vars*/, std::span<const std::uint8_t> /*chunk*/,
                                        std::size_t /*rowLength*/) {
  return nullptr;
}

bool FaxRow(const TTIFFVars& /*vars*/, std::span<const std::uint8_t> /*chunk*/, std::size_t& /*sourcePos*/,
            std::size_t& /*bitPos*/, std::vector<std::uint8_t>& /*reference*/, std::span<std::uint8_t> /*row*/,
            int /*width*/) {
  return false;
}

}  // namespace tintavo::formats::tiff_detail
