/*
 * Reads the EXIF, GPS and embedded metadata of a TIFF structure into a parameter record.
 * ReadTIFFMetadata works on an already parsed image directory: it copies that directory's fields
 * and embedded items, then follows the EXIF and GPS offsets to directories that share the image
 * directory's context. ReadTIFFMetadataOnly runs the pixel-less TIFF read on a stream into a
 * temporary record and copies its EXIF group across, keeping a resolution the caller already has.
 * ReadExifTiff wraps a byte block in a memory stream, strips an "Exif" lead, runs that read, then
 * decodes the second directory as the thumbnail and orients it.
 */
#include "formats/metadata/exif.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "formats/metadata/embedded_tiff.h"
#include "formats/metadata/iptc.h"
#include "formats/metadata/orientation.h"
#include "formats/tiff_structure/tiff_tags.h"
#include "image/utf8.h"

namespace tintavo::formats {

using namespace tiff_detail;

namespace {

using image::TIOExifValues;
using image::TIOParamsVals;

// EXIF directory tags.
enum : std::uint16_t {
  kExifExposureTime = 33434,
  kExifFNumber = 33437,
  kExifExposureProgram = 34850,
  kExifISOSpeedRatings = 34855,
  kExifExifVersion = 36864,
  kExifDateTimeOriginal = 36867,
  kExifDateTimeDigitized = 36868,
  kExifCompressedBitsPerPixel = 37122,
  kExifShutterSpeedValue = 37377,
  kExifApertureValue = 37378,
  kExifBrightnessValue = 37379,
  kExifExposureBiasValue = 37380,
  kExifMaxApertureValue = 37381,
  kExifSubjectDistance = 37382,
  kExifMeteringMode = 37383,
  kExifLightSource = 37384,
  kExifFlash = 37385,
  kExifFocalLength = 37386,
  kExifMakerNote = 37500,
  kExifUserComment = 37510,
  kExifSubSecTime = 37520,
  kExifSubSecTimeOriginal = 37521,
  kExifSubSecTimeDigitized = 37522,
  kExifFlashpixVersion = 40960,
  kExifColorSpace = 40961,
  kExifPixelXDimension = 40962,
  kExifPixelYDimension = 40963,
  kExifRelatedSoundFile = 40964,
  kExifFocalPlaneXResolution = 41486,
  kExifFocalPlaneYResolution = 41487,
  kExifFocalPlaneResolutionUnit = 41488,
  kExifExposureIndex = 41493,
  kExifSensingMethod = 41495,
  kExifFileSource = 41728,
  kExifSceneType = 41729,
  kExifExposureMode = 41986,
  kExifWhiteBalance = 41987,
  kExifDigitalZoomRatio = 41988,
  kExifFocalLengthIn35mmFilm = 41989,
  kExifSceneCaptureType = 41990,
  kExifGainControl = 41991,
  kExifContrast = 41992,
  kExifSaturation = 41993,
  kExifSharpness = 41994,
  kExifSubjectDistanceRange = 41996,
  kExifImageUniqueID = 42016,
};

// The 8-byte character code plus at least one byte of text; shorter blobs count as no comment.
constexpr int kMinUserComment = 9;
constexpr std::size_t kUserCommentCodeSize = 8;
// The explicit length keeps the trailing zero byte in the view, so comparisons check all 8 bytes
// of the code.
constexpr std::string_view kUnicodeCode{"UNICODE\0", 8};

// Clamps instead of wrapping, so 3,000,000,000 becomes 2,147,483,647 rather than a negative
// number.
int ToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Cuts at the first zero byte, so a GPS reference stored as "N\0" becomes "N".
std::string TrimZeros(std::string s) {
  const std::size_t zero = s.find('\0');
  if (zero != std::string::npos) s.resize(zero);
  return s;
}

// Reads element i of the tag with def[i] as the fallback for that index, so each element falls
// back on its own.
template <std::size_t N>
void ReadRationals(const TIFFDirectory& d, std::uint16_t tag, std::array<double, N>& out,
                   const std::array<double, N>& def) {
  for (std::size_t i = 0; i < N; ++i) out[i] = d.GetRationalAt(tag, i, def[i]);
}

// Each integer and rational field falls back to the default TIOExifValues value, and each text is
// overwritten, so nothing from an earlier read survives.
void ReadImageDirectoryFields(const TIFFDirectory& d, TIOParamsVals& p) {
  const TIOExifValues def;
  p.ExifImageDescription = d.GetText(kTagImageDescription, true);
  p.ExifMake = d.GetText(kTagMake, true);
  p.ExifModel = d.GetText(kTagModel, true);
  p.ExifResolutionUnit = ToInt(d.GetInt(kTagResolutionUnit, def.ExifResolutionUnit));
  p.ExifSoftware = d.GetText(kTagSoftware, true);
  p.ExifArtist = d.GetText(kTagArtist, true);
  p.ExifDateTime = d.GetText(kTagDateTime, true);
  ReadRationals(d, kTagWhitePoint, p.ExifWhitePoint, def.ExifWhitePoint);
  ReadRationals(d, kTagPrimaryChromaticities, p.ExifPrimaryChromaticities, def.ExifPrimaryChromaticities);
  ReadRationals(d, kTagYCbCrCoefficients, p.ExifYCbCrCoefficients, def.ExifYCbCrCoefficients);
  p.ExifYCbCrPositioning = ToInt(d.GetInt(kTagYCbCrPositioning, def.ExifYCbCrPositioning));
  ReadRationals(d, kTagReferenceBlackWhite, p.ExifReferenceBlackWhite, def.ExifReferenceBlackWhite);
  p.ExifRights = d.GetText(kTagCopyright, true);
  p.ExifRating = ToInt(d.GetInt(kTagRating, def.ExifRating));
  p.ExifXPTitle = d.GetWideText(kTagXPTitle);
  p.ExifXPComment = d.GetWideText(kTagXPComment);
  p.ExifXPAuthor = d.GetWideText(kTagXPAuthor);
  p.ExifXPKeywords = d.GetWideText(kTagXPKeywords);
  p.ExifXPSubject = d.GetWideText(kTagXPSubject);
}

// The 8-byte character code, then the text: UTF-16 for "UNICODE", 8-bit
// text for any other code.
void ReadUserComment(const TIFFDirectory& d, TIOParamsVals& p) {
  // The blob is read only when its count is within kMaxTextCount; a larger entry leaves raw empty
  // and is handled like a missing comment.
  std::vector<std::uint8_t> raw;
  if (const TIFFEntry* e = d.Find(kExifUserComment); e != nullptr && e->Count <= kMaxTextCount) raw = d.GetBlob(kExifUserComment);
  p.ExifUserComment.clear();
  // Too short or missing: the comment stays empty and the code is set to "UNICODE".
  if (raw.size() < static_cast<std::size_t>(kMinUserComment)) {
    p.ExifUserCommentCode.assign(kUnicodeCode);
    return;
  }
  // The first 8 bytes, zeros included, become the code.
  p.ExifUserCommentCode.assign(raw.begin(), raw.begin() + kUserCommentCodeSize);
  if (p.ExifUserCommentCode == kUnicodeCode) {
    // Reads two-byte units in the directory's byte order through U16. A zero unit ends the text,
    // and an odd trailing byte is dropped. For example, "UNICODE\0" then 'H',0,'i',0 in a
    // little-endian file gives "Hi".
    for (std::size_t i = kUserCommentCodeSize; i + 1 < raw.size(); i += 2) {
      const std::uint32_t c = d.U16(raw.data() + i);
      if (c == 0) break;
      image::AppendUtf8(p.ExifUserComment, c);
    }
  } else {
    // Any other code takes each byte as a code point up to the first zero, so 0xE9 becomes U+00E9.
    for (std::size_t i = kUserCommentCodeSize; i < raw.size() && raw[i] != 0; ++i) image::AppendUtf8(p.ExifUserComment, raw[i]);
  }
}

// As for the image directory, a missing tag resets its field to the default TIOExifValues value.
void ReadExifDirectoryFields(const TIFFDirectory& d, TIOParamsVals& p) {
  const TIOExifValues def;
  p.ExifExposureTime = d.GetRational(kExifExposureTime, def.ExifExposureTime);
  p.ExifFNumber = d.GetRational(kExifFNumber, def.ExifFNumber);
  p.ExifCompressedBitsPerPixel = d.GetRational(kExifCompressedBitsPerPixel, def.ExifCompressedBitsPerPixel);
  p.ExifShutterSpeedValue = d.GetRational(kExifShutterSpeedValue, def.ExifShutterSpeedValue);
  p.ExifApertureValue = d.GetRational(kExifApertureValue, def.ExifApertureValue);
  p.ExifBrightnessValue = d.GetRational(kExifBrightnessValue, def.ExifBrightnessValue);
  p.ExifExposureBiasValue = d.GetRational(kExifExposureBiasValue, def.ExifExposureBiasValue);
  p.ExifMaxApertureValue = d.GetRational(kExifMaxApertureValue, def.ExifMaxApertureValue);
  p.ExifSubjectDistance = d.GetRational(kExifSubjectDistance, def.ExifSubjectDistance);
  p.ExifFocalLength = d.GetRational(kExifFocalLength, def.ExifFocalLength);
  p.ExifFocalPlaneXResolution = d.GetRational(kExifFocalPlaneXResolution, def.ExifFocalPlaneXResolution);
  p.ExifFocalPlaneYResolution = d.GetRational(kExifFocalPlaneYResolution, def.ExifFocalPlaneYResolution);
  p.ExifExposureIndex = d.GetRational(kExifExposureIndex, def.ExifExposureIndex);
  p.ExifDigitalZoomRatio = d.GetRational(kExifDigitalZoomRatio, def.ExifDigitalZoomRatio);

  p.ExifExposureProgram = ToInt(d.GetInt(kExifExposureProgram, def.ExifExposureProgram));
  // Only the first two ISO values are kept, each with its own default.
  for (std::size_t i = 0; i < 2; ++i)
    p.ExifISOSpeedRatings[i] = ToInt(d.GetIntAt(kExifISOSpeedRatings, i, def.ExifISOSpeedRatings[i]));
  p.ExifMeteringMode = ToInt(d.GetInt(kExifMeteringMode, def.ExifMeteringMode));
  p.ExifLightSource = ToInt(d.GetInt(kExifLightSource, def.ExifLightSource));
  p.ExifFlash = ToInt(d.GetInt(kExifFlash, def.ExifFlash));
  p.ExifColorSpace = ToInt(d.GetInt(kExifColorSpace, def.ExifColorSpace));
  p.ExifPixelXDimension = ToInt(d.GetInt(kExifPixelXDimension, def.ExifPixelXDimension));
  p.ExifPixelYDimension = ToInt(d.GetInt(kExifPixelYDimension, def.ExifPixelYDimension));
  p.ExifFocalPlaneResolutionUnit = ToInt(d.GetInt(kExifFocalPlaneResolutionUnit, def.ExifFocalPlaneResolutionUnit));
  p.ExifSensingMethod = ToInt(d.GetInt(kExifSensingMethod, def.ExifSensingMethod));
  p.ExifFileSource = ToInt(d.GetInt(kExifFileSource, def.ExifFileSource));
  p.ExifSceneType = ToInt(d.GetInt(kExifSceneType, def.ExifSceneType));
  p.ExifExposureMode = ToInt(d.GetInt(kExifExposureMode, def.ExifExposureMode));
  p.ExifWhiteBalance = ToInt(d.GetInt(kExifWhiteBalance, def.ExifWhiteBalance));
  p.ExifFocalLengthIn35mmFilm = ToInt(d.GetInt(kExifFocalLengthIn35mmFilm, def.ExifFocalLengthIn35mmFilm));
  p.ExifSceneCaptureType = ToInt(d.GetInt(kExifSceneCaptureType, def.ExifSceneCaptureType));
  p.ExifGainControl = ToInt(d.GetInt(kExifGainControl, def.ExifGainControl));
  p.ExifContrast = ToInt(d.GetInt(kExifContrast, def.ExifContrast));
  p.ExifSaturation = ToInt(d.GetInt(kExifSaturation, def.ExifSaturation));
  p.ExifSharpness = ToInt(d.GetInt(kExifSharpness, def.ExifSharpness));
  p.ExifSubjectDistanceRange = ToInt(d.GetInt(kExifSubjectDistanceRange, def.ExifSubjectDistanceRange));

  p.ExifExifVersion = d.GetShortText(kExifExifVersion);
  p.ExifFlashpixVersion = d.GetShortText(kExifFlashpixVersion);
  p.ExifDateTimeOriginal = d.GetText(kExifDateTimeOriginal, true);
  p.ExifDateTimeDigitized = d.GetText(kExifDateTimeDigitized, true);
  p.ExifSubSecTime = d.GetText(kExifSubSecTime, true);
  p.ExifSubSecTimeOriginal = d.GetText(kExifSubSecTimeOriginal, true);
  p.ExifSubSecTimeDigitized = d.GetText(kExifSubSecTimeDigitized, true);
  p.ExifRelatedSoundFile = d.GetText(kExifRelatedSoundFile, true);
  p.ExifImageUniqueID = d.GetText(kExifImageUniqueID, true);
  ReadUserComment(d, p);

  // The maker note is kept only when its bytes lie inside the stream.
  p.ExifMakerNote.Clear();
  if (const TIFFEntry* e = d.Find(kExifMakerNote); e != nullptr && e->Count > 0) {
    // An inline value sits inside the entry, so only an offset position is checked. With a
    // 1000-byte stream, data at 900 and a count of 200, the maker note is dropped.
    const std::int64_t at = d.IsInline(*e) ? 0 : d.DataPosition(*e);
    if (at >= 0 && e->Count <= static_cast<std::uint64_t>(d.StreamSize() - at)) {
      p.ExifMakerNote.Data = d.GetBlob(kExifMakerNote);
      // The byte order is stored with the bytes so the maker note can be read later in the
      // directory's order.
      p.ExifMakerNote.LittleEndian = d.LittleEndian;
    }
  }
}

void ReadGpsFields(const TIFFDirectory& d, TIOParamsVals& p) {
  const std::string version = d.GetShortText(0);
  p.ExifGpsVersionID.clear();
  for (std::size_t i = 0; i < version.size() && i < 4; ++i) {
    if (i > 0) p.ExifGpsVersionID += '.';
    p.ExifGpsVersionID += std::to_string(static_cast<unsigned char>(version[i]));
  }
  // The reference tags are short texts whose zero padding is removed.
  const auto ref = [&](std::uint16_t tag) { return TrimZeros(d.GetShortText(tag)); };
  p.ExifGpsLatitudeRef = ref(1);
  ReadRationals(d, 2, p.ExifGpsLatitude, {0.0, 0.0, 0.0});
  p.ExifGpsLongitudeRef = ref(3);
  ReadRationals(d, 4, p.ExifGpsLongitude, {0.0, 0.0, 0.0});
  // The altitude reference becomes a decimal string only when the tag exists, so a stored 0 stays
  // distinct from an absent tag, which gives "".
  p.ExifGpsAltitudeRef = d.Has(5) ? std::to_string(d.GetInt(5, 0)) : std::string();
  p.ExifGpsAltitude = d.GetRational(6, 0.0);
  ReadRationals(d, 7, p.ExifGpsTimeStamp, {0.0, 0.0, 0.0});
  p.ExifGpsSatellites = d.GetText(8, true);
  p.ExifGpsStatus = ref(9);
  p.ExifGpsMeasureMode = ref(10);
  p.ExifGpsDOP = d.GetRational(11, 0.0);
  p.ExifGpsSpeedRef = ref(12);
  p.ExifGpsSpeed = d.GetRational(13, 0.0);
  p.ExifGpsTrackRef = ref(14);
  p.ExifGpsTrack = d.GetRational(15, 0.0);
  p.ExifGpsImgDirectionRef = ref(16);
  p.ExifGpsImgDirection = d.GetRational(17, 0.0);
  p.ExifGpsMapDatum = d.GetText(18, true);
  p.ExifGpsDestLatitudeRef = ref(19);
  ReadRationals(d, 20, p.ExifGpsDestLatitude, {0.0, 0.0, 0.0});
  p.ExifGpsDestLongitudeRef = ref(21);
  ReadRationals(d, 22, p.ExifGpsDestLongitude, {0.0, 0.0, 0.0});
  p.ExifGpsDestBearingRef = ref(23);
  p.ExifGpsDestBearing = d.GetRational(24, 0.0);
  p.ExifGpsDestDistanceRef = ref(25);
  p.ExifGpsDestDistance = d.GetRational(26, 0.0);
  p.ExifGpsDateStamp = d.GetText(29, true);
}

// IPTC, XMP, annotation and ICC profile of the image directory.
void ReadEmbedded(const TIFFDirectory& d, TIOParamsVals& p) {
  // The IPTC list is always cleared. XMP, the annotation and the ICC profile are replaced only
  // when their tag is present, and XMP only when its type is byte or undefined; otherwise their
  // earlier values remain.
  p.IptcInfo.clear();
  if (d.Has(kTagIptc)) ParseIptcDatasets(d.GetBlob(kTagIptc), p.IptcInfo);
  if (const TIFFEntry* e = d.Find(kTagXmp); e != nullptr && (e->Type == kTypeByte || e->Type == kTypeUndefined)) {
    p.XmpText.clear();
    const std::vector<std::uint8_t> xmp = d.GetBlob(kTagXmp);
    p.XmpText.assign(xmp.begin(), xmp.end());
  }
  if (d.Has(kTagImagingAnnotation)) p.ImagingAnnot.Data = d.GetBlob(kTagImagingAnnotation);
  if (d.Has(kTagIccProfile)) {
    const std::vector<std::uint8_t> icc = d.GetBlob(kTagIccProfile);
    if (!icc.empty()) p.InputProfile().LoadFromBuffer(icc.data(), icc.size());
  }
}

// Runs the read without pixels over the block at the stream's position.
void ReadPreview(io::TIEStream& stream, TIOParamsVals& temp) {
  // The abort flag and the scratch bitmap are local. Only `temp` shows the result, and an
  // exception from the stream is not caught here.
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  image::TIEBitmap scratch;
  ReadEmbeddedTIFF(scratch, stream, temp, progress, false);
}

}  // namespace

// ExifPresent is set as soon as the EXIF offset is positive, even when that directory chain then
// fails to read. A GPS directory alone does not set it. Both sub-directories share the image
// directory's context through ShareContext.
void ReadTIFFMetadata(const TIFFDirectory& image, TIOParamsVals& params) {
  ReadImageDirectoryFields(image, params);
  ReadEmbedded(image, params);
  if (const std::int64_t exif = image.GetInt(kTagExifIfd, 0); exif > 0) {
    params.ExifPresent = true;
    TIFFDirectory d;
    d.ShareContext(image);
    int count = 0;
    if (d.ReadDirectoryChain(0, static_cast<std::uint64_t>(exif), count)) ReadExifDirectoryFields(d, params);
  }
  if (const std::int64_t gps = image.GetInt(kTagGpsIfd, 0); gps > 0) {
    TIFFDirectory d;
    d.ShareContext(image);
    int count = 0;
    if (d.ReadDirectoryChain(0, static_cast<std::uint64_t>(gps), count)) ReadGpsFields(d, params);
  }
}

void ReadTIFFMetadataOnly(io::TIEStream& stream, TIOParamsVals& params) {
  // The temporary record carries the caller's Limits, so the same limits apply to the read.
  TIOParamsVals temp;
  temp.Limits = params.Limits;
  ReadPreview(stream, temp);
  // Saved before the copy, because the copy of the EXIF group replaces ExifResolutionUnit.
  const int dpiX = params.DpiX, dpiY = params.DpiY;
  const int unit = params.ExifResolutionUnit;
  // Assigns only the TIOExifValues base part of the temporary record; the rest of `params` keeps
  // its values.
  static_cast<TIOExifValues&>(params) = static_cast<const TIOExifValues&>(temp);
  // A resolution the caller already has (a JFIF density) stands.
  if (dpiX > 1)
    params.DpiX = dpiX;
  else
    params.SetDpiXFloat(temp.ExifXResolution);
  if (dpiY > 1)
    params.DpiY = dpiY;
  else
    params.SetDpiYFloat(temp.ExifYResolution);
  // The EXIF resolution fields always come from the block, even when the caller's density is kept.
  params.ExifXResolution = temp.ExifXResolution;
  params.ExifYResolution = temp.ExifYResolution;
  // A positive unit the caller had is restored; otherwise the block's unit stays.
  if (unit > 0) params.ExifResolutionUnit = unit;
  // Set even when the block has no EXIF directory.
  params.ExifPresent = true;
}

}  // namespace tintavo::formats

