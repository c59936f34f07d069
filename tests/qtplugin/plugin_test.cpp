// The Qt image-format plugin as a Qt program meets it: QImageReader finds it
// on QT_PLUGIN_PATH. Sizes, page counts and pixels are checked against
// tintavo-cli run in a process of its own (the same front, with no Qt in
// between), and the colour space against Qt's reading of the ICC profile
// file the fixture was made with (tests/fixtures/qtplugin/README.md).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string Fixture(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/" + name; }

// Standard output of tintavo-cli with these arguments.
std::string RunCli(const std::string& arguments) {
  const std::string command = std::string(TINTAVO_CLI) + " " + arguments + " 2>/dev/null";
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
    ::pclose(pipe);
  }
  return output;
}

int JsonInt(const std::string& json, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"" + key + "\": *(-?[0-9]+)"))) return -1;
  return std::stoi(match[1].str());
}

struct TCliPicture {
  int Width = -1;
  int Height = -1;
  int ImageCount = -1;
};

TCliPicture CliInfo(const std::string& file, int index) {
  const std::string json = RunCli("info '" + file + "' --index " + std::to_string(index));
  return {JsonInt(json, "BufferWidth"), JsonInt(json, "BufferHeight"), JsonInt(json, "ImageCount")};
}

// The pixel as the window would show it: red, green, blue.
QRgb CliPick(const std::string& file, int index, int x, int y) {
  const std::string json = RunCli("pick '" + file + "' " + std::to_string(x) + " " + std::to_string(y) +
                                  " --json --index " + std::to_string(index));
  return qRgb(JsonInt(json, "R"), JsonInt(json, "G"), JsonInt(json, "B"));
}

struct TReadCase {
  const char* Name;
  const char* File;
  // QImageReader's format: empty to let Qt choose by the name's suffix.
  const char* Format;
  int ImageCount;
};

// One row per format Qt cannot read by itself, each through a different
// path of the front (built-in reader, codec library, codec module).
const TReadCase kReadCases[] = {
    {"DicomFrames", "dicom/frames3.dcm", "", 3},
    {"DicomJpegLs", "dicom/gray8_jpegls.dcm", "", 1},
    {"DicomLosslessJpeg", "dicom/gray8_lossless.dcm", "", 1},
    {"EmfThroughCodecModule", "metafile/drawing_inkscape.emf", "", 1},
    {"WmfThroughCodecModule", "metafile/shapes.wmf", "", 1},
    {"PsdLayers", "psd/layers2.psd", "", 1},
    {"TiffCcittByGenericKey", "tiff/codec/page_g4.tif", "tintavo", 1},
    {"CameraRawThroughCodecModule", "raw/rggb16.dng", "", 1},
    {"TgaWithAlpha", "tga/py_555_alpha_rle.tga", "", 1},
    {"Jpeg2000", "jpeg2000/rgb8.jp2", "", 1},
    {"Pcx", "pcx/im_rgb_rle.pcx", "", 1},
    {"HdPhoto", "hdphoto/gray_half.wdp", "", 1},
    {"LayerDocument", "../../fuzz/corpus/lyr/three_raw_v6.lyr", "", 1},
    // Two frames, as ffprobe -count_frames counts them.
    {"AviFrames", "video/pal8.avi", "", 2},
};

void PrintTo(const TReadCase& c, std::ostream* out) { *out << c.File; }

class PluginRead : public testing::TestWithParam<TReadCase> {};

