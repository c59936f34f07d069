/*
 * Holds the EXIF and GPS values a reader takes from a JPEG, TIFF, RAW or HD Photo file, along with
 * the maker note's raw bytes and an optional thumbnail bitmap. TIOExifValues is a plain value
 * struct whose member defaults mark a tag as absent. TIOExifGroup adds the owned thumbnail, a
 * user-declared copy, and the reset and field list that every parameter group provides. The full
 * reset and the per-load reset both run ResetExifGroup, so each load starts from the defaults and
 * nothing of the previous file's EXIF remains. Fields() lists every member, with the thumbnail
 * last, for ForEachField to walk.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/params/fields.h"

namespace tintavo::image {

// A camera maker's private note, kept as the bytes the file holds with the
// byte order of the file around it; nothing in this program reads it.
struct TIETagsHandler {
  // Multi-byte values inside these bytes are left in the file's byte order, and LittleEndian
  // records which order that is; nothing here swaps them.
  std::vector<std::uint8_t> Data;
  // Starts true, and Clear restores true, so an empty note still reports little-endian.
  bool LittleEndian = true;
  // Assigning a default-constructed handler empties Data and resets LittleEndian in one step, and
  // any member added later is reset the same way.
  void Clear() { *this = TIETagsHandler{}; }
  // The defaulted equality compares both the bytes and the order flag, so identical bytes recorded
  // with different byte orders compare unequal.
  friend bool operator==(const TIETagsHandler&, const TIETagsHandler&) = default;
};

// The EXIF and GPS values: integers reset to −1, doubles to −1.0, texts to
// empty, except where a field says otherwise. Texts are UTF-8; the wide texts
// of the file (XP tags, Unicode comments) are converted.
struct TIOExifValues {
  // Starts false, so after the per-load reset it tells whether this file's EXIF block was found,
  // which the −1 defaults alone cannot show.
  bool ExifPresent = false;
  // A value of −1.0 means no resolution tag was read; the unit it is measured in is held in
  // ExifResolutionUnit.
  double ExifXResolution = -1.0;
  double ExifYResolution = -1.0;
  // Defaults to 1 rather than −1; in EXIF, 1 is the unrotated orientation, so applying this value
  // changes nothing when the tag is missing.
  int ExifOrientation = 1;

  // From the image directory.
  std::string ExifImageDescription;
  std::string ExifMake;
  std::string ExifModel;
  int ExifResolutionUnit = -1;
  std::string ExifSoftware;
  std::string ExifArtist;
  std::string ExifDateTime;
  // Holds the x and y chromaticity of the white point, both −1.0 until read.
  std::array<double, 2> ExifWhitePoint{-1.0, -1.0};
  // Holds three x, y chromaticity pairs, one for each primary, in the order EXIF stores them.
  std::array<double, 6> ExifPrimaryChromaticities{-1.0, -1.0, -1.0, -1.0, -1.0, -1.0};
  // A −1.0 in any slot means that coefficient was not read.
  std::array<double, 3> ExifYCbCrCoefficients{-1.0, -1.0, -1.0};
  int ExifYCbCrPositioning = -1;
  // Holds a black and a white reference value for each of the three components, six values in all.
  std::array<double, 6> ExifReferenceBlackWhite{-1.0, -1.0, -1.0, -1.0, -1.0, -1.0};
  std::string ExifRights;
  // The −1 default keeps an absent rating distinct from a stored rating of 0.
  int ExifRating = -1;
  std::string ExifXPTitle;
  std::string ExifXPComment;
  std::string ExifXPAuthor;
  std::string ExifXPKeywords;
  std::string ExifXPSubject;

  // From the EXIF directory: rationals.
  double ExifExposureTime = -1.0;
  double ExifFNumber = -1.0;
  // Unlike the other rationals this defaults to 0.0, so an absent tag reads as zero, not −1.
  double ExifCompressedBitsPerPixel = 0.0;
  double ExifShutterSpeedValue = -1.0;
  double ExifApertureValue = -1.0;
  // Brightness and exposure bias may be negative in a file, so these three use −1000.0 as the
  // unset value; compare against −1000.0, not against zero.
  double ExifBrightnessValue = -1000.0;
  double ExifExposureBiasValue = -1000.0;
  double ExifMaxApertureValue = -1000.0;
  double ExifSubjectDistance = -1.0;
  double ExifFocalLength = -1.0;
  double ExifFocalPlaneXResolution = -1.0;
  double ExifFocalPlaneYResolution = -1.0;
  double ExifExposureIndex = -1.0;
  double ExifDigitalZoomRatio = -1.0;
  // Integers.
  int ExifExposureProgram = -1;
  // Both slots start at 0, which means no ISO rating was read.
  std::array<int, 2> ExifISOSpeedRatings{0, 0};
  int ExifMeteringMode = -1;
  int ExifLightSource = -1;
  int ExifFlash = -1;
  int ExifColorSpace = -1;
  // The pixel dimensions default to 0, not −1, so an absent tag reads as a zero size.
  int ExifPixelXDimension = 0;
  int ExifPixelYDimension = 0;
  int ExifFocalPlaneResolutionUnit = -1;
  int ExifSensingMethod = -1;
  int ExifFileSource = -1;
  int ExifSceneType = -1;
  int ExifExposureMode = -1;
  int ExifWhiteBalance = -1;
  int ExifFocalLengthIn35mmFilm = -1;
  int ExifSceneCaptureType = -1;
  int ExifGainControl = -1;
  int ExifContrast = -1;
  int ExifSaturation = -1;
  int ExifSharpness = -1;
  int ExifSubjectDistanceRange = -1;
  // Texts.
  std::string ExifExifVersion;
  std::string ExifFlashpixVersion;
  std::string ExifDateTimeOriginal;
  std::string ExifDateTimeDigitized;
  std::string ExifSubSecTime;
  std::string ExifSubSecTimeOriginal;
  std::string ExifSubSecTimeDigitized;
  std::string ExifRelatedSoundFile;
  std::string ExifImageUniqueID;
  std::string ExifUserComment;
  // The 8-byte character code before the comment ("ASCII\0\0\0", "UNICODE\0" …).
  std::string ExifUserCommentCode;
  // Held as opaque bytes; its own default gives an empty note with little-endian order.
  TIETagsHandler ExifMakerNote;

  // From the GPS directory; doubles default to 0.
  std::string ExifGpsVersionID;
  // An empty reference text is the sign that no latitude was read, because the all-zero coordinate
  // below is also a valid position.
  std::string ExifGpsLatitudeRef;
  // Degrees, minutes and seconds as the GPS directory stores them: {48, 51, 24} is 48 + 51/60 +
  // 24/3600 = 48.8567 degrees, with the hemisphere given by ExifGpsLatitudeRef.
  std::array<double, 3> ExifGpsLatitude{0.0, 0.0, 0.0};
  std::string ExifGpsLongitudeRef;
  std::array<double, 3> ExifGpsLongitude{0.0, 0.0, 0.0};
  std::string ExifGpsAltitudeRef;
  double ExifGpsAltitude = 0.0;
  // Hours, minutes and seconds as three doubles; all 0.0 until read, like every GPS double.
  std::array<double, 3> ExifGpsTimeStamp{0.0, 0.0, 0.0};
  std::string ExifGpsSatellites;
  std::string ExifGpsStatus;
  std::string ExifGpsMeasureMode;
  double ExifGpsDOP = 0.0;
  std::string ExifGpsSpeedRef;
  double ExifGpsSpeed = 0.0;
  std::string ExifGpsTrackRef;
  double ExifGpsTrack = 0.0;
  std::string ExifGpsImgDirectionRef;
  double ExifGpsImgDirection = 0.0;
  std::string ExifGpsMapDatum;
  std::string ExifGpsDestLatitudeRef;
  std::array<double, 3> ExifGpsDestLatitude{0.0, 0.0, 0.0};
  std::string ExifGpsDestLongitudeRef;
  std::array<double, 3> ExifGpsDestLongitude{0.0, 0.0, 0.0};
  std::string ExifGpsDestBearingRef;
  double ExifGpsDestBearing = 0.0;
  std::string ExifGpsDestDistanceRef;
  double ExifGpsDestDistance = 0.0;
  std::string ExifGpsDateStamp;
};

// EXIF and GPS group. The reset sets numbers to −1 (or their stated default),
// texts to empty and frees the thumbnail.
struct TIOExifGroup : TIOExifValues {
  // Filled only when an EXIF block carries a thumbnail and it was asked for.
  std::unique_ptr<TIEBitmap> ExifThumbnail;

  // Starts with every member at its default and no thumbnail.
  TIOExifGroup() = default;
  // Members are default-initialised first and then overwritten through the declared assignment, so
  // copy construction and copy assignment share one code path.
  TIOExifGroup(const TIOExifGroup& other) { *this = other; }
  // Declared because the unique_ptr member deletes the implicit copy assignment; since no move
  // operations are declared, moves of the group also fall back to these copies.
  TIOExifGroup& operator=(const TIOExifGroup& other);

  void ResetExifGroup();
  // ResetGroup and ResetGroupForLoad run the same reset, unlike groups whose per-load reset is
  // empty, so the thumbnail and every value are cleared before each load.
  void ResetGroup() { ResetExifGroup(); }
  void ResetGroupForLoad() { ResetExifGroup(); }

  // GroupBelongsTo tests a file type against this list: GroupBelongsTo<TIOExifGroup>(ftRAW) is
  // true, while ftGIF gives false.
  static constexpr int FileTypes[] = {ftJPEG, ftTIFF, ftRAW, ftHDP};
  // ExifThumbnail is listed last and is null unless a thumbnail was asked for and found, so a
  // visitor passed to ForEachField must handle the empty pointer.
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"ExifPresent", &TIOExifGroup::ExifPresent},
        TIOField{"ExifXResolution", &TIOExifGroup::ExifXResolution},
        TIOField{"ExifYResolution", &TIOExifGroup::ExifYResolution},
        TIOField{"ExifOrientation", &TIOExifGroup::ExifOrientation},
        TIOField{"ExifImageDescription", &TIOExifGroup::ExifImageDescription},
        TIOField{"ExifMake", &TIOExifGroup::ExifMake},
        TIOField{"ExifModel", &TIOExifGroup::ExifModel},
        TIOField{"ExifResolutionUnit", &TIOExifGroup::ExifResolutionUnit},
        TIOField{"ExifSoftware", &TIOExifGroup::ExifSoftware},
        TIOField{"ExifArtist", &TIOExifGroup::ExifArtist},
        TIOField{"ExifDateTime", &TIOExifGroup::ExifDateTime},
        TIOField{"ExifWhitePoint", &TIOExifGroup::ExifWhitePoint},
        TIOField{"ExifPrimaryChromaticities", &TIOExifGroup::ExifPrimaryChromaticities},
        TIOField{"ExifYCbCrCoefficients", &TIOExifGroup::ExifYCbCrCoefficients},
        TIOField{"ExifYCbCrPositioning", &TIOExifGroup::ExifYCbCrPositioning},
        TIOField{"ExifReferenceBlackWhite", &TIOExifGroup::ExifReferenceBlackWhite},
        TIOField{"ExifRights", &TIOExifGroup::ExifRights},
        TIOField{"ExifRating", &TIOExifGroup::ExifRating},
        TIOField{"ExifXPTitle", &TIOExifGroup::ExifXPTitle},
        TIOField{"ExifXPComment", &TIOExifGroup::ExifXPComment},
        TIOField{"ExifXPAuthor", &TIOExifGroup::ExifXPAuthor},
        TIOField{"ExifXPKeywords", &TIOExifGroup::ExifXPKeywords},
        TIOField{"ExifXPSubject", &TIOExifGroup::ExifXPSubject},
        TIOField{"ExifExposureTime", &TIOExifGroup::ExifExposureTime},
        TIOField{"ExifFNumber", &TIOExifGroup::ExifFNumber},
        TIOField{"ExifCompressedBitsPerPixel", &TIOExifGroup::ExifCompressedBitsPerPixel},
        TIOField{"ExifShutterSpeedValue", &TIOExifGroup::ExifShutterSpeedValue},
        TIOField{"ExifApertureValue", &TIOExifGroup::ExifApertureValue},
        TIOField{"ExifBrightnessValue", &TIOExifGroup::ExifBrightnessValue},
        TIOField{"ExifExposureBiasValue", &TIOExifGroup::ExifExposureBiasValue},
        TIOField{"ExifMaxApertureValue", &TIOExifGroup::ExifMaxApertureValue},
        TIOField{"ExifSubjectDistance", &TIOExifGroup::ExifSubjectDistance},
        TIOField{"ExifFocalLength", &TIOExifGroup::ExifFocalLength},
        TIOField{"ExifFocalPlaneXResolution", &TIOExifGroup::ExifFocalPlaneXResolution},
        TIOField{"ExifFocalPlaneYResolution", &TIOExifGroup::ExifFocalPlaneYResolution},
        TIOField{"ExifExposureIndex", &TIOExifGroup::ExifExposureIndex},
        TIOField{"ExifDigitalZoomRatio", &TIOExifGroup::ExifDigitalZoomRatio},
        TIOField{"ExifExposureProgram", &TIOExifGroup::ExifExposureProgram},
        TIOField{"ExifISOSpeedRatings", &TIOExifGroup::ExifISOSpeedRatings},
        TIOField{"ExifMeteringMode", &TIOExifGroup::ExifMeteringMode},
        TIOField{"ExifLightSource", &TIOExifGroup::ExifLightSource},
        TIOField{"ExifFlash", &TIOExifGroup::ExifFlash},
        TIOField{"ExifColorSpace", &TIOExifGroup::ExifColorSpace},
        TIOField{"ExifPixelXDimension", &TIOExifGroup::ExifPixelXDimension},
        TIOField{"ExifPixelYDimension", &TIOExifGroup::ExifPixelYDimension},
        TIOField{"ExifFocalPlaneResolutionUnit", &TIOExifGroup::ExifFocalPlaneResolutionUnit},
        TIOField{"ExifSensingMethod", &TIOExifGroup::ExifSensingMethod},
        TIOField{"ExifFileSource", &TIOExifGroup::ExifFileSource},
        TIOField{"ExifSceneType", &TIOExifGroup::ExifSceneType},
        TIOField{"ExifExposureMode", &TIOExifGroup::ExifExposureMode},
        TIOField{"ExifWhiteBalance", &TIOExifGroup::ExifWhiteBalance},
        TIOField{"ExifFocalLengthIn35mmFilm", &TIOExifGroup::ExifFocalLengthIn35mmFilm},
        TIOField{"ExifSceneCaptureType", &TIOExifGroup::ExifSceneCaptureType},
        TIOField{"ExifGainControl", &TIOExifGroup::ExifGainControl},
        TIOField{"ExifContrast", &TIOExifGroup::ExifContrast},
        TIOField{"ExifSaturation", &TIOExifGroup::ExifSaturation},
        TIOField{"ExifSharpness", &TIOExifGroup::ExifSharpness},
        TIOField{"ExifSubjectDistanceRange", &TIOExifGroup::ExifSubjectDistanceRange},
        TIOField{"ExifExifVersion", &TIOExifGroup::ExifExifVersion},
        TIOField{"ExifFlashpixVersion", &TIOExifGroup::ExifFlashpixVersion},
        TIOField{"ExifDateTimeOriginal", &TIOExifGroup::ExifDateTimeOriginal},
        TIOField{"ExifDateTimeDigitized", &TIOExifGroup::ExifDateTimeDigitized},
        TIOField{"ExifSubSecTime", &TIOExifGroup::ExifSubSecTime},
        TIOField{"ExifSubSecTimeOriginal", &TIOExifGroup::ExifSubSecTimeOriginal},
        TIOField{"ExifSubSecTimeDigitized", &TIOExifGroup::ExifSubSecTimeDigitized},
        TIOField{"ExifRelatedSoundFile", &TIOExifGroup::ExifRelatedSoundFile},
        TIOField{"ExifImageUniqueID", &TIOExifGroup::ExifImageUniqueID},
        TIOField{"ExifUserComment", &TIOExifGroup::ExifUserComment},
        TIOField{"ExifUserCommentCode", &TIOExifGroup::ExifUserCommentCode},
        TIOField{"ExifMakerNote", &TIOExifGroup::ExifMakerNote},
        TIOField{"ExifGpsVersionID", &TIOExifGroup::ExifGpsVersionID},
        TIOField{"ExifGpsLatitudeRef", &TIOExifGroup::ExifGpsLatitudeRef},
        TIOField{"ExifGpsLatitude", &TIOExifGroup::ExifGpsLatitude},
        TIOField{"ExifGpsLongitudeRef", &TIOExifGroup::ExifGpsLongitudeRef},
        TIOField{"ExifGpsLongitude", &TIOExifGroup::ExifGpsLongitude},
        TIOField{"ExifGpsAltitudeRef", &TIOExifGroup::ExifGpsAltitudeRef},
        TIOField{"ExifGpsAltitude", &TIOExifGroup::ExifGpsAltitude},
        TIOField{"ExifGpsTimeStamp", &TIOExifGroup::ExifGpsTimeStamp},
        TIOField{"ExifGpsSatellites", &TIOExifGroup::ExifGpsSatellites},
        TIOField{"ExifGpsStatus", &TIOExifGroup::ExifGpsStatus},
        TIOField{"ExifGpsMeasureMode", &TIOExifGroup::ExifGpsMeasureMode},
        TIOField{"ExifGpsDOP", &TIOExifGroup::ExifGpsDOP},
        TIOField{"ExifGpsSpeedRef", &TIOExifGroup::ExifGpsSpeedRef},
        TIOField{"ExifGpsSpeed", &TIOExifGroup::ExifGpsSpeed},
        TIOField{"ExifGpsTrackRef", &TIOExifGroup::ExifGpsTrackRef},
        TIOField{"ExifGpsTrack", &TIOExifGroup::ExifGpsTrack},
        TIOField{"ExifGpsImgDirectionRef", &TIOExifGroup::ExifGpsImgDirectionRef},
        TIOField{"ExifGpsImgDirection", &TIOExifGroup::ExifGpsImgDirection},
        TIOField{"ExifGpsMapDatum", &TIOExifGroup::ExifGpsMapDatum},
        TIOField{"ExifGpsDestLatitudeRef", &TIOExifGroup::ExifGpsDestLatitudeRef},
        TIOField{"ExifGpsDestLatitude", &TIOExifGroup::ExifGpsDestLatitude},
        TIOField{"ExifGpsDestLongitudeRef", &TIOExifGroup::ExifGpsDestLongitudeRef},
        TIOField{"ExifGpsDestLongitude", &TIOExifGroup::ExifGpsDestLongitude},
        TIOField{"ExifGpsDestBearingRef", &TIOExifGroup::ExifGpsDestBearingRef},
        TIOField{"ExifGpsDestBearing", &TIOExifGroup::ExifGpsDestBearing},
        TIOField{"ExifGpsDestDistanceRef", &TIOExifGroup::ExifGpsDestDistanceRef},
        TIOField{"ExifGpsDestDistance", &TIOExifGroup::ExifGpsDestDistance},
        TIOField{"ExifGpsDateStamp", &TIOExifGroup::ExifGpsDateStamp},
        TIOField{"ExifThumbnail", &TIOExifGroup::ExifThumbnail},
    };
  }
};

}  // namespace tintavo::image
