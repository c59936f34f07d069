#include "formats/metafile/metafile.h"

#include <cairo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "formats/metafile/metafile_canvas.h"
#include "formats/metafile/metafile_players.h"
#include "image/owned.h"
#include "image/settings.h"
#include "io/byte_reader.h"
#include "io/errors.h"
#include "io/file_types.h"

namespace tintavo::formats {
namespace {

constexpr std::uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr std::size_t kPlaceableHeaderSize = 22;
constexpr std::size_t kWmfHeaderSize = 18;
constexpr std::uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr std::size_t kEmfHeaderSize = 88;
// More than this many bytes must remain for the enhanced header test.
constexpr std::int64_t kEmfMinRemaining = 100;
constexpr int kPixelsPerInch = 96;
// The colour the second rendering starts from: red 3, green 2, blue 1.
constexpr image::TColor kKeyColor = 0x010203;

// a × b ÷ c rounded to the nearest, as the home platform's MulDiv does;
// 0 when c is 0 or the result does not fit.
std::int64_t MulDiv(std::int64_t a, std::int64_t b, std::int64_t c) {
  if (c == 0) return 0;
  const long double r = std::round(static_cast<long double>(a) * b / c);
  if (!(std::fabs(r) < 2147483647.0L)) return 0;
  return static_cast<std::int64_t>(r);
}

std::uint16_t PlaceableChecksum(std::span<const std::uint8_t> header) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum ^= io::U16LEAt(header, i);
  return sum;
}

bool PlaceableHeaderValid(std::span<const std::uint8_t> header) {
  return header.size() >= kPlaceableHeaderSize && io::U32LEAt(header, 0) == kPlaceableKey &&
         io::U16LEAt(header, 20) == PlaceableChecksum(header);
}

bool EmfHeaderStart(std::span<const std::uint8_t> head, std::int64_t remaining) {
  return remaining > kEmfMinRemaining && head.size() >= 44 && io::U32LEAt(head, 0) == 1 &&
         io::U32LEAt(head, 40) == kEmfSignature;
}

// A Windows metafile without the placeable header names its extent in its
// records: the first SetWindowExt, from the SetWindowOrg before it (or the
// origin). Records are walked by their sizes and never past the data. False
// when none sets an extent.
bool WindowFromRecords(TMetafile& mf) {
  constexpr std::uint16_t kSetWindowOrg = 0x020B;
  constexpr std::uint16_t kSetWindowExt = 0x020C;
  constexpr std::size_t kRecordHead = 6;  // size in words, function
  const std::span<const std::uint8_t> data(mf.Data);
  int orgX = 0, orgY = 0;
  std::size_t at = kWmfHeaderSize;
  while (at + kRecordHead <= data.size()) {
    const std::uint64_t bytes = std::uint64_t{io::U32LEAt(data, at)} * 2;
    const std::uint16_t function = io::U16LEAt(data, at + 4);
    if (bytes < kRecordHead || function == 0 || bytes > data.size() - at) break;
    if ((function == kSetWindowOrg || function == kSetWindowExt) && bytes >= kRecordHead + 4) {
      // Parameters are stored last first: y, then x.
      const int y = static_cast<std::int16_t>(io::U16LEAt(data, at + kRecordHead));
      const int x = static_cast<std::int16_t>(io::U16LEAt(data, at + kRecordHead + 2));
      if (function == kSetWindowOrg) {
        orgX = x;
        orgY = y;
      } else {
        mf.BoxLeft = orgX;
        mf.BoxTop = orgY;
        mf.BoxRight = orgX + x;
        mf.BoxBottom = orgY + y;
        mf.UnitsPerInch = kPixelsPerInch;
        return true;
      }
    }
    at += static_cast<std::size_t>(bytes);
  }
  return false;
}

std::int64_t Remaining(io::TIEStream& stream) { return std::max<std::int64_t>(0, stream.Size() - stream.Position()); }

// Reads up to `count` bytes at the position and goes back.
std::vector<std::uint8_t> Peek(io::TIEStream& stream, std::size_t count) {
  const std::int64_t start = stream.Position();
  std::vector<std::uint8_t> bytes(count);
  const std::int64_t got = stream.Read(bytes.data(), static_cast<std::int64_t>(count));
  bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, got)));
  stream.SetPosition(start);
  return bytes;
}

