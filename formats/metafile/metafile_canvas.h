#pragma once

// The drawing state and primitives the Windows and enhanced metafile players
// share: a device context's mapping, objects and modes played onto a Cairo
// surface. Coordinates handed to the primitives are logical units; the
// canvas maps them through the world transform, the page (mapping mode,
// window and viewport) and the base transform that puts the picture frame
// onto the output raster.

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/limits.h"
#include "image/pixel_format.h"

namespace tintavo::formats::metafile_detail {

using image::TColor;

// GDI constants the records carry.
enum : std::uint32_t {
  kPsSolid = 0, kPsDash = 1, kPsDot = 2, kPsDashDot = 3, kPsDashDotDot = 4, kPsNull = 5,
  kPsInsideFrame = 6, kPsUserStyle = 7, kPsStyleMask = 0x0F,
  kPsEndCapSquare = 0x100, kPsEndCapFlat = 0x200, kPsEndCapMask = 0xF00,
  kPsJoinBevel = 0x1000, kPsJoinMiter = 0x2000, kPsJoinMask = 0xF000,
  kPsGeometric = 0x10000,
};
enum : std::uint32_t {
  kBsSolid = 0, kBsNull = 1, kBsHatched = 2, kBsPattern = 3, kBsDibPattern = 5, kBsDibPatternPt = 6,
};
enum : int {
  kMmText = 1, kMmLoMetric = 2, kMmHiMetric = 3, kMmLoEnglish = 4, kMmHiEnglish = 5, kMmTwips = 6,
  kMmIsotropic = 7, kMmAnisotropic = 8,
};
enum : int { kTransparent = 1, kOpaque = 2 };
enum : int { kAlternate = 1, kWinding = 2 };
enum : int { kR2CopyPen = 13, kR2Nop = 11 };
enum : std::uint32_t {
  kTaUpdateCp = 1, kTaRight = 2, kTaCenter = 6, kTaHorizontalMask = 6,
  kTaBottom = 8, kTaBaseline = 24, kTaVerticalMask = 24,
};
enum : std::uint32_t { kEtoOpaque = 2, kEtoClipped = 4 };
enum : int { kRgnAnd = 1, kRgnOr = 2, kRgnXor = 3, kRgnDiff = 4, kRgnCopy = 5 };
enum class TArcKind { Arc, ArcTo, Chord, Pie };

struct TLogPen {
  std::uint32_t Style = kPsSolid;
  // Logical units; 0 draws one device pixel wide.
  double Width = 0;
  TColor Color = 0;
  std::vector<double> Dashes;  // PS_USERSTYLE lengths, logical units
};

struct TLogBrush {
  std::uint32_t Style = kBsSolid;
  TColor Color = 0xFFFFFF;
  std::uint32_t Hatch = 0;
  // A pattern brush's picture, shared by the brush's copies.
  std::shared_ptr<cairo_surface_t> Pattern;
};

struct TLogFont {
  int Height = 0;
  int Width = 0;
  int Escapement = 0;  // tenths of a degree, anticlockwise
  int Weight = 400;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  int Charset = 0;
  std::string Face;  // UTF-8
};

struct TGdiObject {
  enum class Kind { Empty, Pen, Brush, Font, Other };
  Kind Type = Kind::Empty;
  TLogPen Pen;
  TLogBrush Brush;
  TLogFont Font;
};

struct TPointD {
  double X = 0;
  double Y = 0;
};

// One device context's state: what SaveDC keeps and RestoreDC brings back.
struct TDcState {
  TLogPen Pen;
  TLogBrush Brush;
  TLogFont Font;
  int MapMode = kMmText;
  double WindowOrgX = 0, WindowOrgY = 0, WindowExtX = 1, WindowExtY = 1;
  double ViewportOrgX = 0, ViewportOrgY = 0, ViewportExtX = 1, ViewportExtY = 1;
  cairo_matrix_t World{1, 0, 0, 1, 0, 0};
  TColor TextColor = 0;
  TColor BkColor = 0xFFFFFF;
  int BkMode = kOpaque;
  int FillMode = kAlternate;
  int Rop2 = kR2CopyPen;
  std::uint32_t TextAlign = 0;
  TPointD Current;
  bool Clockwise = false;
};

// Where the picture's logical space lands on the output raster.
struct TCanvasSetup {
  // Reference-device pixels (or Windows metafile units) → output pixels.
  cairo_matrix_t Base{1, 0, 0, 1, 0, 0};
  // Reference-device pixels per millimetre, for the metric mapping modes.
  double PixelsPerMmX = 96 / 25.4;
  double PixelsPerMmY = 96 / 25.4;
  // Limits passed on to the bitmaps the records carry.
  image::TIELimits Limits;
};

class TCanvas {
 public:
  TCanvas(cairo_t* cr, int width, int height, const TCanvasSetup& setup);
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TDcState& State() { return state_; }

