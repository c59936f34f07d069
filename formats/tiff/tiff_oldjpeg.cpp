#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "formats/jpeg_codec/jpeg_decode.h"
#include "formats/tiff/tiff_codes.h"
#include "formats/tiff/tiff_decode.h"
#include "io/truncation.h"

namespace tintavo::formats::tiff_detail {
namespace {

using image::TIEBitmap;
using image::TIEFailureKind;
using io::TIEProgressRec;

// No real JPEG stream holds more pixels per byte than this.
constexpr std::int64_t kJpegPixelsPerByte = 4096;

// Length of the JPEG stream at `start`: segments are skipped by their
// length, entropy-coded bytes passed over, and the end-of-image marker ends
// it. The whole stream is scanned at most once.
std::int64_t ScanJpegLength(io::TIEStream& stream, std::int64_t start) {
  io::TIEBufferedReadStream in(stream, 8192);
  in.SetPosition(start);
  const std::int64_t size = in.Size();
  std::uint8_t b = 0;
  while (in.Read(&b, 1) == 1) {
    if (b != 0xFF) continue;
    std::uint8_t m = 0;
    if (in.Read(&m, 1) != 1) break;
    if (m == 0xD9) return in.Position() - start;
    if ((m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xFE)) {
      std::uint8_t len[2];
      if (in.Read(len, 2) != 2) break;
      const int length = (len[0] << 8) | len[1];
      if (length < 2) continue;
      in.Seek(length - 2, io::TSeekOrigin::Current);
      if (in.Position() >= size) break;
    } else if (m == 0xFF) {
      in.Seek(-1, io::TSeekOrigin::Current);
    }
  }
  return std::min(in.Position(), size) - start;
}

void Append(io::TIEStream& stream, std::int64_t at, std::int64_t count, std::vector<std::uint8_t>& out) {
  const std::int64_t size = stream.Size();
  if (at < 0 || at >= size || count <= 0) return;
  count = std::min(count, size - at);
  const std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(count));
  stream.SetPosition(at);
  const std::int64_t got = stream.Read(out.data() + old, count);
  out.resize(old + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
}


// Copies the rows a JPEG decode delivered into the picture at `firstRow`,
// cropped to the picture; returns how many picture rows they cover.
std::int64_t CopyRows(TIEBitmap& from, std::int64_t rows, TIEBitmap& to, std::int64_t firstRow) {
  if (from.PixelFormat() != image::ie24RGB) from.ChangePixelFormat(image::ie24RGB);
  if (from.PixelFormat() != image::ie24RGB) return 0;
  const std::int64_t copyRows = std::clamp<std::int64_t>(std::min<std::int64_t>(rows, from.Height()), 0,
                                                         std::max<std::int64_t>(to.Height() - firstRow, 0));
  const std::int64_t copyBytes = std::min<std::int64_t>(from.Width(), to.Width()) * 3;
  const std::int64_t padBytes = to.RowBytes() - copyBytes;
  for (std::int64_t y = 0; y < copyRows; ++y) {
    std::uint8_t* target = to.Scanline(static_cast<int>(firstRow + y));
    std::memcpy(target, from.Scanline(static_cast<int>(y)), static_cast<std::size_t>(copyBytes));
    // A JPEG narrower than the tags leaves black at the right.
    if (padBytes > 0) std::memset(target + copyBytes, 0, static_cast<std::size_t>(padBytes));
  }
  return copyRows;
}

// One JPEG stream into a scratch buffer through a record of its own, so
// that the caller decides what a cut or damaged stream means for the load.
struct JpegOutcome {
  int Rows = 0;
  bool Failed = false;
  // libjpeg warned (data cut or corrupt) and made up what it lacked.
  bool Cut = false;
  image::TIEFailure Failure;
};

JpegOutcome DecodeJpeg(const std::vector<std::uint8_t>& data, TIEBitmap& out, image::TIOParamsVals& temp,
                       int maxRows) {
  io::TIEMemoryStream jpeg(std::span<const std::uint8_t>(data.data(), data.size()));
  out.SetLocation(image::ieInMemory);
  TJpegReadOptions options;
  options.PreScanIcc = false;
  options.CollectMetadata = false;
  options.MaxRows = maxRows;
  JpegOutcome outcome;
  bool aborting = false;
  TIEProgressRec quiet;
  quiet.Aborting = &aborting;
  quiet.Failure = &outcome.Failure;
  temp.JpegWarningCount = 0;
  temp.JpegWarningCode = 0;
  outcome.Rows = std::max(JPEGReadStream(jpeg, out, temp, quiet, false, options), 0);
  outcome.Failed = aborting;
  outcome.Cut = temp.JpegWarningCount > 0;
  return outcome;
}

bool AllocatePicture(const TTIFFVars& v, TIEBitmap& bitmap, std::int64_t width, std::int64_t height,
                     TIEProgressRec& progress) {
  if (width <= 0 || height <= 0 ||
      (v.Params != nullptr && !v.Params->Limits.Allows(width, height, image::BytesOf(height, width * 3)))) {
    progress.Fail(image::TIELimitBreach::Picture);
    return false;
  }
  if (!image::FileCanBack(image::BytesOf(width, height), v.Stream->Size() - v.Base, kJpegPixelsPerByte)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return false;
  }
  if (!bitmap.Allocate(static_cast<int>(width), static_cast<int>(height), image::ie24RGB)) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the picture");
    return false;
  }
  return true;
}


// Does a JPEG stream start at `at` (or within the few bytes a writer may
// put before it)?
bool HoldsJpegStart(io::TIEStream& stream, std::int64_t at) {
  if (at < 0 || at >= stream.Size()) return false;
  stream.SetPosition(at);
  return FindJpegStart(stream, true) >= 0;
}

bool HaveTablesTags(const TTIFFVars& v) {
  const int n = std::clamp(v.SamplesPerPixel, 1, kMaxJpegComponents);
  for (int i = 0; i < n; ++i) {
    const auto u = static_cast<std::size_t>(i);
    if (v.JpegQTables[u] <= 0 || v.JpegDCTables[u] <= 0 || v.JpegACTables[u] <= 0) return false;
  }
  return true;
}

void PutMarker(std::vector<std::uint8_t>& out, std::uint8_t marker, std::size_t length) {
  out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
}

// A Huffman table as the tables tags keep it: 16 counts of codes by length,
// then the values. Empty when the file cuts it or the counts are impossible.
std::vector<std::uint8_t> ReadHuffmanTable(io::TIEStream& stream, std::int64_t at) {
  std::vector<std::uint8_t> table;
  Append(stream, at, 16, table);
  if (table.size() != 16) return {};
  int values = 0;
  for (std::uint8_t c : table) values += c;
  if (values == 0 || values > 256) return {};
  Append(stream, at + 16, values, table);
  if (table.size() != static_cast<std::size_t>(16 + values)) return {};
  return table;
}

// Counts the restart markers in entropy-coded bytes (a 0xFF byte of data is
// always followed by a stuffed 0x00, so FF D0 … FF D7 is a marker).
int CountRestarts(const std::uint8_t* p, std::size_t n) {
  int count = 0;
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (p[i] == 0xFF && p[i + 1] >= 0xD0 && p[i + 1] <= 0xD7) ++count;
  return count;
}

bool EndsWithRestart(const std::vector<std::uint8_t>& d) {
  const std::size_t n = d.size();
  return n >= 2 && d[n - 2] == 0xFF && d[n - 1] >= 0xD0 && d[n - 1] <= 0xD7;
}

// Files that keep no JPEG headers at all: the quantisation and Huffman
// tables sit in the JPEGQTables, JPEGDCTables and JPEGACTables tags (one
// per component), the frame follows from the image tags, and the strips (or
// the block JPEGInterchangeFormat names) hold nothing but entropy-coded
// data. The stream is rebuilt from these: start of image, the tables, a
// baseline frame (luma sampled as YCbCrSubsampling says), the restart
// interval, one scan over all components, the data, end of image. Strips
// that each hold whole restart intervals get the restart marker between
// them that their writer left out. Fails with a reason, or gives the stream.
bool BuildStreamFromTables(const TTIFFVars& v, io::TIEStream& stream, std::vector<std::uint8_t>& out,
                           const TIEProgressRec& progress) {
  const int n = v.SamplesPerPixel;
  if (n < 1 || n > 4) {
    progress.Fail(TIEFailureKind::Unsupported, "old-style JPEG of " + std::to_string(n) + " components");
    return false;
  }
  if (v.ImageWidth <= 0 || v.ImageLength <= 0 || v.ImageWidth > 0xFFFF || v.ImageLength > 0xFFFF) {
    progress.Fail(TIEFailureKind::InvalidData, "old-style JPEG of no size a frame can hold");
    return false;
  }
  const bool ycbcr = v.Photometric == kPhotometricYCbCr && n == 3;
  const int h = ycbcr ? v.YCbCrSubsampling[0] : 1, vs = ycbcr ? v.YCbCrSubsampling[1] : 1;
  if (h < 1 || h > 4 || vs < 1 || vs > 4) {
    progress.Fail(TIEFailureKind::Unsupported,
                  "old-style JPEG subsampling " + std::to_string(h) + "x" + std::to_string(vs));
    return false;
  }
  out = {0xFF, 0xD8};
  for (int i = 0; i < n; ++i) {
    const auto u = static_cast<std::size_t>(i);
    std::vector<std::uint8_t> q;
    Append(stream, PositionOf(v.Base, v.JpegQTables[u]), 64, q);
    const std::vector<std::uint8_t> dc = ReadHuffmanTable(stream, PositionOf(v.Base, v.JpegDCTables[u]));
    const std::vector<std::uint8_t> ac = ReadHuffmanTable(stream, PositionOf(v.Base, v.JpegACTables[u]));
    if (q.size() != 64 || dc.empty() || ac.empty()) {
      progress.Fail(TIEFailureKind::InvalidData, "old-style JPEG tables of component " + std::to_string(i) +
                                                     " are cut or impossible");
      return false;
    }
    PutMarker(out, 0xDB, 3 + 64);
    out.push_back(static_cast<std::uint8_t>(i));
    out.insert(out.end(), q.begin(), q.end());
    PutMarker(out, 0xC4, 3 + dc.size());
    out.push_back(static_cast<std::uint8_t>(i));
    out.insert(out.end(), dc.begin(), dc.end());
    PutMarker(out, 0xC4, 3 + ac.size());
    out.push_back(static_cast<std::uint8_t>(0x10 | i));
    out.insert(out.end(), ac.begin(), ac.end());
  }
  // Components named R, G, B tell the codec the data is RGB; 1, 2, 3 mean
  // YCbCr to it.
  const bool rgb = v.Photometric == kPhotometricRgb && n == 3;
  const auto id = [&](int i) { return static_cast<std::uint8_t>(rgb ? "RGB"[i] : i + 1); };
  PutMarker(out, 0xC0, 8 + 3 * static_cast<std::size_t>(n));
  out.insert(out.end(), {8, static_cast<std::uint8_t>(v.ImageLength >> 8), static_cast<std::uint8_t>(v.ImageLength),
                         static_cast<std::uint8_t>(v.ImageWidth >> 8), static_cast<std::uint8_t>(v.ImageWidth),
                         static_cast<std::uint8_t>(n)});
  for (int i = 0; i < n; ++i)
    out.insert(out.end(), {id(i), static_cast<std::uint8_t>(i == 0 ? (h << 4) | vs : 0x11), static_cast<std::uint8_t>(i)});
  const int restart = v.JpegRestartInterval;
  if (restart > 0 && restart <= 0xFFFF) {
    PutMarker(out, 0xDD, 4);
    out.insert(out.end(), {static_cast<std::uint8_t>(restart >> 8), static_cast<std::uint8_t>(restart)});
  }
  PutMarker(out, 0xDA, 6 + 2 * static_cast<std::size_t>(n));
  out.push_back(static_cast<std::uint8_t>(n));
  for (int i = 0; i < n; ++i) out.insert(out.end(), {id(i), static_cast<std::uint8_t>((i << 4) | i)});
  out.insert(out.end(), {0, 63, 0});

  // The scan: the block the interchange format tag names when the strips
  // have no byte counts, else the strips in order. No scan is longer than
  // the file.
  const std::int64_t size = stream.Size();
  const std::size_t header = out.size();
  const auto room = [&] { return size - static_cast<std::int64_t>(out.size() - header); };
  if (v.StripByteCounts.empty() && v.JpegIfOffset > 0) {
    const std::int64_t at = PositionOf(v.Base, v.JpegIfOffset);
    Append(stream, at, v.JpegIfByteCount > 0 ? v.JpegIfByteCount : size - at, out);
  } else {
    int restarts = 0;
    for (std::size_t r = 0; r < v.StripOffsets.size() && room() > 0; ++r) {
      const std::int64_t at = PositionOf(v.Base, v.StripOffsets[r]);
      if (at < 0 || at >= size) continue;
      const std::int64_t count = r < v.StripByteCounts.size() && v.StripByteCounts[r] > 0 ? v.StripByteCounts[r] : size - at;
      std::vector<std::uint8_t> strip;
      Append(stream, at, std::min(count, room()), strip);
      if (strip.empty()) continue;
      const bool startsWithRestart = strip.size() >= 2 && strip[0] == 0xFF && strip[1] >= 0xD0 && strip[1] <= 0xD7;
      if (restart > 0 && out.size() > header && !EndsWithRestart(out) && !startsWithRestart) {
        out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + (restarts & 7))});
        ++restarts;
      }
      restarts += CountRestarts(strip.data(), strip.size());
      out.insert(out.end(), strip.begin(), strip.end());
    }
  }
  if (out.size() == header) {
    progress.Fail(TIEFailureKind::InvalidData, "no JPEG data");
    return false;
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return true;
}

