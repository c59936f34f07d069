#include "formats/bitmap/pxm.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/shared/stream_cursor.h"
#include "image/convert.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIEPixelKind;
using image::TIOParamsVals;
using io::TIEProgressRec;
using io::TIEStream;

constexpr int kMaxRawMaximum = 65535;
constexpr int kProbeTokens = 501;
// Longer tokens are consumed whole but only this much of their text is kept.
constexpr std::size_t kMaxTokenText = 65536;
constexpr std::size_t kHeaderBuffer = 4096;
constexpr std::size_t kSampleBuffer = 65536;

bool IsAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct Token {
  enum TokenKind { End, Comment, Word } Kind = End;
  std::string Text;  // a comment's text starts with "#"
};

// Skips everything but letters and digits. A "#" met while skipping starts a
// comment that runs to the end of its line; otherwise the token is the run
// of letters and digits, and the byte that ends it is consumed too.
Token NextToken(TStreamCursor& source) {
  Token token;
  int c;
  while ((c = source.Get()) >= 0 && !IsAlnum(c)) {
    if (c != '#') continue;
    token.Kind = Token::Comment;
    std::string text;
    while ((c = source.Get()) >= 0 && c != '\r' && c != '\n')
      if (text.size() < kMaxTokenText) text.push_back(static_cast<char>(c));
    // Trim spaces and control characters at both ends.
    auto isBlank = [](char ch) { return static_cast<unsigned char>(ch) <= ' '; };
    const auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
    token.Text.reserve(static_cast<std::size_t>(std::max<std::ptrdiff_t>(last - first, 0)) + 1);
    token.Text.push_back('#');
    for (auto it = first; it < last; ++it) token.Text.push_back(*it);
    return token;
  }
  if (c < 0) return token;
  token.Kind = Token::Word;
  token.Text.push_back(static_cast<char>(c));
  while ((c = source.Get()) >= 0 && IsAlnum(c))
    if (token.Text.size() < kMaxTokenText) token.Text.push_back(static_cast<char>(c));
  return token;
}

// A decimal 32-bit integer, or `fallback` for anything else.
int ToInt(const std::string& text, int fallback) {
  if (text.empty() || text.size() > 10) return fallback;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + (c - '0');
  }
  return v <= INT32_MAX ? static_cast<int>(v) : fallback;
}

// Scales a sample to 0 … `top` for maximum m (> 0); only the low bits of an
// out-of-range sample's result are kept by the caller.
std::int64_t Scale(std::int64_t v, std::int64_t m, std::int64_t top) { return v * top / m; }

// Scale(v, m, top) for every raw sample v below `count`, kept to T as the
// callers keep it: a table lookup per sample instead of a 64-bit division.
// Built by stepping quotient and remainder, without dividing.
template <class T>
std::vector<T> ScaleTable(std::int64_t m, std::int64_t top, std::size_t count) {
  std::vector<T> table(count);
  std::int64_t q = 0, r = 0;  // v × top = q × m + r
  for (std::size_t v = 0; v < count; ++v) {
    table[v] = static_cast<T>(q);
    r += top;
    q += r / m;
    r %= m;
  }
  return table;
}

// With the usual maximum of 65535, v × 255 ÷ 65535 rounded down is v ÷ 257,
// which for v = 256 × hi + lo is hi, less one when lo < hi: no table, and
// loops the compiler turns into vector code.
constexpr std::int64_t kFullWide = 65535;
inline std::uint8_t FullWideTo8(std::uint8_t hi, std::uint8_t lo) { return static_cast<std::uint8_t>(hi - (lo < hi)); }

// `count` big-endian samples of maximum 65535 to bytes, in file order.
void FullWideRowTo8(std::uint8_t* out, const std::uint8_t* in, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) out[i] = FullWideTo8(in[2 * i], in[2 * i + 1]);
}

// `count` big-endian samples of maximum 65535 as they are, in native order.
void FullWideRowTo16(std::uint8_t* out, const std::uint8_t* in, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint16_t>((in[2 * i] << 8) | in[2 * i + 1]);
    std::memcpy(out + 2 * i, &v, 2);
  }
}

