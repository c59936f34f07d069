/*
 * Reads a DICOM file into a bitmap and its params. The parser starts after the 128-byte preamble
 * and "DICM" mark, or at the start when they are absent. It walks the elements and records each
 * one before the picture as a tag, taking the picture description from the meta group and from
 * group 0x0028 at the top nesting level. A deflated data set is inflated once into a memory
 * stream, which then replaces the stream the parse reads. At the first top-level pixel data
 * element the description goes to params and, unless this is a preview, the frame chosen by
 * ImageIndex is decoded: encapsulated fragments go to the codec for the transfer syntax, and
 * native samples are read from the frame's bit offset. Failures are reported through the progress
 * record.
 */
#include "formats/dicom/dicom.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "formats/shared/picture_buffer.h"
#include "formats/dicom/dicom_dictionary.h"
#include "formats/dicom/dicom_jpeg12.h"
#include "formats/dicom/dicom_memory.h"
#include "formats/dicom/dicom_pixels.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "image/pixel_conversions.h"

namespace tintavo::formats {
namespace {

using dicom_detail::TDicomImageInfo;
using image::TIEFailureKind;

// Bytes before the "DICM" mark in a file that has a preamble.
constexpr std::int64_t kPreambleSize = 128;
// A 32-bit length of all ones marks a sequence or item that runs to a delimitation element.
constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFF;
// Items and both delimitations share this group and differ only in their element number.
constexpr std::uint16_t kItemGroup = 0xFFFE;
constexpr std::uint16_t kItem = 0xE000;
constexpr std::uint16_t kItemDelimitation = 0xE00D;
constexpr std::uint16_t kSequenceDelimitation = 0xE0DD;
constexpr std::uint16_t kPixelGroup = 0x7FE0;
constexpr std::uint16_t kPixelData = 0x0010;

// Transfer syntaxes.
constexpr std::string_view kImplicitLittle = "1.2.840.10008.1.2";
constexpr std::string_view kExplicitLittle = "1.2.840.10008.1.2.1";
constexpr std::string_view kExplicitBig = "1.2.840.10008.1.2.2";
constexpr std::string_view kDeflated = "1.2.840.10008.1.2.1.99";
constexpr std::string_view kJpegBaseline = "1.2.840.10008.1.2.4.50";
constexpr std::string_view kJpegExtended = "1.2.840.10008.1.2.4.51";
constexpr std::string_view kJpegLossless = "1.2.840.10008.1.2.4.57";
constexpr std::string_view kJpegLosslessSv1 = "1.2.840.10008.1.2.4.70";
constexpr std::string_view kJpegLsLossless = "1.2.840.10008.1.2.4.80";
constexpr std::string_view kJpegLsNearLossless = "1.2.840.10008.1.2.4.81";
constexpr std::string_view kJ2kLossless = "1.2.840.10008.1.2.4.90";
constexpr std::string_view kJ2k = "1.2.840.10008.1.2.4.91";
constexpr std::string_view kRle = "1.2.840.10008.1.2.5";
constexpr std::string_view kEncapsulatedPrefix = "1.2.840.10008.1.2.4.";

// Uncompressed syntaxes, the deflated one included: after inflation its samples are native.
bool IsNativeSyntax(std::string_view ts) {
  return ts == kImplicitLittle || ts == kExplicitLittle || ts == kExplicitBig || ts == kDeflated;
}

// Explicit VRs followed by two reserved bytes and a 32-bit length.
bool HasLongLength(const char vr[2]) {
  static constexpr const char* kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  // The VR is two characters with no terminator, so both are compared one by one.
  for (const char* l : kLong)
    if (vr[0] == l[0] && vr[1] == l[1]) return true;
  return false;
}

// Reverses byte order, e.g. 0x1234 becomes 0x3412.
std::uint16_t Swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
std::uint32_t Swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// Strips the spaces, NULs and tabs that pad DICOM text values at either end.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string TextOf(const std::vector<std::uint8_t>& value) {
  return std::string(value.begin(), value.end());
}

// A leading '+' is removed because from_chars does not accept it. The whole trimmed text must be
// consumed and the result must be finite, so "12abc" or "inf" fail.
bool ParseDoubleStrict(std::string_view s, double& out) {
  s = Trim(s);
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

// Decimal strings: the first value (up to a backslash), read with a point
// as the separator and, failing that, with the first comma and point
// exchanged, so "40,5" reads as 40.5 too.
bool ParseDecimal(const std::string& text, double& out) {
  // With "40,5\\41" the first value is "40,5". The strict parse fails, the comma becomes a point,
  // and the second parse gives 40.5.
  std::string first = text.substr(0, text.find('\\'));
  if (ParseDoubleStrict(first, out)) return true;
  const std::size_t comma = first.find(',');
  const std::size_t point = first.find('.');
  if (comma != std::string::npos) first[comma] = '.';
  if (point != std::string::npos) first[point] = ',';
  return ParseDoubleStrict(first, out);
}

// Whole bytes read from the stream; false when it holds fewer.
bool ReadExact(io::TIEStream& stream, void* bytes, std::int64_t count) {
  return stream.Read(bytes, count) == count;
}

// One parsed element header.
struct TElement {
  std::uint16_t Group = 0;
  std::uint16_t Element = 0;
  // "xs" is the pseudo VR the dictionary also uses; only when the dictionary gives it does
  // ReadHeader keep the VR written in the file.
  char VR[2] = {'x', 's'};
  std::uint32_t Length = 0;
};

// Holds the state of one load. Run walks the elements, Interpret fills info_, and DecodePixels
// decodes the picture once the pixel data is found. stream_ may be repointed at an inflated copy,
// so every read goes through it rather than through the caller's stream.
class TDicomParser {
 public:
  TDicomParser(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
               io::TIEProgressRec& progress, bool preview)
      : stream_(&stream), bitmap_(bitmap), params_(params), progress_(progress), preview_(preview) {}

  void Run();

 private:
  bool ReadHeader(TElement& el);
  void Interpret(const TElement& el, const std::vector<std::uint8_t>& value);
  std::int64_t NumberOf(const TElement& el, const std::vector<std::uint8_t>& value, bool& has) const;
  void CopyDescription();
  void DecodePixels(std::int64_t valueStart, std::uint32_t valueLength);
  bool GatherFrame(std::int64_t tableStart, dicom_detail::THugeVector<std::uint8_t>& frame);
  void Decode(image::TIEBitmap& target, std::int64_t valueStart, std::uint32_t valueLength);
  void DecodeFragment(image::TIEBitmap& target, std::span<const std::uint8_t> fragment);
  bool DecodeJ2000Gray(image::TIEBitmap& target, io::TIEStream& codeStream);
  void DecodeJpeg12(image::TIEBitmap& target, std::span<const std::uint8_t> fragment);
  // The meta group 0x0002 is little endian whatever the transfer syntax says.
  bool Little(std::uint16_t group) const { return info_.LittleEndian || group == 0x0002; }

  bool InflateDataSet(std::int64_t from);

  io::TIEStream* stream_;
  // A deflated data set, inflated: the stream the parse reads on in.
  std::unique_ptr<io::TIEMemoryStream> inflatedStream_;
  image::TIEBitmap& bitmap_;
  image::TIOParamsVals& params_;
  io::TIEProgressRec& progress_;
  bool preview_;
  TDicomImageInfo info_;
  // End of the stream being parsed, and after inflation the size of the inflated data.
  std::int64_t end_ = 0;
  // Bytes from the parse start to the end; a defined value length must be smaller than this to be
  // read.
  std::int64_t size_ = 0;
};

// Returns false when the stream ends inside the header; the value is left unread.
bool TDicomParser::ReadHeader(TElement& el) {
  std::uint8_t tag[4];
  if (!ReadExact(*stream_, tag, 4)) return false;
  // The tag is first read little endian. A big-endian file's meta group still reads as 0x0002
  // here, because that group is written little endian, and every other group is swapped below. For
  // example, bytes 00 08 read as 0x0800 and are swapped back to 0x0008.
  el.Group = static_cast<std::uint16_t>(tag[0] | (tag[1] << 8));
  el.Element = static_cast<std::uint16_t>(tag[2] | (tag[3] << 8));
  const bool little = Little(el.Group);
  if (!little) {
    el.Group = Swap16(el.Group);
    el.Element = Swap16(el.Element);
  }
  const std::array<char, 2> dictVr = dicom_detail::DictionaryVR(el.Group, el.Element);
  el.VR[0] = dictVr[0];
  el.VR[1] = dictVr[1];
  const std::int64_t afterTag = stream_->Position();
  char vr[2];
  if (!ReadExact(*stream_, vr, 2)) return false;
  // Two uppercase letters where an explicit VR would be are taken as one. Otherwise the header is
  // implicit and the position is rewound so that those bytes are read as the length.
  const bool explicitVr = el.Group == 0x0002 || (std::isupper(static_cast<unsigned char>(vr[0])) &&
                                                  std::isupper(static_cast<unsigned char>(vr[1])));
  // A dictionary VR of "!!" forces the implicit layout for this tag even when VR-like letters
  // follow.
  const bool noVr = dictVr[0] == '!' && dictVr[1] == '!';
  std::uint8_t len[4];
  if (explicitVr && !noVr) {
    if (dictVr[0] == 'x' && dictVr[1] == 's') {
      el.VR[0] = vr[0];
      el.VR[1] = vr[1];
    }
    if (HasLongLength(vr)) {
      // The two reserved bytes are read into len and then overwritten by the 32-bit length that
      // follows them.
      if (!ReadExact(*stream_, len, 2) || !ReadExact(*stream_, len, 4)) return false;
      el.Length = little ? std::uint32_t(len[0] | (len[1] << 8) | (len[2] << 16) | (std::uint32_t(len[3]) << 24))
                         : std::uint32_t((std::uint32_t(len[0]) << 24) | (len[1] << 16) | (len[2] << 8) | len[3]);
    } else {
      if (!ReadExact(*stream_, len, 2)) return false;
      el.Length = little ? std::uint32_t(len[0] | (len[1] << 8)) : std::uint32_t((len[0] << 8) | len[1]);
    }
  } else {
    stream_->SetPosition(afterTag);
    if (!ReadExact(*stream_, len, 4)) return false;
    el.Length = little ? std::uint32_t(len[0] | (len[1] << 8) | (len[2] << 16) | (std::uint32_t(len[3]) << 24))
                       : std::uint32_t((std::uint32_t(len[0]) << 24) | (len[1] << 16) | (len[2] << 8) | len[3]);
  }
  return true;
}

// Decodes a binary value only when its size matches its VR exactly; otherwise has is false and 0
// is returned. A value of any other VR counts only when it is one byte. FD values are never
// decoded. For example, US bytes 00 02 in little endian give 512.
std::int64_t TDicomParser::NumberOf(const TElement& el, const std::vector<std::uint8_t>& value, bool& has) const {
  has = false;
  const std::string_view vr(el.VR, 2);
  std::size_t size = 1;
  if (vr == "SS" || vr == "US") size = 2;
  else if (vr == "UL" || vr == "SL" || vr == "FL") size = 4;
  else if (vr == "FD") size = 8;
  if (value.size() != size || size == 8) return 0;
  has = true;
  const bool little = Little(el.Group);
  if (size == 1) return value[0];
  if (size == 2) {
    std::uint16_t v = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
    if (!little) v = Swap16(v);
    return vr == "SS" ? std::int64_t(std::int16_t(v)) : std::int64_t(v);
  }
  std::uint32_t v = value[0] | (value[1] << 8) | (value[2] << 16) | (std::uint32_t(value[3]) << 24);
  if (!little) v = Swap32(v);
  return vr == "SL" ? std::int64_t(std::int32_t(v)) : std::int64_t(v);
}

void TDicomParser::Interpret(const TElement& el, const std::vector<std::uint8_t>& value) {
  // Transfer Syntax UID: the text up to the first NUL, trimmed. Every syntax other than explicit
  // big endian counts as little endian.
  if (el.Group == 0x0002 && el.Element == 0x0010) {
    const std::string text = TextOf(value);
    info_.TransferSyntax = std::string(Trim(text.substr(0, text.find('\0'))));
    info_.LittleEndian = info_.TransferSyntax != kExplicitBig;
    return;
  }
  if (el.Group != 0x0028) return;
  bool has = false;
  const std::int64_t number = NumberOf(el, value, has);
  // Numbers are clamped into 0..65535, so a negative SS value counts as 0.
  const int n = has ? static_cast<int>(std::clamp<std::int64_t>(number, 0, 0xFFFF)) : 0;
  double d = 0;
  switch (el.Element) {
    case 0x0002: if (has) info_.SamplesPerPixel = n; break;
    case 0x0004: {
      std::string text(Trim(TextOf(value)));
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      info_.Photometric = text;
      break;
    }
    case 0x0006: if (has) info_.PlanarConfiguration = n; break;
    case 0x0008: {
      // A missing or nonsensical count means one frame.
      const std::string text = TextOf(value);
      const std::string_view t = Trim(text);
      std::int64_t frames = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), frames);
      // "3 " gives 3, while "0", "-2" or "abc" give 1.
      info_.Frames = (ec == std::errc() && end == t.data() + t.size() && frames > 0) ? frames : 1;
      break;
    }
    case 0x0103: if (has) info_.PixelRepresentation = n; break;
    case 0x0011: if (has) info_.Columns = n; break;
    case 0x0010: if (has) info_.Rows = n; break;
    case 0x0100:
      if (has) {
        info_.BitsAllocated = n;
        // Whichever of allocated and stored bits comes first fills in the other until that one is
        // given.
        if (info_.BitsStored == 0) info_.BitsStored = n;
      }
      break;
    case 0x0101:
      if (has) {
        info_.BitsStored = n;
        if (info_.BitsAllocated == 0) info_.BitsAllocated = n;
      }
      break;
    // Element minus the base picks a LUT slot 0, 1 or 2.
    case 0x1101: case 0x1102: case 0x1103: dicom_detail::SetLutDescriptor(info_, el.Element - 0x1101, value); break;
    case 0x1201: case 0x1202: case 0x1203: dicom_detail::SetLutData(info_, el.Element - 0x1201, value); break;
    case 0x1050:
      // A centre of 0 counts as no window.
      info_.WindowCenter = ParseDecimal(TextOf(value), d) && d != 0 ? d : -1.0;
      break;
    case 0x1051: info_.WindowWidth = ParseDecimal(TextOf(value), d) ? d : -1.0; break;
    case 0x1052: info_.RescaleIntercept = ParseDecimal(TextOf(value), d) ? d : 0.0; break;
    case 0x1053: info_.RescaleSlope = ParseDecimal(TextOf(value), d) ? d : 1.0; break;
    default: break;
  }
}