// One whole JPEG stream into a picture of the tags' size (the JPEG's own
// when the tags give none): a JPEG of another size is cropped or padded with
// black, so the record always describes the buffer.
void DecodeWholeStream(const TTIFFVars& v, const std::vector<std::uint8_t>& data, TIEBitmap& bitmap,
                       image::TIOParamsVals& temp, TIEProgressRec& progress) {
  TIEBitmap decoded;
  const std::int64_t tagRows = v.ImageLength > 0 ? v.ImageLength : -1;
  const JpegOutcome got =
      DecodeJpeg(data, decoded, temp, tagRows > 0 ? static_cast<int>(std::min<std::int64_t>(tagRows, 0x7FFFFFFF)) : -1);
  if (got.Failed && got.Rows == 0) {
    progress.Fail(got.Failure.Kind != TIEFailureKind::None ? got.Failure.Kind : TIEFailureKind::InvalidData,
                  got.Failure.Text.empty() ? "libjpeg refused the data" : got.Failure.Text);
    return;
  }
  const std::int64_t width = v.ImageWidth > 0 ? v.ImageWidth : decoded.Width();
  const std::int64_t height = v.ImageLength > 0 ? v.ImageLength : decoded.Height();
  if (!AllocatePicture(v, bitmap, width, height, progress)) return;
  if (v.Params != nullptr) {
    v.Params->Width = static_cast<int>(width);
    v.Params->Height = static_cast<int>(height);
  }
  const std::int64_t rows = CopyRows(decoded, got.Rows, bitmap, 0);
  if (got.Cut && rows == height) io::ReportTruncated(progress, "JPEG data is cut or damaged");
  if (rows < height) {
    io::FillMissingRows(bitmap, static_cast<int>(rows), 0);
    io::ReportTruncated(progress, io::EndsAtRowText(rows, height, "JPEG data"));
  }
}

}  // namespace

