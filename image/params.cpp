/*
 * Implements the load and save parameter record. Setters mirror a value into each format-specific
 * field that shares its meaning and tell the owner about size and resolution changes. Colour
 * profiles are created on first access: the input and default profiles start empty, and the output
 * profile starts as sRGB. ResetAll restores every default and notifies the owner. ResetForLoad
 * clears only what a new load must report afresh. Assign copies everything except the owner.
 */
#include "image/params.h"

#include <cmath>

#include "image/settings.h"

namespace tintavo::image {

TIOExifGroup& TIOExifGroup::operator=(const TIOExifGroup& other) {
  if (this == &other) return *this;
  static_cast<TIOExifValues&>(*this) = other;
  // Dropped first, so a source without a thumbnail leaves none here. Otherwise a new bitmap is
  // built, so the two groups never share one.
  ExifThumbnail.reset();
  if (other.ExifThumbnail) {
    ExifThumbnail = std::make_unique<TIEBitmap>();
    ExifThumbnail->Assign(*other.ExifThumbnail);
  }
  return *this;
}

void TIOExifGroup::ResetExifGroup() {
  static_cast<TIOExifValues&>(*this) = TIOExifValues{};
  ExifThumbnail.reset();
}

TIOParamsVals::TIOParamsVals(TIOParamsOwner* owner) {
  // Set before ResetAll so that its size and resolution notifications already reach the owner.
  Owner = owner;
  ResetAll();
}

void TIOParamsVals::SetDpiX(int value) {
  DpiX = value;
  ExifXResolution = value;
  if (Owner != nullptr) Owner->ParamsDpiXChanged(value);
}

void TIOParamsVals::SetDpiY(int value) {
  DpiY = value;
  ExifYResolution = value;
  if (Owner != nullptr) Owner->ParamsDpiYChanged(value);
}

namespace {

// Trunc of a resolution read from a file: NaN and values beyond int saturate
// instead of overflowing the conversion.
int TruncDpi(double value) {
  // NaN gives 0, 1e12 gives 2147483647, and −3.7 truncates to −3.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(std::trunc(value));
}

}  // namespace

void TIOParamsVals::SetDpiXFloat(double value) {
  SetDpiX(TruncDpi(value));
  // Overwrites the truncated value SetDpiX stored, so 72.5 gives DpiX 72 and ExifXResolution 72.5.
  ExifXResolution = value;
}

void TIOParamsVals::SetDpiYFloat(double value) {
  SetDpiY(TruncDpi(value));
  ExifYResolution = value;
}

void TIOParamsVals::SetImageIndex(int value) {
  ImageIndex = value;
  TiffImageIndex = value;
  GifImageIndex = value;
  DcxImageIndex = value;
  IcoImageIndex = value;
  CurImageIndex = value;
}

void TIOParamsVals::SetImageCount(int value) {
  ImageCount = value;
  TiffImageCount = value;
  GifImageCount = value;
}

void TIOParamsVals::SetAdjustOrientation(bool value) {
  AdjustOrientation = value;
  TiffAdjustOrientation = value;
  JpegAdjustOrientation = value;
}

void TIOParamsVals::SetWantExifThumbnail(bool value) {
  WantExifThumbnail = value;
  JpegWantExifThumbnail = value;
}

void TIOParamsVals::SetOrientation(int value) {
  TiffOrientation = value;
  ExifOrientation = value;
}

void TIOParamsVals::SetColorMap(const TRGB* entries, int count) {
  // A null table or a count of 0 or less empties the map instead of copying.
  if (entries == nullptr || count <= 0) {
    FreeColorMap();
    return;
  }
  ColorMap.assign(entries, entries + count);
  ColorMapCount = count;
}

void TIOParamsVals::FreeColorMap() {
  ColorMap.clear();
  ColorMapCount = 0;
}

TIEICC& TIOParamsVals::InputProfile() {
  if (!inputProfile_) inputProfile_.emplace();
  return *inputProfile_;
}

TIEICC& TIOParamsVals::OutputProfile() {
  // Unlike the other two, the output profile starts as sRGB rather than empty.
  if (!outputProfile_) {
    outputProfile_.emplace();
    outputProfile_->AssignSRGB();
  }
  return *outputProfile_;
}

TIEICC& TIOParamsVals::DefaultProfile() {
  if (!defaultProfile_) defaultProfile_.emplace();
  return *defaultProfile_;
}

void TIOParamsVals::ResetAll() {
  FreeColorMap();
  FileName.clear();
  FileType = 0;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  NativePixelFormat = false;
  Width = 0;
  Height = 0;
  // The owner is told the size is now 0 × 0.
  if (Owner != nullptr) Owner->ParamsOwnerImageSize(Width, Height);
  SourceWidth = 0;
  SourceHeight = 0;
  ImageIndex = 0;
  ImageCount = 0;
  WantExifThumbnail = false;
  HeaderlessResource = false;
  AdjustOrientation = false;
  Failure = {};
  ResetGroups();
  // Goes through the setters so that the EXIF resolutions match and the owner is notified.
  SetDpiX(GlobalSettings().DefaultDpiX);
  SetDpiY(GlobalSettings().DefaultDpiY);
  // Runs after ResetGroups, so every per-format index field ends at 0.
  SetImageIndex(0);
  inputProfile_.reset();
  outputProfile_.reset();
  // Dropped profiles are rebuilt with their defaults on next access.
  defaultProfile_.reset();
}

void TIOParamsVals::ResetForLoad() {
  // Geometry, ImageIndex, NativePixelFormat and the reading settings stay:
  // a reader that fails early leaves the previous load's values.
  ResetGroupsForLoad();
  Failure = {};
  // Only the input profile belongs to a load. The output and default profiles the caller set are
  // kept.
  inputProfile_.reset();
}

void TIOParamsVals::Assign(const TIOParamsVals& source) {
  if (this == &source) return;
  // Saved and restored around the base copies so this record keeps reporting to its own owner, not
  // to the source's.
  TIOParamsOwner* owner = Owner;
  static_cast<TIOCommonParams&>(*this) = source;
  static_cast<TIOFormatGroups&>(*this) = source;
  Owner = owner;
  NativePixelFormat = source.NativePixelFormat;
  ColorMap = source.ColorMap;
  ColorMapCount = source.ColorMapCount;
  // The profiles are copied with their IsApplied flags and notes.
  inputProfile_ = source.inputProfile_;
  outputProfile_ = source.outputProfile_;
  defaultProfile_ = source.defaultProfile_;
}

}  // namespace tintavo::image