TEST_P(PluginRead, MatchesTheCommandLineTool) {
  const TReadCase& c = GetParam();
  const std::string file = Fixture(c.File);
  QImageReader reader(QString::fromStdString(file), QByteArray(c.Format));
  ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
  EXPECT_EQ(reader.imageCount(), c.ImageCount);
  const TCliPicture first = CliInfo(file, 0);
  ASSERT_GT(first.Width, 0) << "tintavo-cli could not read " << file;
  // The size from the header matches the picture the read delivers.
  EXPECT_EQ(reader.size(), QSize(first.Width, first.Height));
  for (int index = 0; index < c.ImageCount; ++index) {
    SCOPED_TRACE("image " + std::to_string(index));
    ASSERT_TRUE(reader.jumpToImage(index));
    const QImage picture = reader.read();
    ASSERT_FALSE(picture.isNull()) << reader.text("Failure").toStdString();
    const TCliPicture expected = CliInfo(file, index);
    ASSERT_EQ(picture.size(), QSize(expected.Width, expected.Height));
    // Corners and centre.
    const int w = picture.width(), h = picture.height();
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {w - 1, 0}, {w / 2, h / 2}, {0, h - 1}, {w - 1, h - 1}}) {
      const QRgb want = CliPick(file, index, x, y);
      const QRgb got = picture.pixel(x, y);
      EXPECT_EQ(qRgb(qRed(got), qGreen(got), qBlue(got)), want) << "at " << x << ", " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PluginRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<TReadCase>& info) { return std::string(info.param.Name); });

QByteArray FileBytes(const std::string& file) {
  QFile f(QString::fromStdString(file));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Without a name (a network buffer, a file without extension) the content
// decides, and only for types the plugin claims.
TEST(PluginContent, DetectsClaimedTypesWithoutAName) {
  const std::string file = Fixture("dicom/frames3.dcm");
  QByteArray bytes = FileBytes(file);
  ASSERT_FALSE(bytes.isEmpty());
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  ASSERT_TRUE(reader.canRead());
  EXPECT_EQ(reader.format(), QByteArray("tintavo"));
  EXPECT_EQ(reader.imageCount(), 3);
  ASSERT_TRUE(reader.jumpToImage(2));
  const QImage picture = reader.read();
  ASSERT_FALSE(picture.isNull()) << reader.text("Failure").toStdString();
  EXPECT_EQ(picture.pixel(3, 1) & 0xFFFFFF, CliPick(file, 2, 3, 1) & 0xFFFFFF);

  QTemporaryDir dir;
  const QString noSuffix = dir.filePath(QStringLiteral("scan"));
  ASSERT_TRUE(QFile::copy(QString::fromStdString(Fixture("psd/layers2.psd")), noSuffix));
  QImageReader byContent(noSuffix);
  EXPECT_FALSE(byContent.read().isNull()) << byContent.errorString().toStdString();
}

// Types Qt or its usual plugins read stay theirs, by name and by content.
TEST(PluginContent, LeavesQtsOwnFormatsAlone) {
  struct TCase {
    const char* File;
  } const cases[] = {{"qtplugin/png_by_qt.png"}, {"tiff/codec/page_g4.tif"}, {"jpeg/rose_progressive.jpg"}};
  for (const TCase& c : cases) {
    const std::string file = Fixture(c.File);
    if (!QFile::exists(QString::fromStdString(file))) continue;
    QImageReader byName(QString::fromStdString(file));
    byName.canRead();
    EXPECT_NE(byName.format(), QByteArray("tintavo")) << c.File;
    QByteArray bytes = FileBytes(file);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader byContent(&buffer);
    byContent.canRead();
    EXPECT_NE(byContent.format(), QByteArray("tintavo")) << c.File;
  }
}

// Bytes that only a signature-less header test could take for a picture
// (a TGA or WBMP header is a few fields any file may satisfy) stay unclaimed.
TEST(PluginContent, LeavesUnknownBytesAlone) {
  for (QByteArray bytes : {QByteArray("hello, world\n"), QByteArray(64, '\0'),
                           QByteArray::fromHex("000a0a") + QByteArray(100, '\x55'),
                           FileBytes(Fixture("tga/py_555.tga"))}) {
    ASSERT_FALSE(bytes.isEmpty());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.canRead();
    EXPECT_NE(reader.format(), QByteArray("tintavo")) << bytes.left(16).toHex().toStdString();
  }
}

TEST(PluginColour, CarriesTheFilesIccProfile) {
  const QByteArray profile = FileBytes("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc");
  if (profile.isEmpty()) GTEST_SKIP() << "icc-profiles-free is not installed";
  QImageReader reader(QString::fromStdString(Fixture("qtplugin/adobergb.psd")));
  const QImage picture = reader.read();
  ASSERT_FALSE(picture.isNull()) << reader.text("Failure").toStdString();
  const QColorSpace expected = QColorSpace::fromIccProfile(profile);
  ASSERT_TRUE(expected.isValid());
  EXPECT_EQ(picture.colorSpace(), expected);
  EXPECT_EQ(picture.colorSpace().primaries(), QColorSpace::Primaries::AdobeRgb);
  // A file without a profile has none.
  QImageReader plain(QString::fromStdString(Fixture("psd/layers2.psd")));
  EXPECT_FALSE(plain.read().colorSpace().isValid());
}

// Qt's allocation limit bounds what a load may build.
TEST(PluginLimits, HonoursTheAllocationLimit) {
  const QString file = QString::fromStdString(Fixture("qtplugin/red_1024.tga"));
  const int saved = QImageReader::allocationLimit();
  QImageReader::setAllocationLimit(1);
  QImageReader limited(file);
  const QImage refused = limited.read();
  QImageReader::setAllocationLimit(saved);
  EXPECT_TRUE(refused.isNull());
  EXPECT_TRUE(limited.text("Failure").startsWith(QStringLiteral("over a limit"))) << limited.text("Failure").toStdString();

  QImageReader unlimited(file);
  const QImage loaded = unlimited.read();
  ASSERT_EQ(loaded.size(), QSize(1024, 1024));
  EXPECT_EQ(loaded.pixel(1023, 1023) & 0xFFFFFF, 0xFF0000u);
}

std::int64_t PeakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::int64_t(usage.ru_maxrss) * 1024;
}