void DecodeOldJpeg(const TIFFDirectory& /*dir*/, TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress) {
  io::TIEStream& stream = *v.Stream;
  image::TIOParamsVals temp;
  if (v.Params != nullptr) {
    temp.Limits = v.Params->Limits;
    temp.JpegDctMethod = v.Params->JpegDctMethod;
  }
  // No start of image where the interchange format tag or the first strip
  // points: the headers are to be rebuilt from the tables tags.
  if (v.Compression == kCompressionOldJpeg && HaveTablesTags(v) &&
      !(v.JpegIfOffset != 0 && HoldsJpegStart(stream, PositionOf(v.Base, v.JpegIfOffset))) &&
      !(!v.StripOffsets.empty() && HoldsJpegStart(stream, PositionOf(v.Base, v.StripOffsets[0])))) {
    std::vector<std::uint8_t> data;
    if (BuildStreamFromTables(v, stream, data, progress)) DecodeWholeStream(v, data, bitmap, temp, progress);
    return;
  }
  if (v.StripByteCounts.empty()) {
    std::int64_t start = -1;
    if (v.JpegIfOffset != 0)
      start = PositionOf(v.Base, v.JpegIfOffset);
    else if (!v.StripOffsets.empty())
      start = PositionOf(v.Base, v.StripOffsets[0]);
    if (start < 0 || start >= stream.Size()) {
      progress.Fail(TIEFailureKind::InvalidData, "no JPEG data");
      return;
    }
    const std::int64_t length = ScanJpegLength(stream, start);
    std::vector<std::uint8_t> data;
    Append(stream, start, length, data);
    DecodeWholeStream(v, data, bitmap, temp, progress);
    return;
  }

  const std::int64_t width = v.ImageWidth, height = v.ImageLength;
  if (!AllocatePicture(v, bitmap, width, height, progress)) return;
  const std::size_t strips = v.StripOffsets.size();
  std::int64_t firstMissing = -1;
  std::string cut;
  for (std::size_t r = 0; r < strips && !progress.IsAborting(); ++r) {
    const std::int64_t firstRow = static_cast<std::int64_t>(r) * v.RowsPerStrip;
    if (firstRow >= height) break;
    std::vector<std::uint8_t> data;
    if (v.JpegIfByteCount > 0) Append(stream, PositionOf(v.Base, v.JpegIfOffset), v.JpegIfByteCount, data);
    if (r > 0) {
      // Later strips lack the headers strip 0 begins with.
      std::uint8_t head[4] = {};
      stream.SetPosition(PositionOf(v.Base, v.StripOffsets[0]));
      if (stream.Read(head, 4) == 4) Append(stream, PositionOf(v.Base, v.StripOffsets[0]), ((head[2] << 8) | head[3]) + 2, data);
    }
    Append(stream, PositionOf(v.Base, v.StripOffsets[r]), r < v.StripByteCounts.size() ? v.StripByteCounts[r] : 0, data);
    const int wanted = static_cast<int>(std::min<std::int64_t>(v.RowsPerStrip, height - firstRow));
    TIEBitmap strip;
    const JpegOutcome got = DecodeJpeg(data, strip, temp, wanted);
    // A strip that lost no more than half its rows keeps them; the load
    // then says the picture is cut. One that lost more fails the load.
    if (got.Failed && got.Rows * 2 <= wanted) {
      progress.Fail(got.Failure.Kind != TIEFailureKind::None ? got.Failure.Kind : TIEFailureKind::InvalidData,
                    (strips > 1 ? "JPEG strip " + std::to_string(r) + ": " : std::string()) +
                        (got.Failure.Text.empty() ? "libjpeg refused the data" : got.Failure.Text));
      return;
    }
    const std::int64_t rows = CopyRows(strip, got.Rows, bitmap, firstRow);
    if (got.Cut && cut.empty()) cut = "JPEG data of the strip at row " + std::to_string(firstRow) + " is cut or damaged";
    if (rows < wanted) {
      if (firstMissing < 0) firstMissing = firstRow + rows;
      for (std::int64_t y = firstRow + rows; y < firstRow + wanted; ++y)
        std::memset(bitmap.Scanline(static_cast<int>(y)), 0, static_cast<std::size_t>(bitmap.RowBytes()));
    }
    if (strips > 1) progress.Report(static_cast<int>(static_cast<double>(r) / static_cast<double>(strips) * 100));
  }
  if (progress.IsAborting()) return;
  const std::int64_t reached = std::min<std::int64_t>(static_cast<std::int64_t>(strips) * v.RowsPerStrip, height);
  if (reached < height) {
    if (firstMissing < 0) firstMissing = reached;
    io::FillMissingRows(bitmap, static_cast<int>(reached), 0);
  }
  if (!cut.empty()) io::ReportTruncated(progress, cut);
  if (firstMissing >= 0)
    io::ReportTruncated(progress, io::EndsAtRowText(firstMissing, height, "JPEG data"));
}

}  // namespace tintavo::formats::tiff_detail