  // Object table. Indices outside the table are ignored.
  void ResizeObjects(std::size_t count);
  std::size_t ObjectCount() const { return objects_.size(); }
  // Puts an object in the lowest free slot (Windows metafiles); false when
  // the table is full.
  bool AddObject(TGdiObject object);
  void SetObject(std::size_t index, TGdiObject object);
  void SelectObject(std::size_t index);
  void DeleteObject(std::size_t index);
  // Enhanced metafiles' stock objects (index with the top bit set).
  void SelectStockObject(std::uint32_t stock);

  void SaveDc();
  void RestoreDc(int which);

  // Mapping.
  void SetMapMode(int mode) { state_.MapMode = mode; }
  TPointD ToDevice(double x, double y) const;
  // A logical length along x / y in output pixels.
  double DeviceScale() const;

  // Drawing, in logical coordinates.
  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  void Polyline(std::span<const TPointD> points, bool fromCurrent);
  void Polygon(std::span<const TPointD> points);
  void PolyPolygon(std::span<const TPointD> points, std::span<const std::uint32_t> counts);
  void PolyPolyline(std::span<const TPointD> points, std::span<const std::uint32_t> counts);
  void PolyBezier(std::span<const TPointD> points, bool fromCurrent);
  // Path point types of PolyDraw.
  void PolyDraw(std::span<const TPointD> points, std::span<const std::uint8_t> types);
  void Rectangle(double left, double top, double right, double bottom);
  void RoundRect(double left, double top, double right, double bottom, double cornerW, double cornerH);
  void Ellipse(double left, double top, double right, double bottom);
  void ArcShape(TArcKind kind, double left, double top, double right, double bottom, double xStart, double yStart,
                double xEnd, double yEnd);
  void SetPixel(double x, double y, TColor color);
  // Text already converted to UTF-8. `rect` (logical) is filled with the
  // background colour for ETO_OPAQUE and clips for ETO_CLIPPED.
  void Text(double x, double y, const std::string& utf8, std::uint32_t options, const double* rect);
  // A device-independent bitmap (BITMAPINFO then bits) drawn from the
  // source rectangle (in DIB pixels, from the top row when `srcFromTop`,
  // else from the bottom one as Windows counts bottom-up DIBs) onto the
  // logical destination rectangle with a ternary raster operation.
  void Blit(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits, double srcX, double srcY,
            double srcW, double srcH, double dstX, double dstY, double dstW, double dstH, std::uint32_t rop);
  // A raster operation without a source (PatBlt, BitBlt without bitmap).
  void PatBlt(double x, double y, double w, double h, std::uint32_t rop);
  // Makes a pattern brush from a DIB; null when it does not decode.
  std::shared_ptr<cairo_surface_t> DecodeDib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits);

  // Clipping.
  void IntersectClipRect(double left, double top, double right, double bottom);
  void ExcludeClipRect(double left, double top, double right, double bottom);
  void ResetClip();
  // Rectangles in reference-device units (region data).
  void ClipToRegion(std::span<const double> rects, int mode);
  void FillRegion(std::span<const double> rects, const TLogBrush& brush);

  // Paths.
  void BeginPath();
  void EndPath();
  void AbortPath();
  void CloseFigure();
  void FillPath();
  void StrokePath();
  void StrokeAndFillPath();
  void SelectClipPath(int mode);

  // Ends playback: unwinds saved states.
  void Finish();

 private:
  // Builds the selected font at the current size and matrix and makes it the
  // context's; false, with nothing kept, when cairo could not build it.
  bool UseScaledFont();
  void AddRegionRects(std::span<const double> rects);
  void BeginShape();
  // Fills and strokes the current path as the pen, brush and ROP2 say
  // (nothing is drawn while a path is being recorded).
  void FinishShape(bool fill, bool stroke);
  void DrawPath(bool fill, bool stroke);
  std::size_t StartFigure(std::span<const TPointD> points, bool fromCurrent);
  void AddFigures(std::span<const TPointD> points, std::span<const std::uint32_t> counts, bool close);
  void FillCurrent(const TLogBrush& brush, bool preserve);
  void StrokeCurrent(bool preserve);
  bool SetRop2Source(TColor color);
  void SetBrushSource(const TLogBrush& brush);
  void AddEllipse(double cx, double cy, double rx, double ry);
  cairo_matrix_t PageMatrix() const;
  cairo_matrix_t FullMatrix() const;
  void ApplyRasterOp(std::uint32_t rop, cairo_surface_t* source, double x, double y, double w, double h);

  cairo_t* cr_;
  int width_;
  int height_;
  TCanvasSetup setup_;
  TDcState state_;
  std::vector<TDcState> saved_;
  std::vector<TGdiObject> objects_;
  bool inPath_ = false;
  cairo_path_t* path_ = nullptr;
};

// UTF-16LE code units to UTF-8.
std::string Utf16ToUtf8(std::span<const std::uint8_t> bytes);
// Single- or double-byte text in the code page of a font's character set.
std::string AnsiToUtf8(std::span<const std::uint8_t> bytes, int charset);

}  // namespace tintavo::formats::metafile_detail