void TDicomParser::CopyDescription() {
  params_.BitsPerSample = info_.BitsStored;
  params_.SamplesPerPixel = info_.SamplesPerPixel;
  params_.Width = params_.SourceWidth = info_.Columns;
  params_.Height = params_.SourceHeight = info_.Rows;
  // The image count is capped at the largest int, and ImageIndex is clamped into 0..count-1. With
  // 5 frames, an index of 9 becomes 4.
  params_.SetImageCount(static_cast<int>(std::min<std::int64_t>(info_.Frames, 0x7FFFFFFF)));
  const std::int64_t last = std::min<std::int64_t>(info_.Frames, 0x7FFFFFFF) - 1;
  params_.SetImageIndex(static_cast<int>(std::clamp<std::int64_t>(params_.ImageIndex, 0, last)));
}

void TDicomParser::Run() {
  const std::int64_t start = stream_->Position();
  end_ = stream_->Size();
  size_ = end_ - start;
  char magic[4] = {};
  // Without "DICM" after the preamble the parse restarts at the first byte, which reads files that
  // have no preamble.
  stream_->SetPosition(start + kPreambleSize);
  if (!(ReadExact(*stream_, magic, 4) && std::memcmp(magic, "DICM", 4) == 0)) stream_->SetPosition(start);

  // Pixel data whose value starts with a JPEG start-of-image and APP0 marker is remembered here.
  // The walk goes on so that later tags are still collected, and decoding happens after the loop.
  std::int64_t bareJpegAt = -1;
  std::uint32_t bareJpegLength = 0;
  // Nesting of undefined-length sequences and items: their elements go to
  // the tag list, but only the top level describes and holds the picture
  // (an icon image sequence carries group 0x0028 and pixel data of its own).
  int depth = 0;
  bool metaDone = false;
  TElement el;
  while (stream_->Position() < end_) {
    const std::int64_t elementStart = stream_->Position();
    if (!ReadHeader(el)) break;
    // The first element outside the meta group decides the rest; metaDone keeps this from
    // happening twice.
    if (el.Group != 0x0002 && !metaDone) {
      metaDone = true;
      // After the meta group a deflated data set is one raw deflate stream
      // of explicit VR little endian elements.
      if (info_.TransferSyntax == kDeflated) {
        // On success stream_ is the inflated data at position 0, so continue parses it from its
        // first element.
        if (!InflateDataSet(elementStart)) return;
        continue;
      }
    }
    const bool undefined = el.Length == kUndefinedLength;
    if (el.Group == kItemGroup && (el.Element == kItemDelimitation || el.Element == kSequenceDelimitation)) {
      // The depth never goes below 0, even when delimiters outnumber openings.
      depth = std::max(0, depth - 1);
    }
    // Only the first top-level pixel data counts; pixel data nested in a sequence stays a tag.
    if (el.Group == kPixelGroup && el.Element == kPixelData && depth == 0 && bareJpegAt < 0) {
      const std::int64_t valueStart = stream_->Position();
      std::uint8_t peek[4] = {};
      const bool bareJpeg = ReadExact(*stream_, peek, 4) && peek[0] == 0xFF && peek[1] == 0xD8 && peek[2] == 0xFF &&
                            peek[3] == 0xE0;
      // The peek is undone so the decoders see the value from its first byte.
      stream_->SetPosition(valueStart);
      if (!bareJpeg) {
        info_.PixelDataVR.assign(el.VR, 2);
        CopyDescription();
        if (!preview_) DecodePixels(valueStart, el.Length);
        // Returning here leaves every element after the pixel data unread and unrecorded.
        return;
      }
      bareJpegAt = valueStart;
      bareJpegLength = el.Length;
    }
    image::TIEDICOMTag tag;
    tag.Group = el.Group;
    tag.Element = el.Element;
    // Pseudo VRs from the dictionary are not stored, so the tag's VR stays empty.
    const bool pseudoVr = (el.VR[0] == 'x' && el.VR[1] == 's') || (el.VR[0] == '!' && el.VR[1] == '!');
    if (!pseudoVr) tag.VR.assign(el.VR, 2);
    std::vector<std::uint8_t> value;
    // Values that are empty, undefined or no shorter than the whole parse are not read; the stream
    // then sits just after the header. Data gets one extra zero byte, while Length keeps the real
    // length.
    if (el.Length > 0 && !undefined && std::int64_t(el.Length) < size_) {
      value = stream_->ReadBytes(el.Length);
      tag.Length = el.Length;
      tag.Data = value;
      tag.Data.push_back(0);
    } else if (undefined && el.Group != kItemGroup) {
      ++depth;
    } else if (undefined && el.Element == kItem) {
      ++depth;
    }
    // Nested elements are recorded but do not describe the picture, except the meta group.
    if (depth == 0 || el.Group == 0x0002) Interpret(el, value);
    params_.DicomTags.push_back(std::move(tag));
  }
  // Also reached when no pixel data was found, so a file of tags alone still reports a frame
  // count.
  params_.SetImageCount(static_cast<int>(std::min<std::int64_t>(info_.Frames, 0x7FFFFFFF)));
  if (bareJpegAt >= 0) {
    CopyDescription();
    if (!preview_) DecodePixels(bareJpegAt, bareJpegLength);
  }
}

