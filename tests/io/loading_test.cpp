// The loading front's dispatch: extension lookup, the two-byte sniff, the
// per-format loader's post-steps and the plug-in path.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/mask.h"
#include "io/errors.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "io/truncation.h"
#include "tests/support/temp_dir.h"

namespace tintavo::io {
namespace {

using test::TempDir;

// Only the leading signatures matter; the 40 zero bytes pad each file past the minimum lengths
// that content detection asks for, such as 14 bytes for GIF.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0');
const std::string kJpegBytes = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, '\0');
const std::string kGifBytes = "GIF89a" + std::string(40, '\0');

// Records what the front reports while a load runs.
struct Events {
  std::vector<int> progress;
  int finished = 0;
};

// The callbacks capture events by reference, so events must outlive every load made with this io;
// each test declares both in the same scope.
void Watch(TImageIO& io, Events& events) {
  io.OnProgress = [&events](void*, int percent) { events.progress.push_back(percent); };
  io.OnFinishWork = [&events](void*) { ++events.finished; };
}

// A reader that writes a 2 × 1 image at 300 DPI; and one that throws.
void ReadTwoPixels(TIEReadContext& c) {
  // A 2 × 1 row of 24-bit pixels is 6 bytes, which is exactly what the memset covers.
  c.Bitmap.Allocate(2, 1, image::ie24RGB);
  std::memset(c.Bitmap.Scanline(0), 0x7F, 6);
  c.Params.Width = 2;
  c.Params.Height = 1;
  // The 300 DPI is checked later, both on the front's params and on an attached view.
  c.Params.SetDpiX(300);
  c.Params.SetDpiY(300);
}
// Reports a DPI of 0 and 1 before aborting, so a test can see which resolution the front leaves
// after a failed load.
void ReadAndFail(TIEReadContext& c) {
  c.Params.SetDpiX(0);
  c.Params.SetDpiY(1);
  c.Progress.Abort();
}
void ReadAndThrow(TIEReadContext&) { throw EReadError(); }

// Swaps a built-in row's reader for the test's lifetime; the steps around
// the read stay the row's own.
class RowOverride {
 public:
  // ReplaceFormatReader swaps only the reader and returns the whole previous row, which the
  // destructor puts back. A row built with just a FileType has no Read, so it takes the type's
  // reader away. The table is shared by every test, so the override has to end with its scope.
  explicit RowOverride(TIEFormatHandlers row) : old_(ReplaceFormatReader(row.FileType, row.Read)) {}
  ~RowOverride() { ReplaceFormatHandlers(old_); }