using metafile_detail::TCanvas;
using metafile_detail::TCanvasSetup;
using SurfacePtr = image::TOwned<cairo_surface_t, cairo_surface_destroy>;

// Plays the metafile onto `surface`, filled with `fill` first, which holds
// the picture's rows from `top` on. The canvas works in the whole picture's
// pixels; the surface's device offset puts its rows in place, so every band
// draws what the same rows of one whole raster would hold.
void Render(const TMetafile& mf, cairo_surface_t* surface, int top, int width, int height, image::TColor fill,
            const image::TIELimits& limits) {
  cairo_surface_set_device_offset(surface, 0, -static_cast<double>(top));
  // Owned, so that a player that throws leaves nothing behind; destroyed
  // after the canvas drawing on it.
  const image::TOwned<cairo_t, cairo_destroy> context(cairo_create(surface));
  cairo_t* cr = context.get();
  cairo_set_source_rgb(cr, image::ColorRed(fill) / 255.0, image::ColorGreen(fill) / 255.0,
                       image::ColorBlue(fill) / 255.0);
  cairo_paint(cr);

  TCanvasSetup setup;
  setup.Limits = limits;
  if (mf.Enhanced) {
    // The frame (0.01 mm) in reference-device pixels lands on the raster.
    const double ppmX = static_cast<double>(mf.DevicePixelsX) / mf.DeviceMillimetresX;
    const double ppmY = static_cast<double>(mf.DevicePixelsY) / mf.DeviceMillimetresY;
    setup.PixelsPerMmX = ppmX;
    setup.PixelsPerMmY = ppmY;
    const double left = mf.FrameLeft / 100.0 * ppmX, frameTop = mf.FrameTop / 100.0 * ppmY;
    const double frameW = (static_cast<double>(mf.FrameRight) - mf.FrameLeft) / 100.0 * ppmX;
    const double frameH = (static_cast<double>(mf.FrameBottom) - mf.FrameTop) / 100.0 * ppmY;
    cairo_matrix_init_scale(&setup.Base, width / frameW, height / frameH);
    cairo_matrix_translate(&setup.Base, -left, -frameTop);
    TCanvas canvas(cr, width, height, setup);
    metafile_detail::PlayEmf(mf, canvas);
    canvas.Finish();
  } else {
    // Windows metafiles are played with the anisotropic mapping, the window
    // on the bounding box and the viewport on the whole raster.
    const double boxW = static_cast<double>(mf.BoxRight) - mf.BoxLeft;
    const double boxH = static_cast<double>(mf.BoxBottom) - mf.BoxTop;
    setup.PixelsPerMmX = setup.PixelsPerMmY = mf.UnitsPerInch / 25.4;
    cairo_matrix_init_scale(&setup.Base, width / boxW, height / boxH);
    TCanvas canvas(cr, width, height, setup);
    auto& s = canvas.State();
    s.MapMode = metafile_detail::kMmAnisotropic;
    s.WindowOrgX = mf.BoxLeft;
    s.WindowOrgY = mf.BoxTop;
    s.WindowExtX = s.ViewportExtX = boxW;
    s.WindowExtY = s.ViewportExtY = boxH;
    metafile_detail::PlayWmf(mf, canvas);
    canvas.Finish();
  }
  cairo_surface_flush(surface);
}