// Inflates the rest of the stream from `from` and reads on in the result.
// Raw deflate as the transfer syntax prescribes; a zlib wrapper that some
// writers add is accepted too. The inflated size is bounded by the load's
// memory budget; a deflate stream cut short keeps what it gave.
bool TDicomParser::InflateDataSet(std::int64_t from) {
  stream_->SetPosition(from);
  // The whole remainder is held in memory before inflating.
  const std::vector<std::uint8_t> packed = stream_->ReadBytes(end_ - from);
  const std::int64_t budget = params_.Limits.BufferBudget();
  std::string error;
  std::vector<std::uint8_t> inflated;
  // -15 reads raw deflate and 15 reads a zlib-wrapped stream; the second try runs only when the
  // first neither ended nor gave output.
  for (const int windowBits : {-15, 15}) {
    inflated.clear();
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) {
      progress_.Fail(TIEFailureKind::OverLimit, "no memory to inflate the data set");
      return false;
    }
    z.next_in = const_cast<Bytef*>(packed.data());
    // avail_in is a uInt, so the input given is capped at UINT32_MAX bytes.
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(packed.size(), UINT32_MAX));
    std::vector<std::uint8_t> chunk(1 << 16);
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t made = chunk.size() - z.avail_out;
      // The budget is checked per 64 KiB chunk before the chunk is kept, so the inflated data
      // never exceeds it.
      if (std::int64_t(inflated.size() + made) > budget) {
        inflateEnd(&z);
        progress_.Fail(image::TIELimitBreach::Picture);
        return false;
      }
      inflated.insert(inflated.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(made));
      // Z_BUF_ERROR with output made means only that the chunk was full, so the loop continues.
      // With no output it ends the loop.
      if (rc == Z_BUF_ERROR && made > 0) rc = Z_OK;
    }
    inflateEnd(&z);
    // The end of the stream, or input that ran out after some output.
    if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && !inflated.empty())) {
      inflatedStream_ = std::make_unique<io::TIEMemoryStream>(std::move(inflated));
      stream_ = inflatedStream_.get();
      // From here end_ and size_ describe the inflated data, not the file.
      end_ = size_ = stream_->Size();
      stream_->SetPosition(0);
      return true;
    }
    error = z.msg ? z.msg : "no data";
  }
  progress_.Fail(TIEFailureKind::InvalidData, "the deflated data set does not inflate: " + error);
  return false;
}