 private:
  TIEFormatHandlers old_;
};

struct SniffCase {
  const char* name;
  std::string bytes;
  const char* fileName;
  int expectedType;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, FirstTwoBytesOverrideTheExtension) {
  const SniffCase& c = GetParam();
  TempDir dir;
  TImageIO io;
  io.LoadFile(dir.Write(c.fileName, c.bytes));
  EXPECT_EQ(io.Params().FileType, c.expectedType);
}

// PNG, JPEG (FF D8), BM and II signatures win over the extension; the GIF named .tif reaches GIF
// by its content, and bytes that match nothing fall back to the extension, matched in any letter
// case.
INSTANTIATE_TEST_SUITE_P(
    Loading, SniffTest,
    ::testing::Values(SniffCase{"PngNamedJpg", kPngBytes, "picture.jpg", ftPNG},
                      SniffCase{"JpegNamedGif", kJpegBytes, "picture.gif", ftJPEG},
                      SniffCase{"GifNamedTifIsReadByContent", kGifBytes, "picture.tif", ftGIF},
                      SniffCase{"BmSignatureNamedPcx", "BM" + std::string(60, '\0'), "picture.pcx", ftBMP},
                      SniffCase{"IntelTiffNamedPng", "II*" + std::string(20, '\0'), "picture.png", ftTIFF},
                      SniffCase{"UnknownBytesUseTheExtension", std::string(30, 'z'), "picture.TGA", ftTGA}),
    [](const auto& info) { return std::string(info.param.name); });

// Unknown extensions, the video ones among them, fail before any open: there is no exception
// although the folder does not exist, yet finish work still fires once and progress ends at 100.
TEST(Loading, UnregisteredExtensionFailsWithoutOpeningTheFile) {
  for (const char* name : {"/no/such/dir/picture.xyz", "/no/such/dir/movie.mpg", "/no/such/dir/movie.wmv"}) {
    TImageIO io;
    Events events;
    Watch(io, events);
    EXPECT_NO_THROW(io.LoadFile(name)) << name;
    EXPECT_TRUE(io.Aborting()) << name;
    EXPECT_EQ(events.finished, 1) << name;
    EXPECT_EQ(events.progress.back(), 100) << name;
  }
}

TEST(Loading, VideoBranchIsTakenForAnyCaseOfAvi) {
  // The name is lower-cased first; the video path does not sniff or throw
  // for a missing file before its own loader runs.
  TImageIO io;
  EXPECT_NO_THROW(io.LoadFile("/no/such/dir/clip.AVI"));
  EXPECT_TRUE(io.Aborting());
}

// The reasons the front gives itself, beside the readers' own.
TEST(Loading, FrontFailuresCarryTheirReason) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(TImageIO&)> load;
    image::TIEFailureKind kind;
  };
  // Every built-in type has a reader now: take DICOM's away.
  const RowOverride noDicom(TIEFormatHandlers{.FileType = ftDICOM});
  // Bytes of 0x07 match no signature, so the .dcm extension picks DICOM, whose reader was just
  // removed; that gives MissingCodec, not Unsupported.
  const std::string noDecoder = dir.Write("scan.dcm", std::string(40, '\x07'));
  const Case cases[] = {
      {"a format without a decoder", [&](TImageIO& io) { io.LoadFile(noDecoder); }, image::TIEFailureKind::MissingCodec},
      {"an extension nobody reads", [](TImageIO& io) { io.LoadFile("/no/such/dir/a.xyz"); },
       image::TIEFailureKind::Unsupported},
      {"a stream detection does not know",
       [](TImageIO& io) {
         // No signature and no file name to fall back on, so the stream gets no type at all.
         TIEMemoryStream stream(std::vector<std::uint8_t>(64, 0x07));
         io.LoadStream(stream);
       },
       image::TIEFailureKind::Unsupported},
  };
  for (const auto& c : cases) {
    TImageIO io;
    c.load(io);
    EXPECT_TRUE(io.Aborting()) << c.name;
    EXPECT_EQ(io.Failure().Kind, c.kind) << c.name;
    EXPECT_FALSE(io.Failure().Text.empty()) << c.name;
  }
  // A good load clears the reason of the failed one before it.
  TImageIO io;
  // Leaves an Unsupported failure on this io first; the PPM after it holds one pixel: the header
  // P6 1 1 255, then three bytes.
  io.LoadFile("/no/such/dir/a.xyz");
  io.LoadFile(dir.Write("a.ppm", "P6 1 1 255\n\x01\x02\x03"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::None);
}

TEST(Loading, EmptyNameAndAddressesFail) {
  for (const char* name : {"", "http://example.invalid/a.png", "HTTPS://example.invalid/a.png", "ftp://x/y.bmp"}) {
    TImageIO io;
    Events events;
    Watch(io, events);
    EXPECT_NO_THROW(io.LoadFile(name)) << name;
    EXPECT_TRUE(io.Aborting()) << name;
    EXPECT_EQ(events.finished, 1) << name;
  }
}

