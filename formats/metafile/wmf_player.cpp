/*
 * Plays a WMF byte stream onto a TCanvas. PlayWmf sizes the canvas's object table from the header
 * and skips the header by its stated size. It then walks records, each with a 32-bit word count
 * and a 16-bit function number, and hands each record's parameter bytes to PlayRecord wrapped in
 * TParams. PlayRecord either sets fields of the canvas's TDcState directly (mapping, colours,
 * modes, window and viewport) or calls the canvas's drawing and object methods. The Make* helpers
 * turn creation records into TGdiObject values for AddObject, and unknown functions are passed
 * over.
 */
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/metafile/metafile_players.h"
#include "io/byte_reader.h"

namespace tintavo::formats::metafile_detail {
namespace {

constexpr std::size_t kHeaderBytes = 18;
constexpr std::size_t kRecordHeaderBytes = 6;

// One record's parameters: 16-bit words after the function number.
class TParams {
 public:
  // Words are counted from the first byte after the six-byte record header. S reads a word as
  // signed, U as unsigned, and U32 reads two words with the low one first. From returns an empty
  // span when the offset is at or past the end.
  explicit TParams(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t Size() const { return bytes_.size(); }
  std::int16_t S(std::size_t word) const { return static_cast<std::int16_t>(io::U16LEAt(bytes_, word * 2)); }
  std::uint16_t U(std::size_t word) const { return io::U16LEAt(bytes_, word * 2); }
  std::uint32_t U32(std::size_t word) const { return io::U32LEAt(bytes_, word * 2); }
  std::span<const std::uint8_t> From(std::size_t byte) const {
    return byte < bytes_.size() ? bytes_.subspan(byte) : std::span<const std::uint8_t>{};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Keeps the low 24 bits and drops the top byte: 0x010000FF gives 0x0000FF.
TColor ColorRef(std::uint32_t v) { return v & 0xFFFFFF; }

// `count` points of two 16-bit words from word `at`, as many as the record holds.
std::vector<TPointD> Points(const TParams& p, std::size_t at, std::size_t count) {
  // The count is first capped at the points the parameter bytes could hold at all. The loop then
  // stops where point i's two words would pass the end. With 20 bytes and at 1, point 3 ends at
  // byte 18 and point 4 would end at byte 22, so four points come back.
  count = std::min(count, p.Size() / 4);
  std::vector<TPointD> points;
  points.reserve(count);
  for (std::size_t i = 0; i < count && (at + 2 * i + 2) * 2 <= p.Size(); ++i)
    points.push_back({static_cast<double>(p.S(at + 2 * i)), static_cast<double>(p.S(at + 2 * i + 1))});
  return points;
}

// Word 0 is the style and word 1 the width, taken as its absolute value; words 3 and 4 are the
// colour. Word 2 is not read.
TGdiObject MakePen(const TParams& p) {
  TGdiObject o;
  o.Type = TGdiObject::Kind::Pen;
  o.Pen.Style = p.U(0);
  o.Pen.Width = std::abs(static_cast<int>(p.S(1)));
  o.Pen.Color = ColorRef(p.U32(3));
  return o;
}

// Word 0 is the style, words 1 and 2 the colour and word 3 the hatch. The three pattern styles
// become solid brushes in the record's colour.
TGdiObject MakeBrush(const TParams& p) {
  TGdiObject o;
  o.Type = TGdiObject::Kind::Brush;
  o.Brush.Style = p.U(0);
  o.Brush.Color = ColorRef(p.U32(1));
  o.Brush.Hatch = p.U(3);
  if (o.Brush.Style == kBsPattern || o.Brush.Style == kBsDibPattern || o.Brush.Style == kBsDibPatternPt)
    o.Brush.Style = kBsSolid;  // no picture came with it
  return o;
}

// Height, width, escapement and weight come from words 0, 1, 2 and 4; word 3 is not read. The
// italic, underline, strike-out and charset flags are bytes 10 to 13. The face name starts at byte
// 18, is at most 32 bytes, and is converted with charset 0 (hence CP1252) up to its first zero.
TGdiObject MakeFont(const TParams& p) {
  TGdiObject o;
  o.Type = TGdiObject::Kind::Font;
  o.Font.Height = p.S(0);
  o.Font.Width = p.S(1);
  o.Font.Escapement = p.S(2);
  o.Font.Weight = p.S(4);
  const auto bytes = p.From(10);
  o.Font.Italic = io::ByteAt(bytes, 0) != 0;
  o.Font.Underline = io::ByteAt(bytes, 1) != 0;
  o.Font.StrikeOut = io::ByteAt(bytes, 2) != 0;
  o.Font.Charset = io::ByteAt(bytes, 3);
  const auto face = p.From(18);
  o.Font.Face = AnsiToUtf8(face.subspan(0, std::min<std::size_t>(face.size(), 32)), 0);
  return o;
}

// The size of a packed DIB's header and colour table, so that its bits can
// be told from it.
std::size_t DibInfoSize(std::span<const std::uint8_t> dib) {
  // A 12-byte header has its bit depth at offset 10 and 3-byte colour entries, 2^bits of them up
  // to 8 bits: 8 bits gives 12 + 768 = 780. Other headers have the depth at 14, the compression at
  // 16 and the colours used at 32. Zero colours at 8 bits or fewer means 2^bits, and the count is
  // capped at 256 with 4 bytes each. A 40-byte header with compression 3 or 6 adds 12 or 16 bytes.
  // That branch caps the total at the DIB's size: 40 bytes, 4 bits and 0 colours give 104.
  const std::uint32_t headerSize = io::U32LEAt(dib, 0);
  if (headerSize == 12) {
    const std::uint16_t bits = io::U16LEAt(dib, 10);
    return 12 + (bits <= 8 ? (std::size_t{1} << bits) * 3 : 0);
  }
  const std::uint16_t bits = io::U16LEAt(dib, 14);
  const std::uint32_t compression = io::U32LEAt(dib, 16);
  std::size_t colors = io::U32LEAt(dib, 32);
  if (colors == 0 && bits <= 8) colors = std::size_t{1} << bits;
  colors = std::min<std::size_t>(colors, 256);
  std::size_t size = std::min<std::size_t>(headerSize, dib.size());
  if (headerSize == 40 && (compression == 3 || compression == 6)) size += compression == 3 ? 12 : 16;
  return std::min(size + colors * 4, dib.size());
}

// Splits the DIB where DibInfoSize ends and passes the source and destination rectangles and the
// rop on unchanged.
void BlitDib(TCanvas& canvas, std::span<const std::uint8_t> dib, double sx, double sy, double sw, double sh,
             double dx, double dy, double dw, double dh, std::uint32_t rop) {
  const std::size_t info = DibInfoSize(dib);
  canvas.Blit(dib.subspan(0, info), dib.subspan(info), sx, sy, sw, sh, dx, dy, dw, dh, rop);
}

// recordWords is the whole record's length in words, header included; only the two blit cases read
// it.
void PlayRecord(TCanvas& canvas, std::uint16_t function, const TParams& p, std::size_t recordWords) {
  TDcState& s = canvas.State();
  switch (function) {
    case 0x0103: s.MapMode = p.S(0); break;                                  // SetMapMode
    case 0x0201: s.BkColor = ColorRef(p.U32(0)); break;                      // SetBkColor
    case 0x0102: s.BkMode = p.S(0); break;                                   // SetBkMode
    case 0x0104: s.Rop2 = p.S(0); break;                                     // SetROP2
    case 0x0106: s.FillMode = p.S(0); break;                                 // SetPolyFillMode
    case 0x0209: s.TextColor = ColorRef(p.U32(0)); break;                    // SetTextColor
    case 0x012E: s.TextAlign = p.U(0); break;                                // SetTextAlign
    // In these records word 0 is y and word 1 is x.
    case 0x020B: s.WindowOrgY = p.S(0); s.WindowOrgX = p.S(1); break;        // SetWindowOrg
    case 0x020C: s.WindowExtY = p.S(0); s.WindowExtX = p.S(1); break;        // SetWindowExt
    case 0x020D: s.ViewportOrgY = p.S(0); s.ViewportOrgX = p.S(1); break;    // SetViewportOrg
    case 0x020E: s.ViewportExtY = p.S(0); s.ViewportExtX = p.S(1); break;    // SetViewportExt
    case 0x020F: s.WindowOrgY += p.S(0); s.WindowOrgX += p.S(1); break;      // OffsetWindowOrg
    case 0x0211: s.ViewportOrgY += p.S(0); s.ViewportOrgX += p.S(1); break;  // OffsetViewportOrg
    // Words 0 to 3 are the y divisor, y multiplier, x divisor and x multiplier: an extent of 100
    // with multiplier 2 and divisor 4 becomes 50. The record is ignored when either divisor is
    // zero.
    case 0x0410:                                                             // ScaleWindowExt
      if (p.S(0) != 0 && p.S(2) != 0) {
        s.WindowExtY = s.WindowExtY * p.S(1) / p.S(0);
        s.WindowExtX = s.WindowExtX * p.S(3) / p.S(2);
      }
      break;
    case 0x0412:  // ScaleViewportExt
      if (p.S(0) != 0 && p.S(2) != 0) {
        s.ViewportExtY = s.ViewportExtY * p.S(1) / p.S(0);
        s.ViewportExtX = s.ViewportExtX * p.S(3) / p.S(2);
      }
      break;
    case 0x0214: canvas.MoveTo(p.S(1), p.S(0)); break;  // MoveTo
    case 0x0213: canvas.LineTo(p.S(1), p.S(0)); break;  // LineTo
    // Like the shape records below, the four words are passed in reverse of their stored order.
    case 0x0415: canvas.ExcludeClipRect(p.S(3), p.S(2), p.S(1), p.S(0)); break;
    case 0x0416: canvas.IntersectClipRect(p.S(3), p.S(2), p.S(1), p.S(0)); break;
    case 0x041B: canvas.Rectangle(p.S(3), p.S(2), p.S(1), p.S(0)); break;
    case 0x0418: canvas.Ellipse(p.S(3), p.S(2), p.S(1), p.S(0)); break;
    case 0x061C: canvas.RoundRect(p.S(5), p.S(4), p.S(3), p.S(2), p.S(1), p.S(0)); break;
    case 0x0817:  // Arc
    case 0x0830:  // Chord
    case 0x081A:  // Pie
      canvas.ArcShape(function == 0x0817   ? TArcKind::Arc
                      : function == 0x0830 ? TArcKind::Chord
                                           : TArcKind::Pie,
                      p.S(7), p.S(6), p.S(5), p.S(4), p.S(3), p.S(2), p.S(1), p.S(0));
      break;
    // The colour is words 0 and 1, y is word 2 and x is word 3.
    case 0x041F: canvas.SetPixel(p.S(3), p.S(2), ColorRef(p.U32(0))); break;  // SetPixel
    // Word 0 is the point count, and the points start at word 1.
    case 0x0324: canvas.Polygon(Points(p, 1, p.U(0))); break;
    case 0x0325: canvas.Polyline(Points(p, 1, p.U(0)), false); break;
    case 0x0538: {  // PolyPolygon
      // The polygon count is capped at half the parameter bytes. The counts follow word 0, and the
      // points come after the counts. Points then trims the summed total to what the record holds,
      // so counts and points may disagree.
      const std::size_t polygons = std::min<std::size_t>(p.U(0), p.Size() / 2);
      std::vector<std::uint32_t> counts;
      std::size_t total = 0;
      for (std::size_t i = 0; i < polygons; ++i) {
        counts.push_back(p.U(1 + i));
        total += counts.back();
      }
      canvas.PolyPolygon(Points(p, 1 + polygons, total), counts);
      break;
    }
    case 0x001E: canvas.SaveDc(); break;
    case 0x0127: canvas.RestoreDc(p.S(0)); break;
    case 0x012D: canvas.SelectObject(p.U(0)); break;
    case 0x01F0: canvas.DeleteObject(p.U(0)); break;
    case 0x02FA: canvas.AddObject(MakePen(p)); break;
    case 0x02FC: canvas.AddObject(MakeBrush(p)); break;
    case 0x02FB: canvas.AddObject(MakeFont(p)); break;
    // The style and usage words are not read, and the DIB starts at byte 4. A pattern that fails
    // to decode leaves a null brush, which still takes its slot.
    case 0x0142: {  // DIBCreatePatternBrush
      TGdiObject o;
      o.Type = TGdiObject::Kind::Brush;
      const auto dib = p.From(4);
      const std::size_t info = DibInfoSize(dib);
      o.Brush.Style = kBsDibPattern;
      o.Brush.Pattern = canvas.DecodeDib(dib.subspan(0, info), dib.subspan(info));
      if (!o.Brush.Pattern) o.Brush.Style = kBsNull;
      canvas.AddObject(std::move(o));
      break;
    }
    case 0x00F7:  // CreatePalette
    case 0x01F9:  // CreatePatternBrush (device-dependent bitmap)
    case 0x06FF: {  // CreateRegion
      // Objects the player does not draw with still take their slot.
      TGdiObject o;
      o.Type = TGdiObject::Kind::Other;
      canvas.AddObject(std::move(o));
      break;
    }
    // Text length 5 pads to 3 words, so y is word 4 and x is word 5. The size test needs (1 + 3 +
    // 2) × 2 = 12 bytes or the record is dropped. The string is read in the selected font's
    // charset.
    case 0x0521: {  // TextOut: length, string (padded to words), y, x
      const std::size_t length = p.U(0);
      const std::size_t padded = (length + 1) / 2;
      if ((1 + padded + 2) * 2 > p.Size()) break;
      const auto text = p.From(2).subspan(0, length);
      canvas.Text(p.S(1 + padded + 1), p.S(1 + padded), AnsiToUtf8(text, s.Font.Charset), 0, nullptr);
      break;
    }
    // The string starts at byte 8, or at byte 16 when either flag brings a rectangle in words 4 to
    // 7. The length is cut to the bytes the record has left.
    case 0x0A32: {  // ExtTextOut: y, x, length, options, [rect], string, [dx]
      const std::size_t length = p.U(2);
      const std::uint16_t options = p.U(3);
      std::size_t at = 8;
      double rect[4];
      const bool hasRect = (options & (kEtoOpaque | kEtoClipped)) != 0;
      if (hasRect) {
        for (int i = 0; i < 4; ++i) rect[i] = p.S(4 + i);
        at += 8;
      }
      const auto text = p.From(at);
      canvas.Text(p.S(1), p.S(0), AnsiToUtf8(text.subspan(0, std::min(length, text.size())), s.Font.Charset),
                  options, hasRect ? rect : nullptr);
      break;
    }
    case 0x061D:  // PatBlt: rop, height, width, y, x
      // The rop is words 0 and 1, and the height, width, y and x follow in words 2 to 5; they are
      // passed in reverse.
      canvas.PatBlt(p.S(5), p.S(4), p.S(3), p.S(2), p.U32(0));
      break;
    case 0x0940: {  // DIBBitBlt
      // A record of exactly (0x0940 >> 8) + 3 = 12 words is taken as carrying no bitmap and drawn
      // as PatBlt from words 5 to 8. Otherwise the DIB starts at byte 16, and words 4 and 5 give
      // the size of both source and destination.
      const bool noBitmap = recordWords == static_cast<std::size_t>((function >> 8) + 3);
      if (noBitmap)
        canvas.PatBlt(p.S(8), p.S(7), p.S(6), p.S(5), p.U32(0));
      else
        BlitDib(canvas, p.From(16), p.S(3), p.S(2), p.S(5), p.S(4), p.S(7), p.S(6), p.S(5), p.S(4), p.U32(0));
      break;
    }
    case 0x0B41: {  // DIBStretchBlt
      // Here the no-bitmap size is 11 + 3 = 14 words. Otherwise the DIB starts at byte 20, the
      // source is words 2 to 5 and the destination words 6 to 9.
      const bool noBitmap = recordWords == static_cast<std::size_t>((function >> 8) + 3);
      if (noBitmap)
        canvas.PatBlt(p.S(10), p.S(9), p.S(8), p.S(7), p.U32(0));
      else
        BlitDib(canvas, p.From(20), p.S(5), p.S(4), p.S(3), p.S(2), p.S(9), p.S(8), p.S(7), p.S(6), p.U32(0));
      break;
    }
    case 0x0F43:  // StretchDIB: rop, usage, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst, DIB
      // The rop fills words 0 and 1, so every later field sits one word past its place in the
      // list, and the DIB starts at byte 22.
      BlitDib(canvas, p.From(22), p.S(6), p.S(5), p.S(4), p.S(3), p.S(10), p.S(9), p.S(8), p.S(7), p.U32(0));
      break;
    case 0x0D33: {  // SetDIBitsToDevice: usage, scans, start, yDib, xDib, h, w, yDst, xDst, DIB
      // The DIB starts at byte 18. Words 5 and 6 give the size of both source and destination, the
      // scans and start words are not read, and the rop is a constant rather than a value from the
      // record.
      BlitDib(canvas, p.From(18), p.S(4), p.S(3), p.S(6), p.S(5), p.S(8), p.S(7), p.S(6), p.S(5), 0xCC0020);
      break;
    }
    default: break;  // records without drawing of their own, or not known
  }
}

}  // namespace

void PlayWmf(const TMetafile& metafile, TCanvas& canvas) {
  const std::span<const std::uint8_t> data(metafile.Data);
  // The object table's size is the word at byte 10. The header's size in words is at byte 2,
  // doubled to bytes and never below 18.
  canvas.ResizeObjects(io::U16LEAt(data, 10));
  std::size_t at = io::U16LEAt(data, 2) * std::size_t{2};
  at = std::max(at, kHeaderBytes);
  while (at + kRecordHeaderBytes <= data.size()) {
    const std::uint32_t words = io::U32LEAt(data, at);
    const std::uint16_t function = io::U16LEAt(data, at + 4);
    // A size below the record header, or past the file, ends playback.
    if (words < 3 || words > (data.size() - at) / 2) break;
    if (function == 0) break;  // end of file
    // A count of at least 3 makes bytes at least 6, so the parameter length below cannot wrap. The
    // earlier test divides the bytes left instead of doubling the count, which keeps that test
    // from overflowing.
    const std::size_t bytes = std::size_t{words} * 2;
    PlayRecord(canvas, function, TParams(data.subspan(at + kRecordHeaderBytes, bytes - kRecordHeaderBytes)), words);
    at += bytes;
  }
}

}  // namespace tintavo::formats::metafile_detail