// Where a frame's data sits in encapsulated pixel data: the fragments of
// the frame, joined. One frame takes every fragment; with an offset table a
// frame runs to the next frame's offset; without one each frame is one
// fragment.
bool TDicomParser::GatherFrame(std::int64_t tableStart, dicom_detail::THugeVector<std::uint8_t>& frame) {
  // ImageIndex has already been clamped into the frame range by CopyDescription.
  const int index = params_.ImageIndex;
  std::uint8_t head[8];
  stream_->SetPosition(tableStart);
  if (!ReadExact(*stream_, head, 8)) {
    progress_.Fail(TIEFailureKind::Truncated, "the pixel data ends in its offset table");
    return false;
  }
  // The first item's 32-bit length is the Basic Offset Table's length, 4 bytes per frame offset.
  const std::uint32_t tableLength = head[4] | (head[5] << 8) | (head[6] << 16) | (std::uint32_t(head[7]) << 24);
  const std::int64_t afterHeader = stream_->Position();
  if (tableLength == kUndefinedLength || std::int64_t(tableLength) > end_ - afterHeader) {
    progress_.Fail(TIEFailureKind::InvalidData, "the offset table runs past the end of the file");
    return false;
  }
  const std::int64_t firstItem = afterHeader + tableLength;
  std::int64_t frameStart = -1;
  std::int64_t frameEnd = -1;  // exclusive, relative to firstItem; −1 = one fragment
  // With 3 frames and a 12-byte table, entries is 3. For index 1 the offsets of frames 1 and 2 are
  // read and give frameStart and frameEnd. For the last index only its own offset is read and
  // frameEnd stays -1.
  const std::int64_t entries = std::min<std::int64_t>(tableLength / 4, info_.Frames);
  if (entries > index) {
    std::uint8_t off[8] = {};
    stream_->SetPosition(afterHeader + std::int64_t(index) * 4);
    // Two offsets are read when a next entry exists, so the frame's end is known.
    ReadExact(*stream_, off, index + 1 < entries ? 8 : 4);
    frameStart = off[0] | (off[1] << 8) | (off[2] << 16) | (std::int64_t(off[3]) << 24);
    if (index + 1 < entries) frameEnd = off[4] | (off[5] << 8) | (off[6] << 16) | (std::int64_t(off[7]) << 24);
    stream_->SetPosition(firstItem + frameStart);
  } else {
    stream_->SetPosition(firstItem);
    // With no usable table entry, each item before the wanted frame is skipped, one fragment per
    // frame.
    for (int i = 0; i < index; ++i) {
      if (!ReadExact(*stream_, head, 8)) break;
      const std::uint32_t length = head[4] | (head[5] << 8) | (head[6] << 16) | (std::uint32_t(head[7]) << 24);
      stream_->Seek(length, io::TSeekOrigin::Current);
    }
  }
  // All fragments are joined for a single frame, or when the table gives a frame that ends after
  // its start or is the last entry. Otherwise only the first fragment is taken.
  const bool allFragments = info_.Frames == 1 || (frameStart >= 0 && (frameEnd > frameStart || index + 1 == entries));
  bool first = true;
  while (true) {
    const std::int64_t at = stream_->Position();
    // Stops once the next item would start at or past the next frame's offset.
    if (!first && frameEnd >= 0 && at - firstItem >= frameEnd) break;
    if (!ReadExact(*stream_, head, 8)) {
      if (first) {
        progress_.Fail(TIEFailureKind::Truncated, "the frame's item is missing");
        return false;
      }
      break;
    }
    const std::uint16_t group = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
    const std::uint16_t element = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
    // A sequence delimitation or any other non-item tag ends the frame.
    if (group != kItemGroup || element != kItem) {
      if (first) {
        progress_.Fail(TIEFailureKind::InvalidData, "the frame does not start with an item tag");
        return false;
      }
      break;
    }
    const std::uint32_t length = head[4] | (head[5] << 8) | (head[6] << 16) | (std::uint32_t(head[7]) << 24);
    const std::int64_t dataAt = stream_->Position();
    std::int64_t take = length;
    // Lengths past the end fail only for the first fragment; later ones just end the frame with
    // what was gathered.
    if (length == kUndefinedLength || dataAt + std::int64_t(length) > end_) {
      if (first) {
        progress_.Fail(TIEFailureKind::Truncated, "the frame's fragment runs past the end of the file");
        return false;
      }
      break;
    }
    // Some writers leave a lone fragment's length 0: it runs to the end.
    if (first && length == 0 && (info_.TransferSyntax == kJpegLossless || info_.TransferSyntax == kJpegLosslessSv1))
      take = end_ - dataAt;
    const std::size_t old = frame.size();
    frame.resize(old + static_cast<std::size_t>(take));
    if (take > 0 && !ReadExact(*stream_, frame.data() + old, take)) {
      progress_.Fail(TIEFailureKind::Truncated, "the frame's fragment runs past the end of the file");
      return false;
    }
    first = false;
    if (!allFragments) break;
  }
  return true;
}

