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
  std::vector<std::uint8_t> Data;
  bool LittleEndian = true;
  void Clear() { *this = TIETagsHandler{}; }
  friend bool operator==(const TIETagsHandler&, const TIETagsHandler&) = default;
};

// The EXIF and GPS values: integers reset to −1, doubles to −1.0, texts to
// empty, except where a field says otherwise. Texts are UTF-8; the wide texts
// of the file (XP tags, Unicode comments) are converted.
struct TIOExifValues {
  bool ExifPresent = false;
  double ExifXResolution = -1.0;
  double ExifYResolution = -1.0;
  int ExifOrientation = 1;

  // From the image directory.
  std::string ExifImageDescription;
  std::string ExifMake;
  std::string ExifModel;
  int ExifResolutionUnit = -1;
  std::string ExifSoftware;
  std::string ExifArtist;
  std::string ExifDateTime;
  std::array<double, 2> ExifWhitePoint{-1.0, -1.0};
  std::array<double, 6> ExifPrimaryChromaticities{-1.0, -1.0, -1.0, -1.0, -1.0, -1.0};
  std::array<double, 3> ExifYCbCrCoefficients{-1.0, -1.0, -1.0};
  int ExifYCbCrPositioning = -1;
  std::array<double, 6> ExifReferenceBlackWhite{-1.0, -1.0, -1.0, -1.0, -1.0, -1.0};
  std::string ExifRights;
  int ExifRating = -1;
  std::string ExifXPTitle;
  std::string ExifXPComment;
  std::string ExifXPAuthor;
  std::string ExifXPKeywords;
  std::string ExifXPSubject;

  // From the EXIF directory: rationals.
  double ExifExposureTime = -1.0;
  double ExifFNumber = -1.0;
  double ExifCompressedBitsPerPixel = 0.0;
  double ExifShutterSpeedValue = -1.0;
  double ExifApertureValue = -1.0;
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
  std::array<int, 2> ExifISOSpeedRatings{0, 0};
  int ExifMeteringMode = -1;
  int ExifLightSource = -1;
  int ExifFlash = -1;
  int ExifColorSpace = -1;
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
  TIETagsHandler ExifMakerNote;

  // From the GPS directory; doubles default to 0.
  std::string ExifGpsVersionID;
  std::string ExifGpsLatitudeRef;
  std::array<double, 3> ExifGpsLatitude{0.0, 0.0, 0.0};
  std::string ExifGpsLongitudeRef;
  std::array<double, 3> ExifGpsLongitude{0.0, 0.0, 0.0};
  std::string ExifGpsAltitudeRef;
  double ExifGpsAltitude = 0.0;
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

  TIOExifGroup() = default;
  TIOExifGroup(const TIOExifGroup& other) { *this = other; }
  TIOExifGroup& operator=(const TIOExifGroup& other);

  void ResetExifGroup();
  void ResetGroup() { ResetExifGroup(); }
  void ResetGroupForLoad() { ResetExifGroup(); }

  static constexpr int FileTypes[] = {io::ftJPEG, io::ftTIFF, io::ftRAW, io::ftHDP};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"ExifPresent", &TIOExifGroup::ExifPresent},
        TIOField{"ExifXResolution", &TIOExifGroup::ExifXResolution},
        TIOField{"ExifYResolution", &TIOExifGroup::ExifYResolution},
        TIOField{"ExifOrientation", &TIOExifGroup::ExifOrientation},
        TIOField{"ExifThumbnail", &TIOExifGroup::ExifThumbnail},
    };
  }
};

}  // namespace tintavo::image
