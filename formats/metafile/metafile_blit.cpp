// The canvas's bitmaps: device-independent bitmaps decoded through the
// bitmap reader and drawn with the ternary raster operations.
#include "formats/metafile/metafile_canvas.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "formats/bitmap/bmp.h"
#include "formats/metafile/metafile_canvas_detail.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats::metafile_detail {
namespace {

// A pattern or blit bitmap larger than this many pixels is skipped.
constexpr std::int64_t kMaxDibPixels = std::int64_t(1) << 26;

}  // namespace

// Builds a packed DIB from the header and the bits and decodes it with the bitmap reader, under a
// pixel cap of the smaller of the setup's limit and kMaxDibPixels. It copies the result into an
// opaque RGB24 Cairo surface. It returns nullptr if the header is under 12 bytes, the reader
// throws or aborts, the bitmap is empty, or the surface cannot be made.
std::shared_ptr<cairo_surface_t> TCanvas::DecodeDib(std::span<const std::uint8_t> info,
                                                    std::span<const std::uint8_t> bits) {
  // Fewer than 12 bytes cannot hold the 12-byte core header, the smallest one Blit tests for.
  if (info.size() < 12) return nullptr;
  std::vector<std::uint8_t> packed;
  packed.reserve(info.size() + bits.size());
  packed.insert(packed.end(), info.begin(), info.end());
  packed.insert(packed.end(), bits.begin(), bits.end());
  io::TIEMemoryStream stream(std::move(packed));
  image::TIEBitmap bitmap;
  image::TIOParamsVals params;
  params.Limits = setup_.Limits;
  // The tighter limit wins: a setup limit of 2^30 pixels becomes 2^26 (67,108,864), and a setup
  // limit of 2^20 stays 2^20.
  params.Limits.MaxPixels = std::min(params.Limits.MaxPixels, kMaxDibPixels);
  bool aborting = false;
  image::TIEFailure failure;
  io::TIEProgressRec progress;
  // The reader reports through these locals; if it sets the abort flag, the result is dropped at
  // the check below.
  progress.Aborting = &aborting;
  progress.Failure = &failure;
  std::unique_ptr<image::TIEMask> mask;
  try {
    // An exception from the reader is caught just below and becomes nullptr, so one bad bitmap
    // skips only its own record.
    BMPReadStream(stream, bitmap, params, progress, static_cast<std::int32_t>(stream.Size()), false, true, mask,
                  true);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (aborting || bitmap.IsEmpty()) return nullptr;
  const int w = bitmap.Width(), h = bitmap.Height();
  auto surface = ShareSurface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
  if (!surface) return nullptr;
  // Cairo requires a flush before its pixel memory is written directly and mark_dirty afterwards,
  // so that it sees the new pixels.
  cairo_surface_flush(surface.get());
  auto* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < h; ++y) {
    // Rows are addressed through the surface's stride, which can be wider than 4 × w bytes.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const TColor c = bitmap.GetPixelColor(x, y);
      // Packs each pixel as 0xFFRRGGBB. For example, red 3, green 2, blue 1 becomes 0xFF030201.
      row[x] = 0xFF000000u | (std::uint32_t{image::ColorRed(c)} << 16) |
               (std::uint32_t{image::ColorGreen(c)} << 8) | image::ColorBlue(c);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// The ternary raster operations metafiles use, by their index byte. Bitwise
// operations are done with the blend mode that gives the same result for
// colour components of 0 and 255.
void TCanvas::ApplyRasterOp(std::uint32_t rop, cairo_surface_t* source, double x, double y, double w, double h) {
  // The operation index is bits 16–23 of the raster op. For example, 0x00CC0020 gives 0xCC, which
  // has no case below and so copies the source.
  const std::uint8_t index = static_cast<std::uint8_t>(rop >> 16);
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, x, y, w, h);
  // Clipping to the rectangle makes each full-surface paint below touch only that area; cairo_save
  // and cairo_restore undo both the clip and the operator.
  cairo_clip(cr_);
  auto paintSource = [&](cairo_operator_t op) {
    if (source == nullptr) return;
    cairo_set_operator(cr_, op);
    // The source is placed at the device origin without scaling, and only the clip limits what
    // shows.
    cairo_set_source_surface(cr_, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo_paint(cr_);
  };
  auto paintColor = [&](cairo_operator_t op, TColor c) {
    cairo_set_operator(cr_, op);
    SetColor(cr_, c);
    cairo_paint(cr_);
  };
  switch (index) {
    case 0xAA: break;                                                      // destination stays
    case 0x00: paintColor(CAIRO_OPERATOR_SOURCE, 0); break;                // blackness
    case 0xFF: paintColor(CAIRO_OPERATOR_SOURCE, 0xFFFFFF); break;         // whiteness
    // DIFFERENCE with white gives 255 − d for each component, which inverts the destination.
    case 0x55: paintColor(CAIRO_OPERATOR_DIFFERENCE, 0xFFFFFF); break;     // destination inverted
    case 0xF0:                                                             // pattern copy
    case 0x5A: {                                                           // pattern xor destination
      const TLogBrush& brush = state_.Brush;
      if (brush.Style == kBsNull) break;
      cairo_set_operator(cr_, index == 0x5A ? CAIRO_OPERATOR_DIFFERENCE : CAIRO_OPERATOR_SOURCE);
      SetColor(cr_, brush.Color);
      // A solid brush keeps the colour set just above; any other style replaces the source with
      // the brush pattern.
      if (brush.Style != kBsSolid) SetBrushSource(brush);
      cairo_paint(cr_);
      break;
    }
    // For components of 0 and 255, MULTIPLY behaves as AND (255·0 = 0), LIGHTEN as OR (max(0, 255)
    // = 255), and DIFFERENCE as XOR (|255 − 255| = 0).
    case 0x88: paintSource(CAIRO_OPERATOR_MULTIPLY); break;                // source and destination
    case 0xEE: paintSource(CAIRO_OPERATOR_LIGHTEN); break;                 // source or destination
    case 0x66: paintSource(CAIRO_OPERATOR_DIFFERENCE); break;              // source xor destination
    case 0x33:                                                             // inverted source
      paintSource(CAIRO_OPERATOR_SOURCE);
      paintColor(CAIRO_OPERATOR_DIFFERENCE, 0xFFFFFF);
      break;
    default:
      // Unlisted operations copy the source if there is one, otherwise fill with the brush colour;
      // with no source and a null brush, nothing is drawn.
      if (source != nullptr)
        paintSource(CAIRO_OPERATOR_SOURCE);
      else if (state_.Brush.Style != kBsNull)
        paintColor(CAIRO_OPERATOR_SOURCE, state_.Brush.Color);
      break;
  }
  cairo_restore(cr_);
}

void TCanvas::Blit(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits, double srcX, double srcY,
                   double srcW, double srcH, double dstX, double dstY, double dstW, double dstH, std::uint32_t rop) {
  // Nothing is drawn while a path is being recorded.
  if (inPath_) return;
  auto dib = DecodeDib(info, bits);
  if (!dib) return;
  const int dibW = cairo_image_surface_get_width(dib.get());
  const int dibH = cairo_image_surface_get_height(dib.get());
  // Bottom-up DIBs count the source's y from their last row.
  const bool bottomUp = info.size() >= 8 && (info[0] == 12 ? true : static_cast<std::int32_t>(
                                                                        info[8] | (info[9] << 8) | (info[10] << 16) |
                                                                        (std::uint32_t{info[11]} << 24)) > 0);
  // A 12-byte core header, or a positive height at bytes 8–11, marks the DIB as bottom-up, and the
  // source rectangle is then flipped into the surface's rows. For example, dibH 100, srcY 10 and
  // srcH 20 give top 70.
  const double top = bottomUp ? dibH - srcY - srcH : srcY;
  // A source rectangle narrower or shorter than one pixel, or a DIB with no width, draws nothing.
  if (!(std::fabs(srcW) >= 1 && std::fabs(srcH) >= 1) || dibW <= 0) return;
  const TPointD a = ToDevice(dstX, dstY);
  const TPointD b = ToDevice(dstX + dstW, dstY + dstH);
  // These scales are device pixels per source pixel, and they are negative when the destination is
  // mirrored. For example, a destination 200 pixels wide with srcW 100 gives sx 2.
  const double sx = (b.X - a.X) / srcW, sy = (b.Y - a.Y) / srcH;
  // Infinite, NaN or zero scales are rejected because the pattern matrix below divides by them.
  if (!std::isfinite(sx) || !std::isfinite(sy) || sx == 0 || sy == 0) return;
  // The picture is put in place as a pattern on the destination rectangle.
  cairo_save(cr_);
  const double x0 = std::min(a.X, b.X), y0 = std::min(a.Y, b.Y);
  const double w = std::fabs(b.X - a.X), h = std::fabs(b.Y - a.Y);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(dib.get());
  cairo_matrix_t pm;
  // Output pixel → DIB pixel.
  cairo_matrix_init(&pm, 1 / sx, 0, 0, 1 / sy, srcX - a.X / sx, top - a.Y / sy);
  cairo_pattern_set_matrix(pattern, &pm);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
  const std::uint8_t index = static_cast<std::uint8_t>(rop >> 16);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, x0, y0, w, h);
  cairo_clip(cr_);
  cairo_operator_t op = CAIRO_OPERATOR_SOURCE;
  if (index == 0x88) op = CAIRO_OPERATOR_MULTIPLY;
  else if (index == 0xEE) op = CAIRO_OPERATOR_LIGHTEN;
  else if (index == 0x66) op = CAIRO_OPERATOR_DIFFERENCE;
  // These operations do not read the source, so the pattern and the saved state are released and
  // PatBlt applies the operation to the destination rectangle.
  if (index == 0xAA || index == 0x00 || index == 0xFF || index == 0x55 || index == 0xF0 || index == 0x5A) {
    cairo_pattern_destroy(pattern);
    cairo_restore(cr_);
    PatBlt(dstX, dstY, dstW, dstH, rop);
    return;
  }
  cairo_set_operator(cr_, op);
  cairo_set_source(cr_, pattern);
  cairo_paint(cr_);
  // The inverted source is drawn as a copy followed by a DIFFERENCE with white.
  if (index == 0x33) {
    cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
    SetColor(cr_, 0xFFFFFF);
    cairo_paint(cr_);
  }
  cairo_pattern_destroy(pattern);
  cairo_restore(cr_);
}

// Converts the logical rectangle to device pixels and normalises flipped axes with min and fabs,
// then applies the operation with no source.
void TCanvas::PatBlt(double x, double y, double w, double h, std::uint32_t rop) {
  if (inPath_) return;
  const TPointD a = ToDevice(x, y);
  const TPointD b = ToDevice(x + w, y + h);
  ApplyRasterOp(rop, nullptr, std::min(a.X, b.X), std::min(a.Y, b.Y), std::fabs(b.X - a.X), std::fabs(b.Y - a.Y));
}

}  // namespace tintavo::formats::metafile_detail