// Anonymous memory of our own, unmapped unless handed over. From a huge
// page up it starts on a huge-page boundary and asks for huge pages: a fresh
// 4 KiB page costs a fault, and a picture's worth of them costs more than
// drawing a simple picture.
class TAnonymousPages {
 public:
  explicit TAnonymousPages(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    const bool huge = bytes >= kHugePage && bytes <= SIZE_MAX - kHugePage;
    const std::size_t reserved = huge ? bytes + kHugePage : bytes;
    void* p = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<std::uint8_t*>(p);
    size_ = reserved;
    if (!huge) return;
    // Keeps the aligned part and gives the rest back.
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::size_t head = ((start + kHugePage - 1) & ~(kHugePage - 1)) - start;
    if (head > 0) ::munmap(data_, head);
    data_ += head;
    size_ = reserved - head;
    Shrink(bytes);
#ifdef MADV_HUGEPAGE
    ::madvise(data_, size_, MADV_HUGEPAGE);
#endif
  }
  TAnonymousPages(const TAnonymousPages&) = delete;
  TAnonymousPages& operator=(const TAnonymousPages&) = delete;
  ~TAnonymousPages() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  // Gives back the pages past the first `bytes` (rounded up to a page).
  void Shrink(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t keep = (bytes + page - 1) / page * page;
    if (data_ == nullptr || keep >= size_) return;
    if (::munmap(data_ + keep, size_ - keep) == 0) size_ = keep;
  }
  // The pages are the new owner's to unmap.
  void Release() { data_ = nullptr; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Where the two renderings land. Cairo draws 32-bit pixels and the buffer
// keeps 24, so a whole-picture Cairo raster beside the buffer would cost
// 4 + 3 bytes a pixel. Instead the picture's first `MainRows` rows are drawn
// as 32-bit pixels straight into memory that ends up holding the buffer's
// rows (our own pages the buffer then adopts, or the buffer's own rows when
// it cannot adopt them, a device bitmap), and packed to 24 bits in place;
// only the rows that do not fit there get a Cairo raster of their own.
struct TRaster {
  int Width = 0, Height = 0;
  std::uint8_t* Main = nullptr;  // 32-bit rows 0 .. MainRows - 1, Stride apart
  int MainRows = 0;
  std::size_t Stride = 0;
  SurfacePtr Rest;  // rows MainRows .. Height - 1

  // Row y's pixels (Cairo's native-endian 0x00RRGGBB words).
  const std::uint8_t* Row(int y) const {
    if (y < MainRows) return Main + static_cast<std::size_t>(y) * Stride;
    return cairo_image_surface_get_data(Rest.get()) +
           static_cast<std::ptrdiff_t>(y - MainRows) * cairo_image_surface_get_stride(Rest.get());
  }

  bool Play(const TMetafile& mf, image::TColor fill, const image::TIELimits& limits) const {
    if (MainRows > 0) {
      SurfacePtr main(cairo_image_surface_create_for_data(Main, CAIRO_FORMAT_RGB24, Width, MainRows,
                                                          static_cast<int>(Stride)));
      if (cairo_surface_status(main.get()) != CAIRO_STATUS_SUCCESS) return false;
      Render(mf, main.get(), 0, Width, Height, fill, limits);
    }
    if (Rest) Render(mf, Rest.get(), MainRows, Width, Height, fill, limits);
    return true;
  }
};

// The rows past `mainRows` in a raster of their own; false when it cannot
// be had.
bool MakeRest(TRaster& raster) {
  if (raster.MainRows >= raster.Height) return true;
  raster.Rest.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, raster.Width, raster.Height - raster.MainRows));
  return cairo_surface_status(raster.Rest.get()) == CAIRO_STATUS_SUCCESS;
}

std::uint32_t PixelAt(const std::uint8_t* row, int x) {
  std::uint32_t p;
  std::memcpy(&p, row + 4 * static_cast<std::size_t>(x), 4);
  return p;
}

