#pragma once

// The Compression, PhotometricInterpretation and ExtraSamples values the
// strip and tile decoding tells apart.

namespace tintavo::formats::tiff_detail {

constexpr int kCompressionNone = 1;
constexpr int kCompressionRunLength = 2;
constexpr int kCompressionGroup3 = 3;
constexpr int kCompressionGroup4 = 4;
constexpr int kCompressionLzw = 5;
constexpr int kCompressionJpeg = 7;
constexpr int kCompressionDeflate = 8;
constexpr int kCompressionPackBits = 32773;
constexpr int kCompressionDeflateOld = 32946;

constexpr int kPhotometricWhiteIsZero = 0;
constexpr int kPhotometricBlackIsZero = 1;
constexpr int kPhotometricRgb = 2;
constexpr int kPhotometricPalette = 3;
constexpr int kPhotometricSeparated = 5;
constexpr int kPhotometricYCbCr = 6;
constexpr int kPhotometricCieLab = 8;

constexpr int kExtraAssociatedAlpha = 1;
constexpr int kExtraUnassociatedAlpha = 2;

}  // namespace tintavo::formats::tiff_detail
