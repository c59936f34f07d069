// The lossless JPEG decoder on its own: fragments dcmtk's dcmcjpeg wrote,
// compared with dcmtk's dcmdjpeg decode of the same files, and streams with
// restart intervals written here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/dicom/dicom_lossless.h"
#include "tests/support/temp_dir.h"

namespace tintavo::formats::dicom_detail {
namespace {

// The first fragment of the first frame: after the encapsulated Pixel Data
// header and its offset table item.
std::vector<std::uint8_t> FirstFragment(const std::vector<std::uint8_t>& file) {
  // Pixel Data (7FE0,0010), OB, two reserved bytes and an undefined length, as they appear in a
  // little endian file; the first match is used.
  const std::uint8_t header[] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  for (std::size_t i = 0; i + sizeof header + 16 <= file.size(); ++i) {
    if (std::memcmp(file.data() + i, header, sizeof header) != 0) continue;
    std::size_t at = i + sizeof header;
    auto u32 = [&](std::size_t p) {
      return std::uint32_t(file[p] | (file[p + 1] << 8) | (file[p + 2] << 16)) | (std::uint32_t(file[p + 3]) << 24);
    };
    // Skips the offset table item: 4 bytes of tag, 4 of length, then its entries. An empty table
    // moves `at` by 8 onto the first fragment's item.
    at += 8 + u32(at + 4);
    // The fragment's length sits after its item tag, and its bytes start 8 bytes past the item.
    const std::uint32_t length = u32(at + 4);
    return std::vector<std::uint8_t>(file.begin() + at + 8, file.begin() + at + 8 + length);
  }
  return {};
}

TEST(LosslessJpeg, MatchesDcmdjpegForEveryPredictorAndPrecision) {
  struct Row {
    const char* file;
    int precision, components;
  };
  const Row rows[] = {
      {"lossless_sv1_16", 16, 1}, {"lossless_sv2_16", 16, 1}, {"lossless_sv3_16", 16, 1},
      {"lossless_sv4_16", 16, 1}, {"lossless_sv5_16", 16, 1}, {"lossless_sv6_16", 16, 1},
      {"lossless_sv7_16", 16, 1}, {"lossless_pt2_16", 16, 1},
      // dcmcjpeg codes 12 stored bits in 16 allocated at precision 16.
      {"lossless_sv7_12", 16, 1},
      {"lossless_sv4_8", 8, 1},   {"lossless_sv1_70_8", 8, 1}, {"lossless_sv1_rgb8", 8, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const std::vector<std::uint8_t> fragment = FirstFragment(test::FixtureBytes("dicom", std::string(row.file) + ".dcm"));
    ASSERT_FALSE(fragment.empty());
    const std::vector<std::uint8_t> ref = test::FixtureBytes("dicom", std::string(row.file) + ".ref.raw");
    TLosslessImage image;
    // An empty string means success; the second argument is the decoder's sample budget.
    ASSERT_EQ(DecodeLosslessJpeg(fragment, 1 << 24, image), "");
    EXPECT_EQ(image.Width, 64);
    EXPECT_EQ(image.Height, 48);
    EXPECT_EQ(image.Components, row.components);
    EXPECT_EQ(image.Precision, row.precision);
    // The reference holds little endian words when precision is above 8 and single bytes
    // otherwise, e.g. 64 × 48 at 16 bits is 6144 bytes.
    const int bytes = row.precision > 8 ? 2 : 1;
    ASSERT_EQ(image.Samples.size() * bytes, ref.size());
    for (std::size_t i = 0; i < image.Samples.size(); ++i) {
      const unsigned want = bytes == 2 ? unsigned(ref[2 * i] | (ref[2 * i + 1] << 8)) : ref[i];
      ASSERT_EQ(image.Samples[i], want) << "sample " << i;
    }
  }
}

// A lossless JPEG writer for the restart cases: one component, one Huffman
// table giving every category a 5-bit code, restart markers every
// `interval` samples.
class LosslessWriter {
 public:
  std::vector<std::uint8_t> Write(const std::vector<std::uint16_t>& px, int width, int height, int precision,
                                  int predictor, int interval) {
    out_ = {0xFF, 0xD8};
    // SOF3 body: precision, height and width big endian, then one component with id 1, sampling 1
    // × 1 and table 0.
    Segment(0xC3, {std::uint8_t(precision), std::uint8_t(height >> 8), std::uint8_t(height),
                   std::uint8_t(width >> 8), std::uint8_t(width), 1, 1, 0x11, 0});
    std::vector<std::uint8_t> dht = {0x00};
    for (int len = 1; len <= 16; ++len) dht.push_back(len == 5 ? 17 : 0);
    for (int s = 0; s <= 16; ++s) dht.push_back(std::uint8_t(s));
    Segment(0xC4, dht);
    // With one component of sampling 1 × 1 each MCU is one sample, so the interval counts samples.
    if (interval > 0) Segment(0xDD, {std::uint8_t(interval >> 8), std::uint8_t(interval)});
    // Ss carries the predictor, Se and the point transform are 0.
    Segment(0xDA, {1, 1, 0x00, std::uint8_t(predictor), 0, 0});
    int sinceRestart = 0, marker = 0;
    bool resetRow = true, resetPixel = true;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (interval > 0 && sinceRestart == interval) {
          Flush();
          out_.push_back(0xFF);
          // Restart markers cycle through RST0 … RST7.
          out_.push_back(std::uint8_t(0xD0 + (marker++ & 7)));
          sinceRestart = 0;
          resetRow = resetPixel = true;
        }
        const int i = y * width + x;
        int pred;
        // The first sample of the picture or of a restart interval is predicted as 2^(P−1), e.g.
        // 2048 at precision 12. The rest of that row uses the left neighbour, and the first sample
        // of later rows uses the one above.
        if (resetPixel) pred = 1 << (precision - 1);
        else if (resetRow) pred = px[i - 1];
        else if (x == 0) pred = px[i - width];
        else {
          const int a = px[i - 1], b = px[i - width], c = px[i - width - 1];
          const int preds[] = {0, a, b, c, a + b - c, a + ((b - c) >> 1), b + ((a - c) >> 1), (a + b) >> 1};
          pred = preds[predictor];
        }
        resetPixel = false;
        // The difference is taken modulo 2^16 and mapped to −32768 … 32767, e.g. a sample of 0
        // under a prediction of 2048 gives −2048.
        int diff = (px[i] - pred) & 0xFFFF;
        if (diff >= 32768) diff -= 65536;
        int s = 0;
        while (s < 16 && (std::abs(diff) >> s) != 0) ++s;
        Bits(std::uint32_t(s), 5);
        // Negative differences go out as diff + 2^s − 1, e.g. −5 with s = 3 is written as 010.
        if (s > 0 && s < 16) Bits(std::uint32_t(diff >= 0 ? diff : diff + (1 << s) - 1), s);
        ++sinceRestart;
      }
      resetRow = false;
    }
    Flush();
    out_.push_back(0xFF);
    out_.push_back(0xD9);
    return out_;
  }