void TDicomParser::DecodePixels(std::int64_t valueStart, std::uint32_t valueLength) {
  // A buffer that cannot hold every pixel format (the view's device bitmap)
  // gets the result at the end, converted for display.
  std::unique_ptr<image::TIEBitmap> privateBuffer;
  // Decoding goes to target, which is either the caller's bitmap or a private in-memory buffer.
  image::TIEBitmap* target = &bitmap_;
  if (bitmap_.Location() == image::ieTBitmap || bitmap_.WrapsForeignBitmap()) {
    privateBuffer = std::make_unique<image::TIEBitmap>();
    privateBuffer->SetLocation(image::ieInMemory);
    target = privateBuffer.get();
  }
  Decode(*target, valueStart, valueLength);
  // Every path either fills the picture or says why not.
  if (!progress_.IsAborting() && target->IsEmpty())
    dicom_detail::FailNoPath(info_, progress_, "transfer syntax " + (info_.TransferSyntax.empty() ? std::string("(none)") : info_.TransferSyntax));
  if (!target->IsEmpty()) {
    // The decoded size replaces the Rows and Columns copied from the data set.
    params_.Width = target->Width();
    params_.Height = target->Height();
  }
  if (privateBuffer && !privateBuffer->IsEmpty()) {
    const image::TIEPixelKind format = privateBuffer->PixelFormat();
    // These two formats are copied as they are; any other format is converted to 24-bit rows
    // below.
    if (format == image::ie1g || format == image::ie24RGB) {
      bitmap_.Assign(*privateBuffer);
    } else {
      // Converted row by row straight into the device rows: no whole
      // converted copy in between (16-bit gray of a 2048 × 2048 picture
      // would take a 12 MiB detour).
      const int width = privateBuffer->Width(), height = privateBuffer->Height();
      bitmap_.ReallocNeeded = true;
      if (!AllocatePicture(bitmap_, width, height, image::ie24RGB, false, progress_)) return;
      for (int y = 0; y < height; ++y) image::RowToBgr(*privateBuffer, y, bitmap_.Scanline(y));
    }
  }
}