// An empty file with a registered extension is opened and its read throws; finish work still fires
// once before the exception leaves LoadFile.
TEST(Loading, ZeroLengthFileRaisesStreamReadError) {
  TempDir dir;
  TImageIO io;
  Events events;
  Watch(io, events);
  const std::string path = dir.Write("empty.bmp", std::string());
  try {
    io.LoadFile(path);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  EXPECT_EQ(events.finished, 1);
}

// Unlike an unknown extension, .bmp is registered, so the front tries to open the file; the
// message ends with the system's text for a missing path.
TEST(Loading, MissingFileRaisesOpenErrorWithTheSystemText) {
  TImageIO io;
  try {
    io.LoadFile("/no/such/dir/picture.bmp");
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_STREQ(e.what(), "Cannot open file \"/no/such/dir/picture.bmp\". No such file or directory");
  }
}

TEST(Loading, FailedLoadKeepsGeometryAndRecordsTheFailingLoader) {
  RowOverride bmp(TIEFormatHandlers{.FileType = ftBMP, .Read = &ReadTwoPixels});
  RowOverride tga(TIEFormatHandlers{.FileType = ftTGA, .Read = &ReadAndFail});
  TempDir dir;
  TImageIO io;
  // The BM signature sends the file to BMP whatever else its bytes hold, here to ReadTwoPixels.
  io.LoadFile(dir.Write("good.bmp", "BM" + std::string(30, '\0')));
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().DpiX, 300);
  EXPECT_EQ(io.Params().FileName, dir.Path() / "good.bmp");
  EXPECT_EQ(io.Buffer()->Width(), 2);

  // The x bytes carry no signature, so .tga picks TGA and ReadAndFail aborts; the type is still
  // recorded, both resolutions come out as 96, and the width of the previous picture stays.
  io.LoadFile(dir.Write("bad.tga", std::string(30, 'x')));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ftTGA);
  EXPECT_EQ(io.Params().DpiX, 96);  // the reader reported 0 and 1
  EXPECT_EQ(io.Params().DpiY, 96);
  EXPECT_EQ(io.Params().Width, 2);
}

TEST(Loading, FormatWithoutReaderFailsThroughThePostSteps) {
  const RowOverride noDicom(TIEFormatHandlers{.FileType = ftDICOM});
  TempDir dir;
  TImageIO io;
  Events events;
  Watch(io, events);
  // With no reader for DICOM the front still runs its closing steps: the type is recorded, and
  // progress and finish work are reported.
  io.LoadFile(dir.Write("picture.dcm", std::string(30, 'x')));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ftDICOM);
  EXPECT_EQ(events.finished, 1);
  EXPECT_EQ(events.progress.back(), 100);
}

TEST(Loading, ReaderExceptionReachesTheCallerAfterFinishWork) {
  RowOverride bmp(TIEFormatHandlers{.FileType = ftBMP, .Read = &ReadAndThrow});
  TempDir dir;
  TImageIO io;
  Events events;
  Watch(io, events);
  // A built-in reader's exception is not turned into Aborting the way a plug-in's is; it leaves
  // LoadFile, but only after finish work and the final 100 percent.
  EXPECT_THROW(io.LoadFile(dir.Write("a.bmp", "BM" + std::string(30, '\0'))), EReadError);
  EXPECT_EQ(events.finished, 1);
  EXPECT_EQ(events.progress.back(), 100);
}

TEST(Loading, PostScriptAndPdfFailThroughTheRegisteredPath) {
  TempDir dir;
  for (const char* name : {"page.ps", "page.eps", "doc.pdf"}) {
    TImageIO io;
    Events events;
    Watch(io, events);
    // All three files start with a PostScript header, the .pdf too; each load ends aborted with
    // FileType left at 0.
    io.LoadFile(dir.Write(name, "%!PS-Adobe" + std::string(20, ' ')));
    EXPECT_TRUE(io.Aborting()) << name;
    EXPECT_EQ(io.Params().FileType, 0) << name;
    EXPECT_EQ(events.finished, 1) << name;
  }
}

// A plug-in format registered at run time.
constexpr int kPluginType = 4242;
// Reads one byte as the gray level of a 1 × 1 8-bit picture; the trailing bool is ignored.
void PluginRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec&, bool) {
  const std::uint8_t gray = stream.ReadU8();
  bitmap.Allocate(1, 1, image::ie8g);
  bitmap.Scanline(0)[0] = gray;
  params.Width = params.Height = 1;
}

class PluginFormat : public ::testing::Test {
 protected:
  // Registration is global, so TearDown removes the code again. Tests that want another read
  // function unregister this one first and then register again under the same code.
  void SetUp() override {
    TIEFileFormatInfo info;
    info.FileType = kPluginType;
    info.FullName = "Test plug-in";
    info.Extensions = "TPLG";
    info.ReadFunction = &PluginRead;
    RegisterFileFormat(info);
  }
  void TearDown() override { UnregisterFileFormat(kPluginType); }
};