// Packs one row of 32-bit pixels to blue, green, red. `dst` may start in
// the source row itself (never after it): each pixel is read before the
// three bytes it becomes are written, and they never pass the next one.
void PackRow(const std::uint8_t* src, std::uint8_t* dst, int width, std::size_t rowBytes) {
  for (int x = 0; x < width; ++x) {
    const std::uint32_t p = PixelAt(src, x);
    dst[3 * x] = static_cast<std::uint8_t>(p);
    dst[3 * x + 1] = static_cast<std::uint8_t>(p >> 8);
    dst[3 * x + 2] = static_cast<std::uint8_t>(p >> 16);
  }
  std::memset(dst + 3 * static_cast<std::size_t>(width), 0, rowBytes - 3 * static_cast<std::size_t>(width));
}

// Packs the rendering into 24-bit rows `rowBytes` apart from `dst` on: the
// main rows in place first, then the rest after them. Frees the rest.
void PackInto(TRaster& raster, std::uint8_t* dst, std::size_t rowBytes) {
  for (int y = 0; y < raster.Height; ++y)
    PackRow(raster.Row(y), dst + static_cast<std::size_t>(y) * rowBytes, raster.Width, rowBytes);
  raster.Rest.reset();
}

// The key pass's verdict, a bit a pixel (set where the drawing left the key
// colour): an eighth of the alpha plane, which is made only once the Cairo
// rasters are gone.
class TUntouched {
 public:
  bool Allocate(int width, int height) {
    rowBytes_ = (static_cast<std::size_t>(width) + 7) / 8;
    bits_.reset(new (std::nothrow) std::uint8_t[rowBytes_ * static_cast<std::size_t>(height)]());
    return bits_ != nullptr;
  }
  // Marks the pixels of row y whose colour is `key`; false when there are
  // none.
  bool Scan(const std::uint8_t* row, int y, int width, std::uint32_t key) {
    std::uint8_t* bits = bits_.get() + static_cast<std::size_t>(y) * rowBytes_;
    std::uint8_t any = 0;
    for (int x0 = 0; x0 < width; x0 += 8) {
      const int n = std::min(8, width - x0);
      std::uint8_t byte = 0;
      for (int k = 0; k < n; ++k)
        byte = static_cast<std::uint8_t>(byte | (((PixelAt(row, x0 + k) & 0xFFFFFF) == key) << (7 - k)));
      bits[x0 >> 3] = byte;
      any |= byte;
    }
    return any != 0;
  }
  void Write(std::uint8_t* alpha, int y, int width) const {
    const std::uint8_t* bits = bits_.get() + static_cast<std::size_t>(y) * rowBytes_;
    for (int x0 = 0; x0 < width; x0 += 8) {
      const int n = std::min(8, width - x0);
      const std::uint8_t byte = bits[x0 >> 3];
      if (byte == 0) {
        std::memset(alpha + x0, 255, static_cast<std::size_t>(n));
        continue;
      }
      for (int k = 0; k < n; ++k) alpha[x0 + k] = (byte & (0x80 >> k)) != 0 ? 0 : 255;
    }
  }

 private:
  std::unique_ptr<std::uint8_t[]> bits_;
  std::size_t rowBytes_ = 0;
};

}  // namespace

int TMetafile::NaturalWidth() const {
  if (Enhanced)
    return static_cast<int>(
        MulDiv(static_cast<std::int64_t>(FrameRight) - FrameLeft, DevicePixelsX, std::int64_t{DeviceMillimetresX} * 100));
  const std::int64_t hundredths = MulDiv(std::int64_t{BoxRight} - BoxLeft, 2540, UnitsPerInch);
  return static_cast<int>(MulDiv(hundredths, kPixelsPerInch, 2540));
}

int TMetafile::NaturalHeight() const {
  if (Enhanced)
    return static_cast<int>(
        MulDiv(static_cast<std::int64_t>(FrameBottom) - FrameTop, DevicePixelsY, std::int64_t{DeviceMillimetresY} * 100));
  const std::int64_t hundredths = MulDiv(std::int64_t{BoxBottom} - BoxTop, 2540, UnitsPerInch);
  return static_cast<int>(MulDiv(hundredths, kPixelsPerInch, 2540));
}

