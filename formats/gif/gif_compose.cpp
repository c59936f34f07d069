// The loading front's GIF load: every image up to the wanted one is read and
// drawn on a canvas of the logical screen's size, so that the result shows
// the animation as it looks at that image.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "formats/gif/gif.h"
#include "io/reader.h"

namespace tintavo::formats {
namespace {

using image::TColor;
using image::TIEBitmap;
using image::TIEPixelKind;

constexpr int kRestoreToBackground = 2;

struct Rect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

// The part of `r` inside a width × height canvas.
Rect Clip(Rect r, int width, int height) {
  const int left = std::clamp(r.Left, 0, width);
  const int top = std::clamp(r.Top, 0, height);
  const int right = std::clamp(std::int64_t(r.Left) + r.Width, std::int64_t(0), std::int64_t(width));
  const int bottom = std::clamp(std::int64_t(r.Top) + r.Height, std::int64_t(0), std::int64_t(height));
  return Rect{left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

void FillRect(TIEBitmap& canvas, Rect r, TColor color, std::uint8_t alpha) {
  r = Clip(r, canvas.Width(), canvas.Height());
  const image::TRGB c = image::ColorToRGB(color);
  TIEBitmap* alphaPlane = canvas.AlphaPlane();
  for (int y = r.Top; y < r.Top + r.Height; ++y) {
    std::uint8_t* row = canvas.Scanline(y) + std::int64_t(r.Left) * 3;
    for (int x = 0; x < r.Width; ++x, row += 3) row[0] = c.b, row[1] = c.g, row[2] = c.r;
    if (alphaPlane != nullptr) std::memset(alphaPlane->Scanline(y) + r.Left, alpha, static_cast<std::size_t>(r.Width));
  }
}

// Frames may lie anywhere on a large logical screen and leave most of it
// unwritten, so a canvas needs little file behind it, but never more than
// the sparse allowance and the caller's limits. Asked before every growth.
bool CanvasAllowed(const image::TIOParamsVals& params, std::int64_t width, std::int64_t height,
                   std::int64_t fileBytes) {
  const std::int64_t pixels = width * height;
  // 24-bit pixels plus an 8-bit alpha plane, rows padded to 4 bytes.
  const std::int64_t rowBytes = ((width * 3 + 3) & ~std::int64_t(3)) + ((width + 3) & ~std::int64_t(3));
  return image::SparseFileCanBack(pixels, fileBytes) &&
         params.Limits.Allows(width, height, image::BytesOf(height, rowBytes));
}

// A fresh width × height canvas in ie24RGB filled with `color` at `alpha`.
bool AllocateCanvas(TIEBitmap& canvas, int width, int height, TColor color, std::uint8_t alpha) {
  canvas.ReallocNeeded = true;
  if (!canvas.Allocate(width, height, image::ie24RGB)) return false;
  canvas.Fill(color);
  TIEBitmap* alphaPlane = canvas.AlphaPlane();
  if (alphaPlane == nullptr || alphaPlane->Width() != width || alphaPlane->Height() != height) return false;
  alphaPlane->Fill(alpha);
  return true;
}

// Enlarges the canvas keeping its content at the top left; the new area gets
// the background colour, opaque.
bool EnlargeCanvas(TIEBitmap& canvas, int width, int height, TColor background) {
  TIEBitmap larger;
  if (!AllocateCanvas(larger, width, height, background, 255)) return false;
  TIEBitmap* oldAlpha = canvas.AlphaPlane();
  TIEBitmap* newAlpha = larger.AlphaPlane();
  for (int y = 0; y < canvas.Height(); ++y) {
    std::memcpy(larger.Scanline(y), canvas.Scanline(y), std::size_t(canvas.Width()) * 3);
    if (oldAlpha != nullptr) std::memcpy(newAlpha->Scanline(y), oldAlpha->Scanline(y), std::size_t(canvas.Width()));
  }
  canvas.Assign(larger);
  return canvas.Width() == width && canvas.Height() == height && canvas.HasAlphaPlane();
}

// One row of a frame as blue, green, red triples.
void FrameRowToBgr(TIEBitmap& frame, int y, std::uint8_t* out) {
  const std::uint8_t* row = frame.Scanline(y);
  const int width = frame.Width();
  switch (frame.PixelFormat()) {
    case image::ie24RGB:
      std::memcpy(out, row, std::size_t(width) * 3);
      break;
    case image::ie8p: {
      const image::TRGB* palette = frame.Palette();
      const int count = frame.PaletteCount();
      for (int x = 0; x < width; ++x, out += 3) {
        const image::TRGB c = palette != nullptr && row[x] < count ? palette[row[x]] : image::TRGB{};
        out[0] = c.b, out[1] = c.g, out[2] = c.r;
      }
      break;
    }
    case image::ie1g:
      for (int x = 0; x < width; ++x, out += 3) {
        const std::uint8_t v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        out[0] = out[1] = out[2] = v;
      }
      break;
    default:
      std::memset(out, 0, std::size_t(width) * 3);
      break;
  }
}

// One row of a frame's alpha as bytes (255 without an alpha plane).
void FrameRowAlpha(TIEBitmap& frame, int y, std::uint8_t* out) {
  const int width = frame.Width();
  if (!frame.HasAlphaPlane()) {
    std::memset(out, 255, static_cast<std::size_t>(width));
    return;
  }
  TIEBitmap* alpha = frame.AlphaPlane();
  const std::uint8_t* row = alpha->Scanline(y);
  if (alpha->PixelFormat() == image::ie1g) {
    for (int x = 0; x < width; ++x) out[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
  } else {
    std::memcpy(out, row, static_cast<std::size_t>(std::min(width, alpha->Width())));
  }
}

// Draws the frame at (left, top): its alpha decides coverage, and the canvas
// alpha becomes the larger of the two.
void DrawFrame(TIEBitmap& canvas, TIEBitmap& frame, int left, int top) {
  const Rect r = Clip(Rect{left, top, frame.Width(), frame.Height()}, canvas.Width(), canvas.Height());
  if (r.Width == 0 || r.Height == 0) return;
  TIEBitmap* canvasAlpha = canvas.AlphaPlane();
  std::vector<std::uint8_t> bgr(std::size_t(frame.Width()) * 3);
  std::vector<std::uint8_t> alpha(std::size_t(frame.Width()));
  const int fromX = r.Left - left;
  for (int y = r.Top; y < r.Top + r.Height; ++y) {
    FrameRowToBgr(frame, y - top, bgr.data());
    FrameRowAlpha(frame, y - top, alpha.data());
    std::uint8_t* out = canvas.Scanline(y) + std::int64_t(r.Left) * 3;
    std::uint8_t* outAlpha = canvasAlpha->Scanline(y) + r.Left;
    for (int x = 0; x < r.Width; ++x, out += 3) {
      const int a = alpha[fromX + x];
      const std::uint8_t* in = &bgr[std::size_t(fromX + x) * 3];
      if (a == 255) {
        out[0] = in[0], out[1] = in[1], out[2] = in[2];
      } else if (a != 0) {
        for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((in[c] * a + out[c] * (255 - a) + 127) / 255);
      }
      outAlpha[x] = std::max<std::uint8_t>(outAlpha[x], static_cast<std::uint8_t>(a));
    }
  }
}

// A composed canvas takes the pixel format of the image last drawn only when
// that loses nothing: a colour canvas is never dithered to two colours or cut
// down to a 256-colour palette.
bool FitsPixelFormat(TIEBitmap& canvas, TIEPixelKind format) {
  if (format == image::ie24RGB) return true;
  if (format != image::ie1g && format != image::ie8p) return false;
  std::set<std::uint32_t> colors;
  for (int y = 0; y < canvas.Height(); ++y) {
    const std::uint8_t* p = canvas.Scanline(y);
    for (int x = 0; x < canvas.Width(); ++x, p += 3) {
      const std::uint32_t key = p[0] | (p[1] << 8) | (std::uint32_t(p[2]) << 16);
      if (format == image::ie1g) {
        if (key != 0 && key != 0xFFFFFF) return false;
      } else if (colors.insert(key).second && colors.size() > 256) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

void GIFReadStep(io::TIEReadContext& context) {
  image::TIOParamsVals& params = context.Params;
  TIEBitmap& front = context.Bitmap;
  io::TIEStream& stream = context.Stream;
  const int target = params.GifImageIndex;
  const std::int64_t start = stream.Position();
  const std::int64_t fileBytes = stream.Size() - start;

  io::TIEProgressRec& frontProgress = context.Progress;
  io::TIEProgressRec silent;
  silent.Aborting = frontProgress.Aborting;
  silent.Failure = frontProgress.Failure;
  io::TIEProgressRec& progress = target < 1 ? frontProgress : silent;
  auto aborting = [&] { return frontProgress.IsAborting(); };

  TIEBitmap canvas;
  bool canvasReady = false;
  int previousDisposal = 0;
  Rect previous;
  std::vector<std::string> comments;
  TIEBitmap* completed = nullptr;
  TIEPixelKind completedFormat = image::ieEmpty;
  int count = 0;

  for (int i = 0;; ++i) {
    stream.SetPosition(start);
    params.SetImageIndex(i);
    // The first image is read straight into the front buffer: the reader
    // touches its pixels only once the image data has been decoded, so a
    // failed first image still leaves the former picture.
    // Later images each get a fresh buffer: one reused would keep the alpha
    // plane of an earlier transparent image and draw an opaque one through it.
    TIEBitmap laterFrame;
    TIEBitmap& frame = i == 0 ? front : laterFrame;
    std::unique_ptr<image::TIEMask> mask;
    GIFReadStream(stream, frame, params, progress, count, false, mask, false);
    // Every walk meets every comment: keep those of the first walk only.
    if (i == 0)
      comments = params.GifComments;
    else
      params.GifComments = comments;
    const TIEPixelKind frameFormat = frame.PixelFormat();
    io::ApplyDefaultDpi(params);
    const int targetWidth = std::max(params.GifScreenWidth, frame.Width());
    const int targetHeight = std::max(params.GifScreenHeight, frame.Height());
    if (mask) frame.LoadAlphaFromMask(mask.get());

    TIEBitmap* result = &frame;
    if (count > 1 && !aborting()) {
      const image::TColor background = params.GifBackground;
      if (previousDisposal == kRestoreToBackground && canvasReady) FillRect(canvas, previous, background, 0);
      bool ready = CanvasAllowed(params, std::max(targetWidth, canvasReady ? canvas.Width() : 0),
                                 std::max(targetHeight, canvasReady ? canvas.Height() : 0), fileBytes);
      if (ready && !canvasReady) {
        ready = AllocateCanvas(canvas, targetWidth, targetHeight, background, 0);
        canvasReady = ready;
      } else if (ready) {
        if (canvas.PixelFormat() != image::ie24RGB) canvas.ChangePixelFormat(image::ie24RGB);
        if (canvas.Width() < targetWidth || canvas.Height() < targetHeight)
          ready = EnlargeCanvas(canvas, std::max(canvas.Width(), targetWidth),
                                std::max(canvas.Height(), targetHeight), background);
      }
      if (!ready) {
        frontProgress.Fail(image::TIEFailureKind::OverLimit, "the animation's canvas is larger than the file backs");
      } else {
        DrawFrame(canvas, frame, params.GifLeft, params.GifTop);
        previous = Rect{params.GifLeft, params.GifTop, frame.Width(), frame.Height()};
        previousDisposal = params.GifDisposal;
        result = &canvas;
        params.GifDisposal = kRestoreToBackground;
        params.GifLeft = 0;
        params.GifTop = 0;
      }
    }
    if (aborting()) break;
    if (count > 0) {
      // The front buffer takes the last completed result once, after the
      // loop: a failing image never touches the canvas it left.
      completed = result;
      completedFormat = frameFormat;
      // A later image's own buffer ends with this pass.
      if (completed == &laterFrame) {
        front.Assign(laterFrame);
        completed = &front;
      }
      frontProgress.Report(static_cast<int>(std::int64_t(i) * 100 / count));
    }
    if (i + 1 >= count || i == target) break;
  }
  if (completed != nullptr) {
    if (completed != &front) front.Assign(*completed);
    if (completed == &front || FitsPixelFormat(canvas, completedFormat)) front.ChangePixelFormat(completedFormat);
  }
  // The record describes the picture handed back: a composed canvas at its
  // own size.
  if (completed != nullptr && completed != &front) {
    params.Width = front.Width();
    params.Height = front.Height();
  }
  params.SetImageIndex(target);
  context.NewBackground = params.GifTransparent ? params.GifTransparentColor : params.GifBackground;
}

}  // namespace tintavo::formats