TEST_F(PluginFormat, LoadsThroughItsReadFunction) {
  TempDir dir;
  TImageIO io;
  const std::string path = dir.Write("gray.tplg", std::string("\x42\x00", 2));
  io.LoadFile(path);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, kPluginType);
  EXPECT_EQ(io.Params().FileName, path);
  EXPECT_EQ(io.Buffer()->Scanline(0)[0], 0x42);
}

TEST_F(PluginFormat, AnExceptionInItsReaderBecomesAborting) {
  UnregisterFileFormat(kPluginType);
  TIEFileFormatInfo info;
  info.FileType = kPluginType;
  info.Extensions = "TPLG";
  // Reads past the end of a two-byte file.
  info.ReadFunction = [](TIEStream& s, TIEBitmap&, TIOParamsVals&, TIEProgressRec&, bool) { s.ReadU32LE(); };
  RegisterFileFormat(info);
  TempDir dir;
  TImageIO io;
  Events events;
  Watch(io, events);
  // The front catches the plug-in reader's failure and turns it into Aborting, and finish work is
  // still reported once.
  EXPECT_NO_THROW(io.LoadFile(dir.Write("cut.tplg", std::string("\x01\x02", 2))));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(events.finished, 1);
}

// Every load makes its own picture: a reader that returns without one fails,
// and one that leaves pixels unwritten shows them cleared, never the
// previous picture.
TEST_F(PluginFormat, AReaderThatMakesNoPictureFailsAndLeavesNoOldPixels) {
  TempDir dir;
  TImageIO io;
  const std::string path = dir.Write("gray.tplg", std::string("\x42\x00", 2));
  // Loads a real picture first, so a later load that reused the buffer would show 0x42.
  io.LoadFile(path);
  ASSERT_FALSE(io.Aborting());
  ASSERT_EQ(io.Buffer()->Scanline(0)[0], 0x42);

  struct Row {
    const char* Name;
    TIEReadFunction Read;
    bool Fails;
  } rows[] = {
      {"returns at once", [](TIEStream&, TIEBitmap&, TIOParamsVals&, TIEProgressRec&, bool) {}, true},
      {"allocates nothing",
       [](TIEStream&, TIEBitmap& bitmap, TIOParamsVals&, TIEProgressRec&, bool) { bitmap.Allocate(0, 0, image::ie8g); },
       true},
      {"writes no pixel",
       [](TIEStream&, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec&, bool) {
         bitmap.Allocate(1, 1, image::ie8g);
         params.Width = params.Height = 1;
       },
       false},
  };
  // Each row registers the code again with its own read function and reloads the same file into
  // the same io.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    UnregisterFileFormat(kPluginType);
    TIEFileFormatInfo info;
    info.FileType = kPluginType;
    info.Extensions = "TPLG";
    info.ReadFunction = r.Read;
    RegisterFileFormat(info);
    io.LoadFile(path);
    // An untouched bitmap and a 0 × 0 one both count as no picture; a 1 × 1 allocation counts even
    // with no pixel written.
    EXPECT_EQ(io.Aborting(), r.Fails);
    if (r.Fails) {
      EXPECT_EQ(io.Failure().Kind, image::TIEFailureKind::InvalidData);
      EXPECT_EQ(io.Failure().Text, "the reader made no picture");
    } else {
      // The unwritten pixel reads 0, not the 0x42 of the earlier load.
      EXPECT_EQ(io.Buffer()->Scanline(0)[0], 0);
    }
  }
}