namespace tintavo::formats {

// When a fifth byte exists it must be zero. A block that is exactly "Exif" returns true, but
// ReadExifTiff reads nothing from it.
bool ReadExifBlock(const std::uint8_t* data, std::size_t length, image::TIOParamsVals& params) {
  if (data == nullptr || length < 4 || std::memcmp(data, "Exif", 4) != 0 || (length > 4 && data[4] != 0)) return false;
  ReadExifTiff(data, length, params);
  return true;
}

void ReadExifTiff(const std::uint8_t* data, std::size_t length, image::TIOParamsVals& params) {
  // "Exif" plus two bytes; only the first four are checked, and the next two are skipped whatever
  // they hold.
  constexpr std::size_t kExifHeaderSize = 6;
  if (data != nullptr && length >= 4 && std::memcmp(data, "Exif", 4) == 0) {
    // A lead with nothing after it leaves `params` untouched.
    if (length <= kExifHeaderSize) return;
    data += kExifHeaderSize;
    length -= kExifHeaderSize;
  }
  if (data == nullptr || length == 0) return;
  io::TIEMemoryStream block(std::span<const std::uint8_t>(data, length));
  ReadTIFFMetadataOnly(block, params);

  // The second directory is the thumbnail.
  image::TIOParamsVals temp;
  temp.Limits = params.Limits;
  // Index 1 selects the second directory, which holds the thumbnail.
  temp.SetImageIndex(1);
  // An existing thumbnail bitmap is reused but emptied first, so a thumbnail from an earlier block
  // cannot remain.
  if (!params.ExifThumbnail) params.ExifThumbnail = std::make_unique<image::TIEBitmap>();
  image::TIEBitmap& thumbnail = *params.ExifThumbnail;
  thumbnail.SetLocation(image::ieInMemory);
  thumbnail.Allocate(0, 0, image::ieEmpty);
  bool aborting = false;
  io::TIEProgressRec progress;
  progress.Aborting = &aborting;
  // Back to the start, because ReadTIFFMetadataOnly leaves the stream anywhere.
  block.SetPosition(0);
  // Unlike the metadata read above, an exception here is caught and treated as an abort.
  try {
    ReadEmbeddedTIFF(thumbnail, block, temp, progress, true);
  } catch (...) {
    aborting = true;
  }
  // A partly decoded thumbnail is discarded after an abort.
  if (aborting) thumbnail.Allocate(0, 0, image::ieEmpty);
  // An empty result resets the pointer, so a null ExifThumbnail means no thumbnail.
  if (thumbnail.IsEmpty()) {
    params.ExifThumbnail.reset();
  } else {
    // Turned using the TiffOrientation now in `params`.
    ApplyOrientation(thumbnail, params.TiffOrientation);
  }
}

}  // namespace tintavo::formats
