/*
 * Row decoding for LZW and fax-coded chunks. StartLzw takes the LZW decoder from the load's
 * parameter record, else from the global settings, and wraps its rows so that each NextRow copies
 * exactly one row or says why it could not. FaxRow decodes one row by compression value, advancing
 * a byte position for run-length coding or a bit position for group 3 and 4 coding. The reference
 * row is carried between calls for two-dimensional coding.
 */
#include "formats/tiff/tiff_codecs.h"

#include <cstring>

#include "formats/tiff/tiff_fax.h"
#include "image/settings.h"

namespace tintavo::formats::tiff_detail {
namespace {

constexpr int kCompressionRunLength = 2;
constexpr int kCompressionGroup3 = 3;
constexpr int kT4TwoDimensional = 1;
constexpr int kT4FillBits = 4;

// The record's decoder wins; a null record or a record without one falls back to the global
// settings, which may also hold none.
image::TTiffLzwDecodeProc LzwDecoderOf(const image::TIOParamsVals* params) {
  if (params != nullptr && params->TiffLzwDecoder != nullptr) return params->TiffLzwDecoder;
  return image::GlobalSettings().TiffLzwDecoder;
}

class LzwRows final : public TLzwRowSource {
 public:
  explicit LzwRows(std::unique_ptr<image::TTiffLzwRows> rows) : rows_(std::move(rows)) {}

  bool NextRow(std::span<std::uint8_t> out, image::TIEFailureKind& why) override {
    const std::span<const std::uint8_t> row = rows_->NextRow();
    // A row that is empty or shorter than `out` fails: a Truncated status from the decoder maps to
    // Truncated, any other to InvalidData. A longer row gives only its first out.size() bytes.
    if (row.size() < out.size() || row.empty()) {
      why = rows_->Status() == image::TTiffLzwRows::TStatus::Truncated ? image::TIEFailureKind::Truncated
                                                                         : image::TIEFailureKind::InvalidData;
      return false;
    }
    std::memcpy(out.data(), row.data(), out.size());
    return true;
  }

 private:
  std::unique_ptr<image::TTiffLzwRows> rows_;
};

}  // namespace

bool HaveLzwDecoder(const image::TIOParamsVals* params) { return LzwDecoderOf(params) != nullptr; }

std::unique_ptr<TLzwRowSource> StartLzw(const TTIFFVars& vars, std::span<const std::uint8_t> chunk,
                                        std::size_t rowLength) {
  const image::TTiffLzwDecodeProc decode = LzwDecoderOf(vars.Params);
  // A zero row length starts no decoder, just as a missing decoder does.
  if (decode == nullptr || rowLength == 0) return nullptr;
  std::unique_ptr<image::TTiffLzwRows> rows = decode(chunk, rowLength, vars.FillOrder);
  if (!rows) return nullptr;
  return std::make_unique<LzwRows>(std::move(rows));
}

bool FaxRow(const TTIFFVars& vars, std::span<const std::uint8_t> chunk, std::size_t& sourcePos, std::size_t& bitPos,
            std::vector<std::uint8_t>& reference, std::span<std::uint8_t> row, int width) {
  // Run-length coding is byte-aligned: sourcePos moves on by the bytes FaxDecodeRunLength reports
  // it used.
  if (vars.Compression == kCompressionRunLength) {
    if (sourcePos >= chunk.size()) return false;
    sourcePos += FaxDecodeRunLength(row, chunk.subspan(sourcePos), vars.FillOrder, width);
    return true;
  }
  if (bitPos >= chunk.size() * 8) return false;
  // A reference of the wrong size (as on a chunk's first row) becomes all white; otherwise the
  // previous row stays as the reference.
  if (reference.size() != row.size()) reference.assign(row.size(), 0xFF);  // white at the chunk's start
  if (vars.Compression == kCompressionGroup3) {
    // T4Options bit 0 chooses two-dimensional coding for group 3.
    if (vars.T4Options & kT4TwoDimensional)
      bitPos = FaxDecode2D(row, chunk, true, vars.FillOrder, bitPos, reference, width);
    else
      bitPos = FaxDecode1D(row, chunk, vars.FillOrder, bitPos, width);
    return true;
  }
  // Every other compression takes the two-dimensional path; its third argument comes from the
  // T4Options fill-bits flag, where group 3 always passes true.
  bitPos = FaxDecode2D(row, chunk, (vars.T4Options & kT4FillBits) != 0, vars.FillOrder, bitPos, reference, width);
  return true;
}

}  // namespace tintavo::formats::tiff_detail