// A file that ends early loads: the rows it held, the background below, and
// the reason beside a load that did not abort.
TEST_F(PluginFormat, ACutPictureLoadsAndSaysTruncated) {
  UnregisterFileFormat(kPluginType);
  TIEFileFormatInfo info;
  info.FileType = kPluginType;
  info.Extensions = "TPLG";
  // Writes row 0 as 0x11, fills rows 1 and 2 with the background colour starting at row 1, and
  // records the cut without aborting.
  info.ReadFunction = [](TIEStream&, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec& progress, bool) {
    bitmap.Allocate(2, 3, image::ie24RGB);
    params.Width = 2, params.Height = 3;
    std::memset(bitmap.Scanline(0), 0x11, 6);
    FillMissingRows(bitmap, 1, image::MakeColor(10, 20, 30));
    ReportTruncated(progress, "file ends at row 1 of 3");
  };
  RegisterFileFormat(info);
  TempDir dir;
  TImageIO io;
  io.Buffer()->SetLocation(image::ieInMemory);
  io.LoadFile(dir.Write("cut.tplg", std::string("\x01\x02", 2)));
  ASSERT_FALSE(io.Aborting());
  // The reason sits in Failure even though Aborting is false; LoadedTruncated is what tells this
  // case apart.
  EXPECT_TRUE(LoadedTruncated(io.Failure()));
  EXPECT_EQ(io.Failure().Text, "file ends at row 1 of 3");
  EXPECT_EQ(io.Buffer()->GetPixelColor(1, 0), image::MakeColor(0x11, 0x11, 0x11));
  for (int y : {1, 2}) EXPECT_EQ(io.Buffer()->GetPixelColor(0, y), image::MakeColor(10, 20, 30)) << y;
}

// A view whose thread is the test's; workers post to its queue.
class FakeView final : public TIEViewLink {
 public:
  image::TIEBitmap& ViewBuffer() override { return buffer; }
  void ViewImageChanged() override {
    ++changed;
    // Records whether the latest change notice ran on the view thread.
    changedOnViewThread = std::this_thread::get_id() == viewThread;
  }
  void ViewSetDpi(int x, int y) override { dpiX = x, dpiY = y; }
  void ViewSetBackground(image::TColor) override {}
  void ViewProgress(int percent) override { lastProgress = percent; }
  void ViewFinishWork() override { ++finished; }
  bool IsViewThread() const override { return std::this_thread::get_id() == viewThread; }
  // Only queues the task; nothing runs until RunQueue, which is how the async test sees that no
  // notice ran on the worker.
  void PostToViewThread(std::function<void()> task) override {
    std::lock_guard guard(lock);
    queue.push_back(std::move(task));
  }
  // Takes the queue under the lock and runs the tasks after releasing it, so a task that posts
  // again does not deadlock; its new task waits for the next RunQueue.
  void RunQueue() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard guard(lock);
      tasks.swap(queue);
    }
    for (auto& t : tasks) t();
  }

  image::TIEBitmap buffer;
  // The view thread is whichever thread built the object, here the test's own.
  std::thread::id viewThread = std::this_thread::get_id();
  std::mutex lock;
  std::vector<std::function<void()>> queue;
  int changed = 0, finished = 0, lastProgress = -1, dpiX = 0, dpiY = 0;
  bool changedOnViewThread = false;
};

TEST(Loading, AttachedViewReceivesTheImageAndResolution) {
  RowOverride bmp(TIEFormatHandlers{.FileType = ftBMP, .Read = &ReadTwoPixels});
  TempDir dir;
  FakeView view;
  TImageIO io;
  // With a view attached, the front loads into the view's buffer rather than one of its own.
  io.AttachView(&view);
  EXPECT_FALSE(io.OwnsBuffer());
  io.LoadFile(dir.Write("a.bmp", "BM" + std::string(30, '\0')));
  EXPECT_EQ(view.buffer.Width(), 2);
  EXPECT_EQ(view.changed, 1);
  EXPECT_EQ(view.finished, 1);
  EXPECT_EQ(view.lastProgress, 100);
  EXPECT_EQ(view.dpiX, 300);
}

TEST(Loading, AsyncLoadRunsOnAWorkerAndNotifiesTheViewThread) {
  RowOverride bmp(TIEFormatHandlers{.FileType = ftBMP, .Read = &ReadTwoPixels});
  TempDir dir;
  FakeView view;
  TImageIO io;
  io.AttachView(&view);
  // The load runs on a worker thread; WaitIdle then waits until no worker is left.
  io.AsyncMode = true;
  io.LoadFile(dir.Write("a.bmp", "BM" + std::string(30, '\0')));
  io.WaitIdle();
  EXPECT_EQ(io.WorkerCount(), 0);
  EXPECT_EQ(view.changed, 0);  // nothing ran on the worker's thread
  // Runs the posted notices on the test thread, which is the view thread.
  view.RunQueue();
  EXPECT_EQ(view.changed, 1);
  EXPECT_TRUE(view.changedOnViewThread);
  EXPECT_EQ(view.finished, 1);
  EXPECT_EQ(view.buffer.Width(), 2);
  EXPECT_FALSE(io.Aborting());
}