int MagicKind(const std::string& magic) {
  if (magic.size() == 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6') return magic[1] - '0';
  return 0;
}

void PutGray(std::uint8_t* row, int x, std::uint8_t g) { row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = g; }

struct PxmHeader {
  int Kind = 0;  // 1 … 6
  int Width = -1;
  int Height = -1;
  int Maximum = 0;
};

class PxmDecoder {
 public:
  PxmDecoder(TStreamCursor& source, TIEBitmap& bitmap, TIEProgressRec& progress, const PxmHeader& h)
      : source_(source), bitmap_(bitmap), progress_(progress), h_(h) {}

  void Plain1() {
    for (int y = 0; y < h_.Height; ++y) {
      std::uint8_t* row = bitmap_.Scanline(y);
      for (int x = 0; x < h_.Width;) {
        const int c = source_.Get();
        if (c < 0) return;
        if (c != '0' && c != '1') continue;
        const auto bit = static_cast<std::uint8_t>(0x80 >> (x & 7));
        if (c == '0')
          row[x >> 3] |= bit;  // white
        else
          row[x >> 3] &= static_cast<std::uint8_t>(~bit);
        ++x;
      }
      progress_.Step();
    }
  }

  void PlainGray(int samples) {
    const std::int64_t m = h_.Maximum;
    for (int y = 0; y < h_.Height; ++y) {
      std::uint8_t* row = bitmap_.Scanline(y);
      for (int x = 0; x < h_.Width; ++x) {
        std::uint8_t v[3];
        for (int s = 0; s < samples; ++s) {
          const Token t = NextToken(source_);
          if (t.Kind == Token::End) return;
          v[s] = static_cast<std::uint8_t>(Scale(ToInt(t.Text, 0), m, 255));
        }
        if (samples == 1) {
          PutGray(row, x, v[0]);
        } else {
          row[3 * x] = v[2];
          row[3 * x + 1] = v[1];
          row[3 * x + 2] = v[0];
        }
      }
      progress_.Step();
    }
  }

  // Raw rows: `rowBytes` file bytes per row handed to `convert(row, bytes, got)`.
  template <class Convert>
  void Raw(std::int64_t rowBytes, bool intoRow, Convert convert) {
    std::vector<std::uint8_t> buffer(intoRow ? 0 : static_cast<std::size_t>(rowBytes));
    for (int y = 0; y < h_.Height; ++y) {
      std::uint8_t* row = bitmap_.Scanline(y);
      std::uint8_t* in = intoRow ? row : buffer.data();
      const auto got = static_cast<std::int64_t>(source_.Read(in, static_cast<std::size_t>(rowBytes)));
      convert(row, in, got);
      if (got < rowBytes) return;
      progress_.Step();
    }
  }

 private:
  TStreamCursor& source_;
  TIEBitmap& bitmap_;
  TIEProgressRec& progress_;
  const PxmHeader& h_;
};

void Decode(TStreamCursor& source, TIEBitmap& bitmap, TIEProgressRec& progress, const PxmHeader& h, bool native) {
  PxmDecoder decoder(source, bitmap, progress, h);
  const int w = h.Width;
  const std::int64_t m = h.Maximum;
  switch (h.Kind) {
    case 1:
      decoder.Plain1();
      return;
    case 2:
      decoder.PlainGray(1);
      return;
    case 3:
      decoder.PlainGray(3);
      return;
    case 4:
      // 1 = black in the file, a clear bit in ie1g.
      decoder.Raw((w + 7) / 8, true, [](std::uint8_t* row, const std::uint8_t*, std::int64_t got) {
        for (std::int64_t i = 0; i < got; ++i) row[i] = static_cast<std::uint8_t>(~row[i]);
      });
      return;
    case 5:
      if (m < 256) {
        const auto table = ScaleTable<std::uint8_t>(m, 255, 256);
        decoder.Raw(w, false, [m, &table](std::uint8_t* row, const std::uint8_t* in, std::int64_t got) {
          for (std::int64_t x = 0; x < got; ++x) PutGray(row, static_cast<int>(x), m < 255 ? table[in[x]] : in[x]);
        });
      } else if (m == kFullWide && bitmap.PixelFormat() == image::ie16gray) {
        decoder.Raw(2 * std::int64_t(w), false, [](std::uint8_t* row, const std::uint8_t* in, std::int64_t got) {
          FullWideRowTo16(row, in, got / 2);
        });
      } else if (m == kFullWide) {
        // ie24RGB, or the 8-bit gray a device-bitmap buffer gives for ie16gray:
        // the gray bytes go into the row's tail, then spread over its pixels.
        const bool rgb = bitmap.PixelFormat() != image::ie8g;
        decoder.Raw(2 * std::int64_t(w), false, [rgb](std::uint8_t* row, const std::uint8_t* in, std::int64_t got) {
          const std::int64_t n = got / 2;
          std::uint8_t* gray = rgb ? row + 2 * n : row;
          FullWideRowTo8(gray, in, n);
          if (rgb) image::GrayToBgr(gray, row, static_cast<int>(n));
        });
      } else if (bitmap.PixelFormat() == image::ie16gray) {
        const auto table = ScaleTable<std::uint16_t>(m, 65535, 65536);
        decoder.Raw(2 * std::int64_t(w), false, [&table](std::uint8_t* row, const std::uint8_t* in, std::int64_t got) {
          for (std::int64_t x = 0; x < got / 2; ++x) {
            const std::uint16_t v = table[(in[2 * x] << 8) | in[2 * x + 1]];
            std::memcpy(row + 2 * x, &v, 2);
          }
        });
      } else {
        // ie24RGB, or the 8-bit gray a device-bitmap buffer gives for ie16gray.
        const int step = bitmap.PixelFormat() == image::ie8g ? 1 : 3;
        const auto table = ScaleTable<std::uint8_t>(m, 255, 65536);
        decoder.Raw(2 * std::int64_t(w), false, [step, &table](std::uint8_t* row, const std::uint8_t* in, std::int64_t got) {
          // Fixed-size stores: a memset of a run-time size cost a call per pixel.
          if (step == 3) {
            for (std::int64_t x = 0; x < got / 2; ++x) {
              const std::uint8_t v = table[(in[2 * x] << 8) | in[2 * x + 1]];
              row[3 * x] = v;
              row[3 * x + 1] = v;
              row[3 * x + 2] = v;
            }
          } else {
            for (std::int64_t x = 0; x < got / 2; ++x) row[x] = table[(in[2 * x] << 8) | in[2 * x + 1]];
          }
        });
      }
      return;
    case 6:
      if (m == 255 || m <= 0) {  // a P6 maximum of 0 or none keeps the bytes as they are
        decoder.Raw(3 * std::int64_t(w), true, [](std::uint8_t* row, const std::uint8_t*, std::int64_t got) {
          image::RgbToBgr(row, row, static_cast<int>(got / 3));
        });
      } else if (m < 256) {
        // A maximum of 15 makes 15 white, not a dark grey: samples scale to 0 … 255.
        const auto table = ScaleTable<std::uint8_t>(m, 255, 256);
        decoder.Raw(3 * std::int64_t(w), true, [&table](std::uint8_t* row, const std::uint8_t*, std::int64_t got) {
          for (std::int64_t x = 0; x + 3 <= got; x += 3) {
            std::swap(row[x], row[x + 2]);
            for (int s = 0; s < 3; ++s) row[x + s] = table[row[x + s]];
          }
        });
      } else if (m == kFullWide && native) {
        decoder.Raw(6 * std::int64_t(w), false, [](std::uint8_t* row, const std::uint8_t* in, std::int64_t got) {
          FullWideRowTo16(row, in, got / 2);
        });
      } else if (m == kFullWide) {
        decoder.Raw(6 * std::int64_t(w), false, [](std::uint8_t* row, const std::uint8_t* in, std::int64_t got) {
          const std::int64_t n = got / 6;
          FullWideRowTo8(row, in, 3 * n);
          image::RgbToBgr(row, row, static_cast<int>(n));
        });
      } else if (native) {
        const auto table = ScaleTable<std::uint16_t>(m, 65535, 65536);
        decoder.Raw(6 * std::int64_t(w), false, [&table](std::uint8_t* row, const std::uint8_t* in, std::int64_t got) {
          for (std::int64_t i = 0; i < got / 2; ++i) {
            const std::uint16_t v = table[(in[2 * i] << 8) | in[2 * i + 1]];
            std::memcpy(row + 2 * i, &v, 2);
          }
        });
      } else {
        const auto table = ScaleTable<std::uint8_t>(m, 255, 65536);
        decoder.Raw(6 * std::int64_t(w), false, [&table](std::uint8_t* row, const std::uint8_t* in, std::int64_t got) {
          for (std::int64_t x = 0; x < got / 6; ++x) {
            const std::uint8_t* p = in + 6 * x;
            row[3 * x] = table[(p[4] << 8) | p[5]];
            row[3 * x + 1] = table[(p[2] << 8) | p[3]];
            row[3 * x + 2] = table[(p[0] << 8) | p[1]];
          }
        });
      }
      return;
    default:
      return;
  }
}

}  // namespace

void PXMReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec& progress,
                   bool preview) {
  params.PxmComments.clear();
  const std::int64_t size = stream.Size();
  TStreamCursor source(stream, kHeaderBuffer);

  PxmHeader h;
  bool maximumKnown = false;
  int field = 0;
  while (source.Position() < size) {
    const Token t = NextToken(source);
    if (t.Kind == Token::Comment) {
      params.PxmComments.push_back(t.Text.substr(1));
      continue;
    }
    const int index = field++;
    if (index == 0) {
      h.Kind = MagicKind(t.Text);
      if (h.Kind == 1 || h.Kind == 4) {
        h.Maximum = 1;
        maximumKnown = true;
      }
    } else if (index == 1) {
      h.Width = ToInt(t.Text, -1);
    } else if (index == 2) {
      h.Height = ToInt(t.Text, -1);
      if (maximumKnown) break;
    } else {
      h.Maximum = ToInt(t.Text, -1);
      break;
    }
  }

  if (h.Width <= 0 || h.Height <= 0) {
    progress.Fail(image::TIEFailureKind::InvalidData, "no width and height");
    return;
  }
  params.FreeColorMap();
  params.Width = params.SourceWidth = h.Width;
  params.Height = params.SourceHeight = h.Height;
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  progress.Begin(h.Height);

  const bool native = params.NativePixelFormat;
  const bool wide = h.Maximum >= 256;
  TIEPixelKind format = image::ie24RGB;
  std::int64_t rowSamples = 0;  // file bytes (raw) or samples (plain) per row
  switch (h.Kind) {
    case 1:
    case 4:
      params.BitsPerSample = 1;
      params.SamplesPerPixel = 1;
      format = image::ie1g;
      rowSamples = h.Kind == 4 ? (h.Width + 7) / 8 : h.Width;
      break;
    case 2:
    case 3:
      params.BitsPerSample = 8;
      params.SamplesPerPixel = h.Kind == 2 ? 1 : 3;
      rowSamples = std::int64_t(h.Width) * params.SamplesPerPixel;
      break;
    case 5:
    case 6:
      if (h.Maximum > kMaxRawMaximum) {
        progress.Fail(image::TIEFailureKind::Unsupported, "samples wider than 16 bits");
        return;
      }
      params.BitsPerSample = wide ? 16 : 8;
      params.SamplesPerPixel = h.Kind == 5 ? 1 : 3;
      if (wide && native) format = h.Kind == 5 ? image::ie16gray : image::ieRGB48;
      rowSamples = std::int64_t(h.Width) * params.SamplesPerPixel * (wide ? 2 : 1);
      break;
    default:
      progress.Fail(image::TIEFailureKind::InvalidData, "not a portable bitmap header");
      return;
  }
  // Graymaps and plain pixmaps divide by the maximum; none is no picture.
  if (h.Maximum <= 0 && h.Kind != 6) {
    progress.Fail(image::TIEFailureKind::InvalidData, "maximum sample value of 0");
    return;
  }
  if (preview) {
    source.Sync();
    return;
  }

  const std::int64_t available = std::max<std::int64_t>(0, size - source.Position());
  const std::int64_t bufferBytes =
      image::BytesOf(h.Height, image::RowBytesFor(h.Width, image::PixelKindBits(format)));
  if (!params.Limits.Allows(h.Width, h.Height, bufferBytes)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  // Raw samples are stored plainly; a plain (text) sample takes at least
  // one byte, so the same rule bounds both.
  if (!image::PlainFileCanBack(rowSamples, h.Height, available)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!bitmap.Allocate(h.Width, h.Height, format)) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture");
    return;
  }
  // A device-bitmap buffer gives 8-bit gray when asked for 16-bit gray; the
  // decoder writes what the buffer holds.
  const TIEPixelKind got = bitmap.PixelFormat();
  if (got != format && !(format == image::ie16gray && got == image::ie8g)) {
    progress.Abort();
    return;
  }

  // Samples get a larger read-ahead window than the header did.
  source.Sync();
  TStreamCursor samples(stream, kSampleBuffer);
  Decode(samples, bitmap, progress, h, native);
  samples.Sync();
}

bool IsPXMStream(TIEStream& stream) {
  const std::int64_t start = stream.Position();
  TStreamCursor source(stream, kHeaderBuffer);
  int kind = 0, width = -1, height = -1;
  int field = 0;
  for (int i = 0; i < kProbeTokens; ++i) {
    const Token t = NextToken(source);
    if (t.Kind == Token::Comment) continue;
    const int index = field++;
    if (index == 0) {
      kind = MagicKind(t.Text);
      if (kind == 0) break;
    } else if (index == 1) {
      width = ToInt(t.Text, -1);
    } else if (index == 2) {
      height = ToInt(t.Text, -1);
      if (kind == 1 || kind == 4) break;
    } else {
      break;
    }
  }
  stream.SetPosition(start);
  return kind != 0 && width > 0 && height > 0;
}

}  // namespace tintavo::formats