TMetafile LoadMetafile(io::TIEStream& stream) {
  TMetafile mf;
  const std::int64_t remaining = Remaining(stream);
  const std::vector<std::uint8_t> head = Peek(stream, kEmfHeaderSize);
  if (EmfHeaderStart(head, remaining)) {
    // The header's byte count says how much to read; a file shorter than
    // that is a read error, as the stream's checked read reports it.
    const std::uint32_t bytes = io::U32LEAt(head, 48);
    if (bytes > remaining) throw io::EReadError();
    const std::uint32_t headerSize = io::U32LEAt(head, 4);
    if (bytes < kEmfHeaderSize || headerSize < kEmfHeaderSize || headerSize > bytes) throw io::EInvalidGraphic();
    mf.Enhanced = true;
    mf.Data.resize(bytes);
    stream.ReadBuffer(mf.Data.data(), bytes);
    mf.FrameLeft = io::I32LEAt(head, 24);
    mf.FrameTop = io::I32LEAt(head, 28);
    mf.FrameRight = io::I32LEAt(head, 32);
    mf.FrameBottom = io::I32LEAt(head, 36);
    mf.DevicePixelsX = io::I32LEAt(head, 72);
    mf.DevicePixelsY = io::I32LEAt(head, 76);
    mf.DeviceMillimetresX = io::I32LEAt(head, 80);
    mf.DeviceMillimetresY = io::I32LEAt(head, 84);
    // Without a reference device the frame has no size in pixels.
    if (mf.DevicePixelsX <= 0 || mf.DevicePixelsY <= 0 || mf.DeviceMillimetresX <= 0 || mf.DeviceMillimetresY <= 0)
      throw io::EInvalidGraphic();
    return mf;
  }

  const std::vector<std::uint8_t> first = Peek(stream, kPlaceableHeaderSize);
  const bool placeable = PlaceableHeaderValid(first);
  if (placeable) {
    stream.SetPosition(stream.Position() + static_cast<std::int64_t>(kPlaceableHeaderSize));
    mf.BoxLeft = static_cast<std::int16_t>(io::U16LEAt(first, 6));
    mf.BoxTop = static_cast<std::int16_t>(io::U16LEAt(first, 8));
    mf.BoxRight = static_cast<std::int16_t>(io::U16LEAt(first, 10));
    mf.BoxBottom = static_cast<std::int16_t>(io::U16LEAt(first, 12));
    const std::uint16_t inch = io::U16LEAt(first, 14);
    mf.UnitsPerInch = inch == 0 ? kPixelsPerInch : inch;
  }
  const std::int64_t rest = Remaining(stream);
  mf.Data.resize(static_cast<std::size_t>(rest));
  if (rest > 0) stream.ReadBuffer(mf.Data.data(), rest);
  // The Windows metafile header: type 1 (memory) or 2 (disk), 9 words long.
  const std::uint16_t type = mf.Data.size() >= kWmfHeaderSize ? io::U16LEAt(mf.Data, 0) : 0;
  if (mf.Data.size() < kWmfHeaderSize || (type != 1 && type != 2) || io::U16LEAt(mf.Data, 2) != 9)
    throw io::EInvalidGraphic();
  // Without the placeable header the picture is the window its records set,
  // in pixels at 96 per inch.
  if (!placeable && !WindowFromRecords(mf)) throw io::EInvalidGraphic();
  return mf;
}