void TDicomParser::Decode(image::TIEBitmap& target, std::int64_t valueStart, std::uint32_t valueLength) {
  const std::string& ts = info_.TransferSyntax;
  std::uint8_t head[4] = {};
  stream_->SetPosition(valueStart);
  const bool haveHead = ReadExact(*stream_, head, 4);
  // The first 4 bytes are read as a tag in the data set's byte order; an item tag means
  // encapsulated fragments.
  std::uint16_t group = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
  std::uint16_t element = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
  if (!info_.LittleEndian) {
    group = Swap16(group);
    element = Swap16(element);
  }
  const bool encapsulated = haveHead && group == kItemGroup && element == kItem;

  // Every syntax starting with this prefix is turned down as video.
  if (ts.rfind("1.2.840.10008.1.2.4.10", 0) == 0) {
    progress_.Fail(TIEFailureKind::Unsupported, "video pixel data (transfer syntax " + ts + ") is not decoded");
    return;
  }
  const bool decodable = ts == kJpegBaseline || ts == kJpegExtended || ts == kJpegLossless || ts == kJpegLosslessSv1 ||
                         ts == kJpegLsLossless || ts == kJpegLsNearLossless || ts == kJ2kLossless || ts == kJ2k ||
                         ts == kRle;
  if (encapsulated && !decodable) {
    progress_.Fail(TIEFailureKind::Unsupported,
                   "no decoder for the compressed pixel data of transfer syntax " + (ts.empty() ? "(none)" : ts));
    return;
  }
  // An unknown syntax under the encapsulated prefix fails here. Any other unknown syntax falls
  // through to the native path.
  if (!encapsulated && !decodable && !IsNativeSyntax(ts) && ts.rfind(kEncapsulatedPrefix, 0) == 0) {
    progress_.Fail(TIEFailureKind::Unsupported, "no decoder for transfer syntax " + ts);
    return;
  }

  if (encapsulated) {
    dicom_detail::THugeVector<std::uint8_t> frame;
    if (!GatherFrame(valueStart, frame)) return;
    DecodeFragment(target, frame);
    return;
  }
  // Reached for the bare JPEG value found by Run, and for a compressed syntax whose value does not
  // start with an item.
  if (decodable) {
    // A JPEG stream stored as the value itself.
    const std::int64_t length =
        valueLength == kUndefinedLength ? end_ - valueStart : std::min<std::int64_t>(valueLength, end_ - valueStart);
    stream_->SetPosition(valueStart);
    std::vector<std::uint8_t> frame = stream_->ReadBytes(length);
    DecodeFragment(target, frame);
    return;
  }
  // Native samples: skip to the frame (1-bit frames follow each other bit
  // by bit, so a frame may start inside a byte). The pixel data ends with
  // its element; an undefined length (a writer's slip) runs to the end of
  // the file, and an odd one holds its last byte too.
  std::int64_t dataEnd = end_;
  if (valueLength != kUndefinedLength)
    dataEnd = std::min<std::int64_t>(end_, valueStart + std::int64_t(valueLength) + (valueLength & 1));
  const std::int64_t frameBits = dicom_detail::NativeFrameBits(info_);
  std::int64_t at = valueStart;
  int firstBit = 0;
  if ((IsNativeSyntax(ts) || ts.empty()) && params_.ImageIndex > 0) {
    // An index past the frames in the data moves at beyond dataEnd, so the check below reports the
    // missing frame.
    if (frameBits <= 0 || params_.ImageIndex > (dataEnd - valueStart) * 8 / frameBits) {
      at = dataEnd + 1;
    } else {
      const std::int64_t bit = std::int64_t(params_.ImageIndex) * frameBits;
      const int unit = dicom_detail::NativeFrameUnitBits(info_);
      // Bits become whole units plus a bit offset. With 8-bit units and 9-bit frames, index 2 is
      // bit 18: 2 bytes in, firstBit 2.
      at += bit / unit * (unit / 8);
      firstBit = static_cast<int>(bit % unit);
    }
  }
  if (at >= dataEnd && frameBits > 0) {
    progress_.Fail(TIEFailureKind::Truncated, "the file ends before frame " + std::to_string(params_.ImageIndex + 1));
    return;
  }
  stream_->SetPosition(at);
  dicom_detail::DecodeNative(*stream_, dataEnd - at, target, info_, params_, progress_, firstBit);
}

