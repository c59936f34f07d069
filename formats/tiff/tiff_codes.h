/*
 * TIFF tag values for Compression, SampleFormat, PhotometricInterpretation and ExtraSamples that
 * the strip and tile decoding compares against.
 */
#pragma once

// The Compression, PhotometricInterpretation and ExtraSamples values the
// strip and tile decoding tells apart.

namespace tintavo::formats::tiff_detail {

// Each constant is the tag value exactly as stored in the file, so the numbers must not be
// renumbered or reordered into a sequence.
constexpr int kCompressionNone = 1;
constexpr int kCompressionRunLength = 2;
constexpr int kCompressionGroup3 = 3;
constexpr int kCompressionGroup4 = 4;
constexpr int kCompressionLzw = 5;
constexpr int kCompressionJpeg = 7;
constexpr int kCompressionDeflate = 8;
constexpr int kCompressionPackBits = 32773;
constexpr int kCompressionDeflateOld = 32946;
constexpr int kCompressionOldJpeg = 6;
constexpr int kCompressionSgiLog = 34676;    // LogL or 32-bit LogLuv
constexpr int kCompressionSgiLog24 = 34677;  // 24-bit LogLuv
constexpr int kCompressionLzma = 34925;
constexpr int kCompressionZstd = 50000;
constexpr int kCompressionWebp = 50001;

// SampleFormat values: unsigned integer, signed integer and floating-point samples.
constexpr int kSampleUnsigned = 1;
constexpr int kSampleSigned = 2;
constexpr int kSampleFloat = 3;

constexpr int kPhotometricWhiteIsZero = 0;
constexpr int kPhotometricBlackIsZero = 1;
constexpr int kPhotometricRgb = 2;
constexpr int kPhotometricPalette = 3;
constexpr int kPhotometricSeparated = 5;
constexpr int kPhotometricYCbCr = 6;
constexpr int kPhotometricCieLab = 8;
constexpr int kPhotometricLogL = 32844;
constexpr int kPhotometricLogLuv = 32845;

// ExtraSamples values marking an extra sample as alpha, premultiplied into the colour (1) or kept
// separate (2).
constexpr int kExtraAssociatedAlpha = 1;
constexpr int kExtraUnassociatedAlpha = 2;

}  // namespace tintavo::formats::tiff_detail