void MetafileRasterize(const TMetafile& metafile, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                       io::TIEProgressRec& progress, int width, int height, bool withAlpha,
                       image::TColor background) {
  if (progress.Aborting != nullptr) *progress.Aborting = false;
  const std::int64_t naturalW = metafile.NaturalWidth();
  const std::int64_t naturalH = metafile.NaturalHeight();
  // A frame turned inside out has no size either.
  if (naturalW <= 0 || naturalH <= 0) {
    progress.Fail(image::TIEFailureKind::InvalidData, "the metafile has no size");
    return;
  }
  if (width == 0 || height == 0) return;
  params.ResetForLoad();

  std::int64_t w = naturalW, h = naturalH;
  if (width >= 1 && height >= 1) {
    w = width;
    h = height;
  } else if (width < 0 && height >= 1) {
    w = std::int64_t{height} * naturalW / naturalH;
    h = height;
  } else if (height < 0 && width >= 1) {
    h = std::int64_t{width} * naturalH / naturalW;
    w = width;
  }
  const std::int64_t maxSide = std::max(1, image::GlobalSettings().MetafileMaxSide);
  if (w > maxSide || h > maxSide) {
    if (w < h) {
      w = w * maxSide / h;
      h = maxSide;
    } else {
      h = h * maxSide / w;
      w = maxSide;
    }
  }
  w = std::max<std::int64_t>(w, 1);
  h = std::max<std::int64_t>(h, 1);
  // At most four bytes a pixel for the renderings (in the buffer's own
  // memory, see TRaster) and a bit a pixel for the key pass, then the buffer
  // and its alpha plane.
  const std::int64_t rowBytes = image::RowBytesFor(w, 24, bitmap.RowAlign());
  const std::int64_t stride = std::max<std::int64_t>(w * 4, (rowBytes + 3) / 4 * 4);
  const std::int64_t bytes =
      image::BytesOf(h, std::max(stride, rowBytes + image::RowBytesFor(w, 8)) + (w + 7) / 8) + stride;
  if (!params.Limits.Allows(w, h, bytes) || stride > INT32_MAX) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }

  params.FileName.clear();
  params.FileType = metafile.Enhanced ? io::ftEMF : io::ftWMF;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.Width = params.SourceWidth = static_cast<int>(w);
  params.Height = params.SourceHeight = static_cast<int>(h);
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  params.FreeColorMap();

  const int iw = static_cast<int>(w), ih = static_cast<int>(h);
  TRaster raster;
  raster.Width = iw;
  raster.Height = ih;
  raster.Stride = static_cast<std::size_t>(stride);
  const std::size_t packedBytes = static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(ih);
  // A buffer in ordinary memory adopts pages of ours that hold the whole
  // rendering; a device bitmap, or a picture bound for a temporary file,
  // is allocated first and drawn into.
  const bool adopt = bitmap.Location() != image::ieTBitmap &&
                     static_cast<std::int64_t>(packedBytes) <= bitmap.TempFileThreshold();
  std::optional<TAnonymousPages> pages;
  if (adopt) {
    pages.emplace(static_cast<std::size_t>(stride) * static_cast<std::size_t>(ih));
    if (pages->Data() == nullptr) {
      progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the rendered picture");
      return;
    }
    raster.Main = pages->Data();
    raster.MainRows = ih;
  } else {
    if (!bitmap.Allocate(iw, ih, image::ie24RGB)) {
      progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture");
      return;
    }
    // Rows one after the other from the top, as a device bitmap keeps them:
    // the rows that fit are drawn there. Other storage gets its rows copied
    // from a raster of their own.
    std::uint8_t* first = bitmap.Scanline(0);
    const std::size_t lastRowAt = static_cast<std::size_t>(ih - 1) * static_cast<std::size_t>(rowBytes);
    const bool contiguous =
        first != nullptr && bitmap.RowBytes() == rowBytes && bitmap.Scanline(ih - 1) == first + lastRowAt;
    if (contiguous) {
      raster.Main = first;
      raster.MainRows = static_cast<int>(packedBytes / raster.Stride);
    }
  }
  if (!MakeRest(raster)) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the rendered picture");
    return;
  }

  // The key pass first, while the memory is free to draw in: it tells the
  // drawn pixels from the untouched ones, kept a bit a pixel.
  const std::uint32_t key = (std::uint32_t{image::ColorRed(kKeyColor)} << 16) |
                            (std::uint32_t{image::ColorGreen(kKeyColor)} << 8) | image::ColorBlue(kKeyColor);
  TUntouched untouched;
  bool allOpaque = true;
  if (withAlpha) {
    if (!untouched.Allocate(iw, ih) || !raster.Play(metafile, kKeyColor, params.Limits)) {
      progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the alpha channel");
      return;
    }
    for (int y = 0; y < ih; ++y)
      if (untouched.Scan(raster.Row(y), y, iw, key)) allOpaque = false;
  }
  if (!raster.Play(metafile, background, params.Limits)) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the rendered picture");
    return;
  }

  if (adopt) {
    PackInto(raster, pages->Data(), static_cast<std::size_t>(rowBytes));
    pages->Shrink(packedBytes);
    if (bitmap.AdoptMapping(pages->Data(), pages->Size(), iw, ih, image::ie24RGB)) {
      pages->Release();
    } else {
      if (!bitmap.Allocate(iw, ih, image::ie24RGB)) {
        progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture");
        return;
      }
      const auto packed = static_cast<std::size_t>(rowBytes);
      const std::size_t copy = std::min(packed, static_cast<std::size_t>(bitmap.RowBytes()));
      for (int y = 0; y < ih; ++y)
        std::memcpy(bitmap.Scanline(y), pages->Data() + static_cast<std::size_t>(y) * packed, copy);
    }
    pages.reset();
  } else if (raster.MainRows > 0) {
    PackInto(raster, raster.Main, static_cast<std::size_t>(rowBytes));
  } else {
    for (int y = 0; y < ih; ++y) PackRow(raster.Row(y), bitmap.Scanline(y), iw, static_cast<std::size_t>(rowBytes));
    raster.Rest.reset();
  }
  bitmap.DropAlphaPlane(false);
  if (!withAlpha) return;

  image::TIEBitmap* alpha = bitmap.AlphaPlane();
  if (alpha == nullptr || alpha->Width() != iw || alpha->Height() != ih) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the alpha channel");
    return;
  }
  for (int y = 0; y < ih; ++y) untouched.Write(alpha->Scanline(y), y, iw);
  bitmap.AlphaAllOpaque = allOpaque;
  alpha->AlphaAllOpaque = allOpaque;
}