void TDicomParser::DecodeFragment(image::TIEBitmap& target, std::span<const std::uint8_t> fragment) {
  const std::string& ts = info_.TransferSyntax;
  if (ts == kRle) {
    dicom_detail::DecodeRle(fragment, target, info_, params_, progress_);
    return;
  }
  if (ts == kJpegLossless || ts == kJpegLosslessSv1) {
    dicom_detail::DecodeLosslessFrame(fragment, target, info_, params_, progress_);
    return;
  }
  if (ts == kJpegLsLossless || ts == kJpegLsNearLossless) {
    dicom_detail::DecodeJpegLsFrame(fragment, target, info_, params_, progress_);
    return;
  }
  // The fragment is read from memory. inner keeps the load's limits but its own description, so
  // the codec does not overwrite the DICOM params.
  io::TIEMemoryStream memory(fragment);
  image::TIOParamsVals inner;
  inner.Limits = params_.Limits;
  const bool oneSample = info_.SamplesPerPixel == 1;
  if (ts == kJ2kLossless || ts == kJ2k) {
    // Gray frames take the integer-sample path first; J2000ReadStream runs only if that returns
    // false.
    if (oneSample && DecodeJ2000Gray(target, memory)) return;
    J2000ReadStream(memory, target, inner, progress_, false);
    return;
  }
  // A 12-bit frame is recognised by the precision in the fragment's frame header.
  if ((ts == kJpegExtended || ts == kJpegBaseline) && dicom_detail::JpegFramePrecision(fragment) == 12) {
    DecodeJpeg12(target, fragment);
    return;
  }
  // Gray comes out of the JPEG reader as its 8-bit samples, which the
  // display rule then maps like any other path's.
  image::TIEBitmap decoded;
  TJpegReadOptions options;
  options.NativePixelFormat = true;
  options.CollectMetadata = false;
  // Gray is decoded into a separate bitmap for the display rule; colour goes straight to target.
  JPEGReadStream(memory, oneSample ? decoded : target, inner, progress_, false, options);
  if (!oneSample || progress_.IsAborting() || decoded.IsEmpty()) return;
  // A gray decode that is not 8-bit gray is used as it is.
  if (decoded.PixelFormat() != image::ie8g) {
    target.Assign(decoded);
    return;
  }
  const int width = decoded.Width(), height = decoded.Height();
  // 8-bit samples are widened to 16-bit words because ShowGray takes words.
  std::vector<std::uint16_t> words(std::size_t(width) * std::size_t(height));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = decoded.Scanline(y);
    std::copy(row, row + width, words.begin() + std::ptrdiff_t(y) * width);
  }
  dicom_detail::ShowGray(words.data(), width, height, height, dicom_detail::GrayBits(info_, 8), info_, target, params_,
                         progress_);
}