 private:
  void Segment(std::uint8_t marker, const std::vector<std::uint8_t>& body) {
    out_.push_back(0xFF);
    out_.push_back(marker);
    out_.push_back(std::uint8_t((body.size() + 2) >> 8));
    out_.push_back(std::uint8_t(body.size() + 2));
    out_.insert(out_.end(), body.begin(), body.end());
  }
  void Bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc_ = (acc_ << 1) | ((value >> i) & 1);
      if (++bits_ == 8) Emit();
    }
  }
  void Emit() {
    out_.push_back(std::uint8_t(acc_));
    // A 0x00 after each 0xFF byte keeps coded data from reading as a marker.
    if (std::uint8_t(acc_) == 0xFF) out_.push_back(0x00);
    acc_ = 0;
    bits_ = 0;
  }
  // Pads the last byte with 1 bits before a marker or the end.
  void Flush() {
    while (bits_ != 0) Bits(1, 1);
  }
  std::vector<std::uint8_t> out_;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
};

TEST(LosslessJpeg, RestartIntervalsResetThePrediction) {
  const int width = 9, height = 5;
  struct Row {
    int precision, predictor, interval;
  };
  // The intervals cover one row (9), two rows (18), a cut inside a row (4) and every sample (1),
  // across several predictors and precisions.
  for (const Row row : {Row{16, 1, 0}, Row{16, 1, 9}, Row{16, 7, 9}, Row{16, 4, 18}, Row{16, 6, 4}, Row{16, 5, 1},
                        Row{12, 2, 0}, Row{12, 3, 9}, Row{2, 7, 0}}) {
    SCOPED_TRACE(::testing::Message() << "precision " << row.precision << " predictor " << row.predictor
                                      << " interval " << row.interval);
    std::vector<std::uint16_t> px;
    for (int i = 0; i < width * height; ++i)
      px.push_back(std::uint16_t((i * 7919 + (i % 7) * 4111) & ((1 << row.precision) - 1)));
    const std::vector<std::uint8_t> data =
        LosslessWriter().Write(px, width, height, row.precision, row.predictor, row.interval);
    TLosslessImage image;
    ASSERT_EQ(DecodeLosslessJpeg(data, 1 << 20, image), "");
    EXPECT_EQ(std::vector<std::uint16_t>(image.Samples.begin(), image.Samples.end()), px);
  }
}

TEST(LosslessJpeg, DamagedStreamsFail) {
  std::vector<std::uint16_t> px(64, 1000);
  const std::vector<std::uint8_t> good = LosslessWriter().Write(px, 8, 8, 12, 1, 0);
  auto mutate = [&](auto change) {
    std::vector<std::uint8_t> d = good;
    change(d);
    return d;
  };
  struct Row {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* mentions;
  };
  // d[3] is the SOF marker code, and C0 makes it baseline. The Huffman offset skips SOI (2), SOF3
  // (13), the DHT marker and length (4) and the class byte (1), then indexes the count of 5-bit
  // codes, raising 17 to 18.
  const Row rows[] = {
      {"too short", std::vector<std::uint8_t>(good.begin(), good.begin() + 20), "short"},
      {"baseline frame", mutate([](auto& d) { d[3] = 0xC0; }), "not a lossless"},
      {"table of 18 codes", mutate([](auto& d) {
         // The DHT segment follows the 13-byte SOF3 segment.
         d[2 + 13 + 4 + 1 + 4] = 18;
       }), "Huffman"},
      {"second scan", mutate([&](auto& d) {
         // Drops EOI and appends a second SOS, one byte of coded data and a new EOI.
         d.resize(d.size() - 2);
         const std::vector<std::uint8_t> sos = {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 1, 0, 0, 0x00, 0xFF, 0xD9};
         d.insert(d.end(), sos.begin(), sos.end());
       }), "second scan"},
      {"over the sample budget", good, "limits"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TLosslessImage image;
    const std::string error =
        DecodeLosslessJpeg(row.data, std::string(row.name) == "over the sample budget" ? 10 : 1 << 20, image);
    EXPECT_NE(error.find(row.mentions), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tintavo::formats::dicom_detail