void MetafileReadStep(io::TIEReadContext& context) {
  // A file the player cannot use is a failed load with its reason, not an
  // error of the program.
  TMetafile metafile;
  try {
    metafile = LoadMetafile(context.Stream);
  } catch (const io::EReadError& error) {
    context.Progress.Fail(image::TIEFailureKind::Truncated, error.what());
    return;
  } catch (const io::EInvalidGraphic& error) {
    context.Progress.Fail(image::TIEFailureKind::InvalidData, error.what());
    return;
  }
  context.Params.FileType = metafile.Enhanced ? io::ftEMF : io::ftWMF;
  MetafileRasterize(metafile, context.Bitmap, context.Params, context.Progress, -1, -1, true, context.Background);
}

void MetafileReadParams(io::TIEStream& stream, image::TIOParamsVals& params) {
  const TMetafile metafile = LoadMetafile(stream);
  params.FileType = metafile.Enhanced ? io::ftEMF : io::ftWMF;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.Width = params.SourceWidth = metafile.NaturalWidth();
  params.Height = params.SourceHeight = metafile.NaturalHeight();
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  params.FreeColorMap();
}

bool IsWMFStream(io::TIEStream& stream) {
  if (Remaining(stream) < static_cast<std::int64_t>(kPlaceableHeaderSize)) return false;
  return PlaceableHeaderValid(Peek(stream, kPlaceableHeaderSize));
}

bool IsEMFStream(io::TIEStream& stream) { return EmfHeaderStart(Peek(stream, 44), Remaining(stream)); }

}  // namespace tintavo::formats