// A reader that fails after making its transparency leaves no alpha plane
// behind: a mask of a picture that never came does not reach the buffer.
TEST(Loading, AFailedLoadKeepsNoMaskOfItsReader) {
  // Builds a 61 × 45 8-bit mask and then fails, to check that the mask is dropped along with the
  // failed read.
  RowOverride tiff(TIEFormatHandlers{.FileType = ftTIFF, .Read = [](TIEReadContext& c) {
                                       c.Mask = std::make_unique<image::TIEMask>();
                                       c.Mask->Allocate(61, 45, 8);
                                       c.Progress.Fail(image::TIEFailureKind::Unsupported, "no path");
                                     }});
  TImageIO io;
  // A bare little-endian TIFF header whose first directory is at offset 8, enough for the
  // overridden reader, which reads nothing.
  TIEMemoryStream stream(std::vector<std::uint8_t>{'I', 'I', '*', 0, 8, 0, 0, 0});
  io.LoadStreamAs(stream, ftTIFF);
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.Buffer()->HasAlphaPlane());
}

TEST(Loading, StreamHeadersGateTiffStreams) {
  // Static, so the lambda can reach it without capturing anything.
  static bool tiffRead = false;
  RowOverride tiff(TIEFormatHandlers{.FileType = ftTIFF, .Read = [](TIEReadContext& c) {
                                       tiffRead = true;
                                       c.Bitmap.Allocate(1, 1, image::ie8g);
                                     }});
  TImageIO io;
  io.StreamHeaders = true;
  // The 12-byte header (TIFF, then length 4 little-endian) announces the four bytes II*\0; the
  // tail after them is not part of the picture.
  std::string bytes = std::string("TIFF\0\0\0\0", 8) + std::string("\x04\0\0\0", 4) + "II*\0" + "tail";
  TIEMemoryStream withHeader(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  io.LoadStreamAs(withHeader, ftTIFF);
  EXPECT_TRUE(tiffRead);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(withHeader.Position(), 16);  // after the data the header announced

  tiffRead = false;
  // StreamHeaders is still on, so the same TIFF bytes without a header are refused before the
  // reader runs.
  TIEMemoryStream without(std::vector<std::uint8_t>{'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0, 0, 0, 0});
  io.LoadStreamAs(without, ftTIFF);
  EXPECT_FALSE(tiffRead);
  EXPECT_TRUE(io.Aborting());
}

TEST(Loading, AutoAdjustDpiResamplesTheLongerSide) {
  RowOverride bmp(TIEFormatHandlers{.FileType = ftBMP, .Read = [](TIEReadContext& c) {
                                      c.Bitmap.Allocate(40, 20, image::ie24RGB);
                                      c.Bitmap.Fill(0x00FF00);
                                      c.Params.Width = 40;
                                      c.Params.Height = 20;
                                      c.Params.SetDpiX(100);
                                      c.Params.SetDpiY(200);
                                    }});
  TempDir dir;
  // Both resampling paths must give the same size and keep the uniform green fill green out to the
  // last corner.
  for (bool filtered : {false, true}) {
    TImageIO io;
    io.AutoAdjustDPI = true;
    io.FilteredAdjustDPI = filtered;
    io.LoadFile(dir.Write("a.bmp", "BM" + std::string(30, '\0')));
    // Height < width: new height = 20 ÷ 200 × 100 = 10, DpiY := DpiX.
    EXPECT_EQ(io.Buffer()->Width(), 40);
    EXPECT_EQ(io.Buffer()->Height(), 10);
    EXPECT_EQ(io.Params().DpiY, 100);
    EXPECT_EQ(io.Buffer()->GetPixelColor(39, 9), 0x00FF00u);
  }
}

}  // namespace
}  // namespace tintavo::io