// Files that lie about their size fail with the reader's reason and never
// take more than the limit allows.
TEST(PluginLimits, HostileFilesFailWithTheirReason) {
  struct TCase {
    const char* File;
    const char* Reason;  // how the failure text starts
  } const cases[] = {
      {"bitmap/hostile/depth0_32x84606944.bmp", "over a limit"},
      {"bitmap/hostile/fuzz_depth256_64000x512.bmp", "over a limit"},
      {"psd/fuzz/layer_buffer_bytes_overflow.psd", "truncated"},
  };
  constexpr int kLimitMegabytes = 64;
  const int saved = QImageReader::allocationLimit();
  QImageReader::setAllocationLimit(kLimitMegabytes);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    const std::int64_t before = PeakResidentBytes();
    QImageReader reader(QString::fromStdString(Fixture(c.File)), "tintavo");
    const QImage picture = reader.read();
    EXPECT_TRUE(picture.isNull());
    const QString failure = reader.text("Failure");
    EXPECT_FALSE(failure.isEmpty());
    EXPECT_TRUE(failure.startsWith(QString::fromLatin1(c.Reason))) << failure.toStdString();
    EXPECT_LT(PeakResidentBytes() - before, std::int64_t(kLimitMegabytes) << 20);
  }
  QImageReader::setAllocationLimit(saved);
}

// A scaled read gives the size asked for, from a JPEG decoded at a fraction
// of its size (the pixels of the 1/4 decode stay close to the full one's).
TEST(PluginScaled, ReadsAtTheRequestedSize) {
  const QString file = QString::fromStdString(Fixture("qtplugin/gradient_640x480.jpg"));
  QImageReader full(file, "tintavo");
  const QImage whole = full.read();
  ASSERT_EQ(whole.size(), QSize(640, 480));
  QImageReader scaled(file, "tintavo");
  scaled.setScaledSize(QSize(160, 120));
  const QImage quarter = scaled.read();
  ASSERT_EQ(quarter.size(), QSize(160, 120));
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{10, 10}, {80, 60}, {150, 110}}) {
    const QRgb a = quarter.pixel(x, y), b = whole.pixel(4 * x + 2, 4 * y + 2);
    EXPECT_NEAR(qRed(a), qRed(b), 6);
    EXPECT_NEAR(qGreen(a), qGreen(b), 6);
    EXPECT_NEAR(qBlue(a), qBlue(b), 6);
  }
}

}  // namespace