// Gray JPEG 2000 frames take the decoded integers, not the reader's
// picture (which keeps only the top 8 bits of each sample): rescale and
// window work on the real values, through the display rule of every other
// path. Returns true once the frame is decoded or the load has failed.
bool TDicomParser::DecodeJ2000Gray(image::TIEBitmap& target, io::TIEStream& codeStream) {
  TJ2000Samples samples;
  // A false from the sample reader means the load has already failed, so true is returned and no
  // second decode is tried.
  if (!J2000ReadSamples(codeStream, params_.Limits, progress_, false, samples)) return true;
  if (samples.Precision < 1 || samples.Precision > 32) {
    progress_.Fail(TIEFailureKind::Unsupported,
                   "JPEG 2000 samples of " + std::to_string(samples.Precision) + " bits have no decoding path");
    return true;
  }
  // Signed when either the code stream or the data set says so. Writers
  // that store two's complement samples in an unsigned code stream label
  // them with Pixel Representation 1: the display rule reads such samples
  // as signed numbers of their precision, as a native frame's would be.
  const int precision = samples.Precision;
  dicom_detail::TDicomImageInfo info = info_;
  info.PixelRepresentation = samples.Signed || info_.PixelRepresentation == 1 ? 1 : 0;
  // The display bits come from the data set's info_, with the code stream's precision passed to
  // GrayBits.
  const int bits = dicom_detail::GrayBits(info_, precision);
  if (precision > 16) {
    std::vector<std::uint32_t> values(samples.Values.begin(), samples.Values.end());
    // The signed samples are freed before display so both copies are not held any longer than
    // needed.
    std::vector<std::int32_t>().swap(samples.Values);
    dicom_detail::ShowGray32(values.data(), samples.Width, samples.Height, samples.Height, bits, info, target, params_,
                             progress_);
    return true;
  }
  std::vector<std::uint16_t> words(samples.Values.size());
  // Two's complement words, like native data.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(samples.Values[i]);
  std::vector<std::int32_t>().swap(samples.Values);
  dicom_detail::ShowGray(words.data(), samples.Width, samples.Height, samples.Height, bits, info, target, params_,
                         progress_);
  return true;
}

// 12-bit JPEG, which libjpeg as built here (8-bit samples) cannot read:
// our own decoder, then the gray display rule.
void TDicomParser::DecodeJpeg12(image::TIEBitmap& target, std::span<const std::uint8_t> fragment) {
  dicom_detail::TJpeg12Image decoded;
  // The 12-bit decoder gets a quarter of the load's buffer budget.
  const std::int64_t budget = params_.Limits.BufferBudget() / 4;
  const dicom_detail::TJpeg12Result result = dicom_detail::DecodeJpeg12(fragment, budget, decoded);
  if (!result.Error.empty()) {
    progress_.Fail(result.Unsupported ? TIEFailureKind::Unsupported : TIEFailureKind::InvalidData,
                   "12-bit JPEG: " + result.Error);
    return;
  }
  dicom_detail::ShowGray(decoded.Samples.data(), decoded.Width, decoded.Height, decoded.Height,
                         dicom_detail::GrayBits(info_, decoded.Precision), info_, target, params_, progress_);
}

}  // namespace

// Entry point: one parser per load, so no state is shared between loads.
void DICOMReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                     io::TIEProgressRec& progress, bool preview) {
  TDicomParser parser(stream, bitmap, params, progress, preview);
  parser.Run();
}

// Only the "DICM" mark after the preamble is checked; the position is always restored.
bool IsDICOMStream(io::TIEStream& stream) {
  const std::int64_t here = stream.Position();
  char magic[4] = {};
  stream.SetPosition(here + kPreambleSize);
  const bool found = stream.Read(magic, 4) == 4 && std::memcmp(magic, "DICM", 4) == 0;
  stream.SetPosition(here);
  return found;
}

// Runs a preview parse, which collects tags and the frame count but decodes no pixels. An aborted
// run gives 0, and the caller's position is restored.
int DICOMFrameCount(io::TIEStream& stream) {
  const std::int64_t here = stream.Position();
  image::TIOParamsVals params;
  image::TIEBitmap bitmap;
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  progress.Failure = &params.Failure;
  int count = 0;
  {
    // The buffered reader is scoped so that it is destroyed before the original stream's position
    // is reset.
    io::TIEBufferedReadStream buffered(stream, 8192);
    DICOMReadStream(buffered, bitmap, params, progress, true);
    count = aborting ? 0 : params.ImageCount;
  }
  stream.SetPosition(here);
  return count;
}

}  // namespace tintavo::formats
