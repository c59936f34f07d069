/*
 * Plays an enhanced metafile's records onto a TCanvas. PlayEmf walks the data one record at a
 * time, stepping by each record's own size field, and passes each record to PlayRecord as a
 * bounded TRecord view. PlayRecord switches on the record type: drawing records call canvas
 * methods, mode and mapping records write straight into the canvas's TDcState, and object records
 * build TGdiObject values that the canvas stores by index for later selection or deletion. The
 * helpers clamp every count a record states to what its bytes can actually hold.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "formats/metafile/metafile_players.h"
#include "io/byte_reader.h"

namespace tintavo::formats::metafile_detail {
namespace {

// The high bit of an object index marks a stock object rather than a slot in the canvas's object
// table; SelectObject and FillRgn both test it.
constexpr std::size_t kStockFlag = 0x80000000u;

// One record, type and size included; every field read past its end is 0.
class TRecord {
 public:
  // The span does not own the bytes, so the data must outlive the record; PlayEmf passes a subspan
  // of the metafile's own data.
  explicit TRecord(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t Size() const { return bytes_.size(); }
  std::int32_t I(std::size_t at) const { return io::I32LEAt(bytes_, at); }
  std::uint32_t U(std::size_t at) const { return io::U32LEAt(bytes_, at); }
  // The 16-bit read is reinterpreted as signed, so a stored 0xFFFF becomes -1, as 16-bit
  // coordinates need.
  std::int16_t S(std::size_t at) const { return static_cast<std::int16_t>(io::U16LEAt(bytes_, at)); }
  float F(std::size_t at) const {
    const std::uint32_t bits = U(at);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // NaN and infinity read as 0, which keeps transforms and angles built from these floats
    // finite.
    return std::isfinite(f) ? f : 0.0f;
  }
  // `length` bytes at `offset` from the record's start, or nothing when
  // they are not all inside the record.
  std::span<const std::uint8_t> Bytes(std::uint64_t offset, std::uint64_t length) const {
    // The test is written as a subtraction so that offset + length cannot overflow. With a
    // 100-byte record, offset 10 and a huge length fail the second test and give an empty span.
    if (offset > bytes_.size() || length > bytes_.size() - offset) return {};
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Only the low three bytes (the colour) are kept; the top byte is dropped.
TColor ColorRef(std::uint32_t v) { return v & 0xFFFFFF; }

// Points of 32-bit (`wide`) or 16-bit coordinates, as many as the record holds.
std::vector<TPointD> Points(const TRecord& r, std::size_t at, std::uint64_t count, bool wide) {
  const std::size_t each = wide ? 8 : 4;
  if (at > r.Size()) return {};
  // The count is clamped to the whole points that fit after `at`. For example, a 40-byte record
  // with 16-bit points at 28 holds (40 − 28) / 4 = 3 points, whatever the count field says. This
  // also bounds the reserve below.
  count = std::min<std::uint64_t>(count, (r.Size() - at) / each);
  std::vector<TPointD> points;
  points.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t p = at + i * each;
    if (wide)
      points.push_back({static_cast<double>(r.I(p)), static_cast<double>(r.I(p + 4))});
    else
      points.push_back({static_cast<double>(r.S(p)), static_cast<double>(r.S(p + 2))});
  }
  return points;
}

// Region data: a 32-byte header (size, type, count, bytes, bounds) and
// its rectangles.
std::vector<double> RegionRects(std::span<const std::uint8_t> data) {
  std::vector<double> rects;
  const std::uint32_t headerSize = io::U32LEAt(data, 0);
  // `headerSize` is also the offset of the first rectangle. If it is below 32 or lies past the
  // data, the result is no rectangles.
  if (headerSize < 32 || headerSize > data.size()) return rects;
  // Each rectangle is 16 bytes: four int32 values for left, top, right and bottom. With 64 bytes
  // of data and a 32-byte header, at most 2 rectangles are read, whatever the stated count.
  const std::uint64_t count = std::min<std::uint64_t>(io::U32LEAt(data, 8), (data.size() - headerSize) / 16);
  // The result is flat, four doubles per rectangle.
  rects.reserve(static_cast<std::size_t>(count * 4));
  for (std::uint64_t i = 0; i < count; ++i)
    for (int k = 0; k < 4; ++k)
      rects.push_back(io::I32LEAt(data, static_cast<std::size_t>(headerSize + i * 16 + k * 4)));
  return rects;
}

cairo_matrix_t XForm(const TRecord& r, std::size_t at) {
  cairo_matrix_t m;
  // The six floats are passed in the order cairo_matrix_init takes them: xx, yx, xy, yy, x0, y0.
  cairo_matrix_init(&m, r.F(at), r.F(at + 4), r.F(at + 8), r.F(at + 12), r.F(at + 16), r.F(at + 20));
  return m;
}

void PolyPoly(TCanvas& canvas, const TRecord& r, bool wide, bool polygon) {
  // The polygon count is at 24, the total point count at 28, then one count per polygon from 32,
  // then the points. Clamping to Size()/4 bounds both the loop and the point offset computed
  // below.
  const std::uint64_t polys = std::min<std::uint64_t>(r.U(24), r.Size() / 4);
  const std::uint64_t total = r.U(28);
  std::vector<std::uint32_t> counts;
  std::uint64_t sum = 0;
  // The loop also stops at the last whole count inside the record, so `counts` may hold fewer
  // entries than `polys`.
  for (std::uint64_t i = 0; i < polys && 32 + i * 4 + 4 <= r.Size(); ++i) {
    counts.push_back(r.U(static_cast<std::size_t>(32 + i * 4)));
    sum += counts.back();
  }
  // The points start after `polys` count slots, even when fewer counts were read. The point count
  // is the smaller of the stated total and the sum of the counts, and Points clamps it again to
  // the record.
  const auto points = Points(r, static_cast<std::size_t>(32 + polys * 4), std::min(total, sum), wide);
  if (polygon)
    canvas.PolyPolygon(points, counts);
  else
    canvas.PolyPolyline(points, counts);
}

void TextRecord(TCanvas& canvas, const TRecord& r, bool wide) {
  // rclBounds, graphics mode, scales, then the text: reference point,
  // character count, string offset, options, rectangle, spacing offset.
  const double x = r.I(36), y = r.I(40);
  const std::uint64_t chars = r.U(44);
  const std::uint32_t offString = r.U(48);
  const std::uint32_t options = r.U(52);
  double rect[4] = {static_cast<double>(r.I(56)), static_cast<double>(r.I(60)), static_cast<double>(r.I(64)),
                    static_cast<double>(r.I(68))};
  // The byte length is the character count times 1 or 2. If the whole string does not fit inside
  // the record, Bytes returns nothing and the text is empty rather than cut short.
  const auto text = r.Bytes(offString, std::min<std::uint64_t>(chars * (wide ? 2 : 1), r.Size()));
  // ANSI text is decoded with the charset of the currently selected font, so the font must be
  // selected before this record plays.
  const std::string utf8 = wide ? Utf16ToUtf8(text) : AnsiToUtf8(text, canvas.State().Font.Charset);
  // The clip or opaque rectangle is passed only when an option asks for it and it is non-empty;
  // otherwise null is passed.
  const bool hasRect = (options & (kEtoOpaque | kEtoClipped)) != 0 && rect[0] < rect[2] && rect[1] < rect[3];
  canvas.Text(x, y, utf8, options, hasRect ? rect : nullptr);
}

TGdiObject FontObject(const TRecord& r) {
  TGdiObject o;
  o.Type = TGdiObject::Kind::Font;
  o.Font.Height = r.I(12);
  o.Font.Width = r.I(16);
  o.Font.Escapement = r.I(20);
  o.Font.Weight = r.I(28);
  // The size check comes first, so a record too short for the flag byte gives false rather than
  // indexing an empty span.
  o.Font.Italic = r.Bytes(32, 1).size() == 1 && r.Bytes(32, 1)[0] != 0;
  o.Font.Underline = r.Bytes(33, 1).size() == 1 && r.Bytes(33, 1)[0] != 0;
  o.Font.StrikeOut = r.Bytes(34, 1).size() == 1 && r.Bytes(34, 1)[0] != 0;
  o.Font.Charset = r.Bytes(35, 1).size() == 1 ? r.Bytes(35, 1)[0] : 0;
  // The face name is at most 64 bytes (32 UTF-16 units) from offset 40, and fewer when the record
  // ends sooner.
  o.Font.Face = Utf16ToUtf8(r.Bytes(40, std::min<std::size_t>(64, r.Size() > 40 ? r.Size() - 40 : 0)));
  return o;
}

void PlayRecord(TCanvas& canvas, std::uint32_t type, const TRecord& r) {
  // `s` is the canvas's current state; the mode, extent and transform cases below change it in
  // place.
  TDcState& s = canvas.State();
  switch (type) {
    // Single-poly records keep the point count at 24 and the points at 28. The `true` flag on the
    // To forms continues from the current position.
    case 2: canvas.PolyBezier(Points(r, 28, r.U(24), true), false); break;    // PolyBezier
    case 3: canvas.Polygon(Points(r, 28, r.U(24), true)); break;              // Polygon
    case 4: canvas.Polyline(Points(r, 28, r.U(24), true), false); break;      // Polyline
    case 5: canvas.PolyBezier(Points(r, 28, r.U(24), true), true); break;     // PolyBezierTo
    case 6: canvas.Polyline(Points(r, 28, r.U(24), true), true); break;       // PolylineTo
    case 7: PolyPoly(canvas, r, true, false); break;                          // PolyPolyline
    case 8: PolyPoly(canvas, r, true, true); break;                           // PolyPolygon
    // Types 85–91 repeat 2–8 with 16-bit points.
    case 85: canvas.PolyBezier(Points(r, 28, r.U(24), false), false); break;  // 16-bit forms
    case 86: canvas.Polygon(Points(r, 28, r.U(24), false)); break;
    case 87: canvas.Polyline(Points(r, 28, r.U(24), false), false); break;
    case 88: canvas.PolyBezier(Points(r, 28, r.U(24), false), true); break;
    case 89: canvas.Polyline(Points(r, 28, r.U(24), false), true); break;
    case 90: PolyPoly(canvas, r, false, false); break;
    case 91: PolyPoly(canvas, r, false, true); break;
    case 56:    // PolyDraw
    case 92: {  // PolyDraw16
      const bool wide = type == 56;
      // Types follow the points, one byte each. Bytes returns an empty span when all of them are
      // not inside the record.
      const std::uint64_t count = std::min<std::uint64_t>(r.U(24), r.Size());
      const auto points = Points(r, 28, count, wide);
      const auto types = r.Bytes(28 + points.size() * (wide ? 8 : 4), points.size());
      canvas.PolyDraw(points, types);
      break;
    }
    case 9: s.WindowExtX = r.I(8); s.WindowExtY = r.I(12); break;
    case 10: s.WindowOrgX = r.I(8); s.WindowOrgY = r.I(12); break;
    case 11: s.ViewportExtX = r.I(8); s.ViewportExtY = r.I(12); break;
    case 12: s.ViewportOrgX = r.I(8); s.ViewportOrgY = r.I(12); break;
    case 31:  // ScaleViewportExtEx
    case 32:  // ScaleWindowExtEx
      // The scale ratios are x num/den at 8/12 and y num/den at 16/20, and a zero denominator
      // skips the record. An extent of 100 scaled by 3/2 becomes 150.
      if (r.I(12) != 0 && r.I(20) != 0) {
        double& ex = type == 31 ? s.ViewportExtX : s.WindowExtX;
        double& ey = type == 31 ? s.ViewportExtY : s.WindowExtY;
        ex = ex * r.I(8) / r.I(12);
        ey = ey * r.I(16) / r.I(20);
      }
      break;
    case 15: canvas.SetPixel(r.I(8), r.I(12), ColorRef(r.U(16))); break;
    case 17: s.MapMode = r.I(8); break;
    case 18: s.BkMode = r.I(8); break;
    case 19: s.FillMode = r.I(8); break;
    case 20: s.Rop2 = r.I(8); break;
    case 22: s.TextAlign = r.U(8); break;
    case 24: s.TextColor = ColorRef(r.U(8)); break;
    case 25: s.BkColor = ColorRef(r.U(8)); break;
    case 27: canvas.MoveTo(r.I(8), r.I(12)); break;
    case 54: canvas.LineTo(r.I(8), r.I(12)); break;
    case 29: canvas.ExcludeClipRect(r.I(8), r.I(12), r.I(16), r.I(20)); break;
    case 30: canvas.IntersectClipRect(r.I(8), r.I(12), r.I(16), r.I(20)); break;
    case 33: canvas.SaveDc(); break;
    // The record's index is passed through unchanged; FillRgn below passes -1 to undo its own
    // save.
    case 34: canvas.RestoreDc(r.I(8)); break;
    case 35: s.World = XForm(r, 8); break;  // SetWorldTransform
    case 36: {                               // ModifyWorldTransform
      const cairo_matrix_t m = XForm(r, 8);
      const std::uint32_t mode = r.U(32);
      cairo_matrix_t result = s.World;
      // Mode 1 resets to identity, 2 applies `m` before the current transform, 3 applies it after,
      // and 4 replaces the transform. Any other mode leaves the world transform as it was.
      if (mode == 1) cairo_matrix_init_identity(&result);
      else if (mode == 2) cairo_matrix_multiply(&result, &m, &s.World);  // the new transform first
      else if (mode == 3) cairo_matrix_multiply(&result, &s.World, &m);
      else if (mode == 4) result = m;
      s.World = result;
      break;
    }
    case 37: {  // SelectObject
      const std::uint32_t index = r.U(8);
      if (index & kStockFlag)
        canvas.SelectStockObject(index);
      else
        canvas.SelectObject(index);
      break;
    }
    case 38: {  // CreatePen: index, style, width (x, y), colour
      TGdiObject o;
      o.Type = TGdiObject::Kind::Pen;
      o.Pen.Style = r.U(12);
      // The width comes from the x of the width point, made positive; its y at 20 is not read.
      o.Pen.Width = std::abs(static_cast<double>(r.I(16)));
      o.Pen.Color = ColorRef(r.U(24));
      canvas.SetObject(r.U(8), std::move(o));
      break;
    }
    case 95: {  // ExtCreatePen: index, bitmap offsets, style, width, brush style, colour, hatch, dashes
      TGdiObject o;
      o.Type = TGdiObject::Kind::Pen;
      o.Pen.Style = r.U(28);
      o.Pen.Width = r.U(32);
      o.Pen.Color = ColorRef(r.U(40));
      // A null brush style turns the pen into a null pen and keeps the other style bits.
      if (r.U(36) == kBsNull) o.Pen.Style = (o.Pen.Style & ~kPsStyleMask) | kPsNull;
      // Dash entries start at 52. Both the count and the loop are bounded by the record's size.
      const std::uint64_t dashes = std::min<std::uint64_t>(r.U(48), r.Size() / 4);
      for (std::uint64_t i = 0; i < dashes && 52 + i * 4 + 4 <= r.Size(); ++i)
        o.Pen.Dashes.push_back(r.U(static_cast<std::size_t>(52 + i * 4)));
      canvas.SetObject(r.U(8), std::move(o));
      break;
    }
    case 39: {  // CreateBrushIndirect: index, style, colour, hatch
      TGdiObject o;
      o.Type = TGdiObject::Kind::Brush;
      o.Brush.Style = r.U(12);
      o.Brush.Color = ColorRef(r.U(16));
      o.Brush.Hatch = r.U(20);
      // Any other brush style becomes solid with the given colour.
      if (o.Brush.Style != kBsSolid && o.Brush.Style != kBsNull && o.Brush.Style != kBsHatched)
        o.Brush.Style = kBsSolid;
      canvas.SetObject(r.U(8), std::move(o));
      break;
    }
    case 93:    // CreateMonoBrush
    case 94: {  // CreateDIBPatternBrushPt: index, usage, bmi offset/size, bits offset/size
      TGdiObject o;
      o.Type = TGdiObject::Kind::Brush;
      o.Brush.Style = kBsDibPatternPt;
      // The bitmap info is at offset 16 with size 20, and the bits at offset 24 with size 28. When
      // decoding yields nothing, the brush is stored as a null brush.
      o.Brush.Pattern = canvas.DecodeDib(r.Bytes(r.U(16), r.U(20)), r.Bytes(r.U(24), r.U(28)));
      if (!o.Brush.Pattern) o.Brush.Style = kBsNull;
      canvas.SetObject(r.U(8), std::move(o));
      break;
    }
    case 82: canvas.SetObject(r.U(8), FontObject(r)); break;  // ExtCreateFontIndirectW
    case 49: {                                                // CreatePalette
      TGdiObject o;
      // Palettes still take their slot in the object table, so later selects and deletes of that
      // index reach an object.
      o.Type = TGdiObject::Kind::Other;
      canvas.SetObject(r.U(8), std::move(o));
      break;
    }
    case 40: canvas.DeleteObject(r.U(8)); break;
    case 42: canvas.Ellipse(r.I(8), r.I(12), r.I(16), r.I(20)); break;
    case 43: canvas.Rectangle(r.I(8), r.I(12), r.I(16), r.I(20)); break;
    case 44: canvas.RoundRect(r.I(8), r.I(12), r.I(16), r.I(20), r.I(24), r.I(28)); break;
    case 45:  // Arc
    case 46:  // Chord
    case 47:  // Pie
    case 55:  // ArcTo
      canvas.ArcShape(type == 45   ? TArcKind::Arc
                      : type == 46 ? TArcKind::Chord
                      : type == 47 ? TArcKind::Pie
                                   : TArcKind::ArcTo,
                      r.I(8), r.I(12), r.I(16), r.I(20), r.I(24), r.I(28), r.I(32), r.I(36));
      break;
    case 41: {  // AngleArc: centre, radius, start and sweep angles in degrees
      const double cx = r.I(8), cy = r.I(12), radius = r.U(16);
      // The angles are stored in degrees and converted to radians here.
      const double start = r.F(20) * 3.14159265358979 / 180, sweep = r.F(24) * 3.14159265358979 / 180;
      // A zero sweep draws nothing and leaves the current position alone.
      if (std::fabs(sweep) < 1e-9) break;
      const bool clockwise = s.Clockwise;
      // The sign of the sweep sets the arc direction only for this call; the saved direction is
      // restored after it. The y values subtract the sine because y grows downward: centre (0,0),
      // radius 10 and start 90° give the start point (0,−10).
      s.Clockwise = sweep < 0;
      canvas.ArcShape(TArcKind::ArcTo, cx - radius, cy - radius, cx + radius, cy + radius,
                      cx + radius * std::cos(start), cy - radius * std::sin(start),
                      cx + radius * std::cos(start + sweep), cy - radius * std::sin(start + sweep));
      s.Clockwise = clockwise;
      break;
    }
    // Direction value 2 means clockwise; any other value means counter-clockwise.
    case 57: s.Clockwise = r.I(8) == 2; break;  // SetArcDirection
    case 59: canvas.BeginPath(); break;
    case 60: canvas.EndPath(); break;
    case 61: canvas.CloseFigure(); break;
    case 62: canvas.FillPath(); break;
    case 63: canvas.StrokeAndFillPath(); break;
    case 64: canvas.StrokePath(); break;
    case 67: canvas.SelectClipPath(r.I(8)); break;
    case 68: canvas.AbortPath(); break;
    case 75: {  // ExtSelectClipRgn: data size, mode, region data
      const std::uint32_t size = r.U(8);
      const int mode = r.I(12);
      // A zero size resets the clip only in copy mode; with any other mode it does nothing.
      if (size == 0) {
        if (mode == kRgnCopy) canvas.ResetClip();
      } else {
        canvas.ClipToRegion(RegionRects(r.Bytes(16, size)), mode);
      }
      break;
    }
    case 71: {  // FillRgn: bounds, data size, brush index, region data
      const std::uint32_t brushIndex = r.U(28);
      // The record's brush is selected inside a SaveDc/RestoreDc pair to read its TLogBrush,
      // leaving the selected brush unchanged. The region data sits at 32, with its size at 24.
      TLogBrush brush = s.Brush;
      canvas.SaveDc();
      if (brushIndex & kStockFlag)
        canvas.SelectStockObject(brushIndex);
      else
        canvas.SelectObject(brushIndex);
      brush = canvas.State().Brush;
      canvas.RestoreDc(-1);
      canvas.FillRegion(RegionRects(r.Bytes(32, r.U(24))), brush);
      break;
    }
    case 74:  // PaintRgn: the selected brush
      // PaintRgn has no brush index of its own; its region data starts at 28.
      canvas.FillRegion(RegionRects(r.Bytes(28, r.U(24))), s.Brush);
      break;
    case 76:    // BitBlt
    case 77: {  // StretchBlt
      const double x = r.I(24), y = r.I(28), w = r.I(32), h = r.I(36);
      const std::uint32_t rop = r.U(40);
      const double sx = r.I(44), sy = r.I(48);
      const std::uint32_t offBmi = r.U(84), cbBmi = r.U(88), offBits = r.U(92), cbBits = r.U(96);
      // Without a bitmap the record is a pattern blit using the raster operation alone.
      if (cbBmi == 0) {
        canvas.PatBlt(x, y, w, h, rop);
      } else {
        // BitBlt copies at the destination size; StretchBlt reads the source extents at 100 and
        // 104.
        const double sw = type == 77 ? r.I(100) : w, sh = type == 77 ? r.I(104) : h;
        canvas.Blit(r.Bytes(offBmi, cbBmi), r.Bytes(offBits, cbBits), sx, sy, sw, sh, x, y, w, h, rop);
      }
      break;
    }
    case 81: {  // StretchDIBits
      // Source x, y, width and height are read at 32–44, the destination size at 72/76 and the
      // raster operation at 68.
      canvas.Blit(r.Bytes(r.U(48), r.U(52)), r.Bytes(r.U(56), r.U(60)), r.I(32), r.I(36), r.I(40), r.I(44), r.I(24),
                  r.I(28), r.I(72), r.I(76), r.U(68));
      break;
    }
    case 80: {  // SetDIBitsToDevice
      // There is no stretching here: the destination size repeats the source width and height, and
      // the raster operation is fixed.
      canvas.Blit(r.Bytes(r.U(48), r.U(52)), r.Bytes(r.U(56), r.U(60)), r.I(32), r.I(36), r.I(40), r.I(44), r.I(24),
                  r.I(28), r.I(40), r.I(44), 0xCC0020);
      break;
    }
    case 83: TextRecord(canvas, r, false); break;  // ExtTextOutA
    case 84: TextRecord(canvas, r, true); break;   // ExtTextOutW
    default: break;  // records without drawing of their own, or not known
  }
}

}  // namespace

void PlayEmf(const TMetafile& metafile, TCanvas& canvas) {
  const std::span<const std::uint8_t> data(metafile.Data);
  // The object table is sized from the header's 16-bit count at offset 56.
  canvas.ResizeObjects(io::U16LEAt(data, 56));
  std::size_t at = 0;
  // The header record is played too, and it falls through to the default case.
  while (at + 8 <= data.size()) {
    const std::uint32_t type = io::U32LEAt(data, at);
    const std::uint32_t size = io::U32LEAt(data, at + 4);
    // A size below the record header, or past the file, ends playback.
    if (size < 8 || size > data.size() - at) break;
    if (type == 14) break;  // end of file
    // Each record sees only its own bytes, so its field reads cannot reach the next record.
    PlayRecord(canvas, type, TRecord(data.subspan(at, size)));
    at += size;
  }
}

}  // namespace tintavo::formats::metafile_detail
