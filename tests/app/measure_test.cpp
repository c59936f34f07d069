// The window's measuring read-outs: colour forms, differences and contrast
// between picks, and region statistics from a Shift + drag, on the
// offscreen platform. Region expectations are numpy's and pydicom's over the
// same pixels (tests/fixtures/measure/README.md).
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include "app/main_window.h"
#include "app/measure_panel.h"
#include "app/pick_history.h"
#include "io/registry.h"
#include "tests/app/test_format.h"

using tintavo::app::Tf_Tintavo;
using tintavo::app::TMeasurePanel;
using tintavo::image::TColourSpace;
using Section = TMeasurePanel::TSection;

namespace {
// Fixtures are read in place from the source tree named by TINTAVO_SOURCE_DIR.
QString Fixture(const char* name) { return QString(TINTAVO_SOURCE_DIR) + "/tests/fixtures/measure/" + name; }
}  // namespace

class MeasureTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<Tf_Tintavo> window_;
  QTemporaryDir dir_;

  // Each test gets a fresh window. ShowError fails the test on any message, so an unexpected load
  // failure stops it at once, and ChooseFile answers with no file so no dialog waits. Stopping the
  // placement timer keeps the window from moving to cover the work area.
  void NewWindow() {
    window_ = std::make_unique<Tf_Tintavo>();
    window_->ShowError = [](const QString& text) { QFAIL(qPrintable(text)); };
    window_->ChooseFile = [] { return QString(); };
    window_->show();
    window_->PlacementTimer()->stop();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }
  QWidget* Viewport() { return window_->View()->viewport(); }
  TMeasurePanel* Panel() { return window_->Measure(); }
  // Writes a 4 × 4 one-colour .tvt picture into the temporary folder.
  QString Solid(const QString& name, int r, int g, int b) {
    const QString path = dir_.filePath(name);
    tintavo::test::WriteSolidFile(path, 4, 4, std::uint8_t(r), std::uint8_t(g), std::uint8_t(b));
    return path;
  }
  // A pick happens on the left button's release; here it always takes image pixel (1, 1), which
  // every 4 × 4 solid picture has.
  void PickFile(const QString& path) {
    window_->OpenFile(path);
    QVERIFY(window_->Loaded());
    QTest::mouseRelease(Viewport(), Qt::LeftButton, {}, window_->ImageToControl(1, 1));
  }
  // Shift + drag from image pixel a to image pixel b.
  void Drag(QPoint a, QPoint b) {
    // Shift is held on both press and release, which makes this a region drag rather than a pick
    // (regionDragShowsTheStatistics checks the read-out stays empty).
    const QPoint from = window_->ImageToControl(a.x(), a.y());
    const QPoint to = window_->ImageToControl(b.x(), b.y());
    QTest::mousePress(Viewport(), Qt::LeftButton, Qt::ShiftModifier, from);
    QTest::mouseMove(Viewport(), to);
    QTest::mouseRelease(Viewport(), Qt::LeftButton, Qt::ShiftModifier, to);
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // The user-scope settings point into the temporary folder before any window reads them, so the
    // panel's sections and colour form never touch the user's own.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.filePath("settings"));
    tintavo::io::InitializeImageModule();
    // The .tvt reader is registered after the image module is set up, so Solid's files load.
    tintavo::test::RegisterTestFormat();
  }
  void init() {
    // Cleared before each window, so every test starts from the panel's defaults whatever the
    // previous test chose.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "velmora", "Tintavo").clear();
    NewWindow();
  }
  void cleanup() { window_.reset(); }

  // The panel sits under the history and leaves the design's fields alone.
  void panelBelowTheValueFields() {
    QVERIFY(Panel()->isVisible());
    QVERIFY(Panel()->geometry().top() > window_->History()->geometry().bottom());
    QVERIFY(Panel()->geometry().top() > window_->BlueEdit()->geometry().bottom());
    QVERIFY(window_->HueEdit()->isHidden());
  }

  void regionDragShowsTheStatistics() {
    window_->OpenFile(Fixture("region_rgb.ppm"));
    QVERIFY(window_->Loaded());
    // At actual size each image pixel has its own screen pixel, so the drag's ends land on the
    // chosen corners.
    window_->ActualSizeClick();
    // Corners (3, 2) and (9, 6): a 7 × 5 rectangle, both corners included.
    Drag({3, 2}, {9, 6});
    const auto& stats = Panel()->Region();
    QVERIFY(stats.has_value());
    QCOMPARE(stats->Region.X, 3);
    QCOMPARE(stats->Region.Y, 2);
    QCOMPARE(stats->Region.Width, 7);
    QCOMPARE(stats->Region.Height, 5);
    // 7 × 5 = 35 pixels.
    QCOMPARE(stats->Count, std::uint64_t(35));
    QCOMPARE(stats->Channels.size(), std::size_t(3));
    const struct {
      double Mean, Median, Min, Max, StdDev;
    } want[3] = {{132, 132, 66, 198, 40.224371}, {125, 125, 65, 185, 42.426407}, {131.428571, 126, 24, 252, 62.603645}};
    for (int c = 0; c < 3; ++c) {
      const auto& got = stats->Channels[std::size_t(c)];
      QVERIFY(qAbs(got.Mean - want[c].Mean) < 1e-6);
      QCOMPARE(got.Median, want[c].Median);
      QCOMPARE(got.Min, want[c].Min);
      QCOMPARE(got.Max, want[c].Max);
      QVERIFY(qAbs(got.StdDev - want[c].StdDev) < 1e-6);
    }
    // The panel's text and histogram say the same.
    const QString text = Panel()->RegionText();
    QVERIFY2(text.contains("35 像素"), qPrintable(text));
    // 131.429 is the blue mean 131.428571 shown with three decimals.
    QVERIFY2(text.contains("B 均值 131.429"), qPrintable(text));
    QVERIFY2(text.contains("最小 24 最大 252"), qPrintable(text));
    // One histogram per channel, each holding exactly the 35 pixels counted.
    QCOMPARE(Panel()->Histogram()->Bins().size(), std::size_t(3));
    for (const auto& bins : Panel()->Histogram()->Bins()) {
      std::uint64_t total = 0;
      for (auto n : bins) total += n;
      QCOMPARE(total, std::uint64_t(35));
    }
    // A drag is not a pick.
    QVERIFY(window_->ValueEdit()->text().isEmpty());
  }

  void regionInStoredTermsAndHounsfieldUnits() {
    // 16-bit gray counts its 16-bit samples, not the 8-bit view.
    window_->OpenFile(Fixture("region_gray16.pgm"));
    // MeasureRegion takes image coordinates directly, without a drag.
    QVERIFY(window_->MeasureRegion(QRect(1, 1, 8, 4)));
    QCOMPARE(Panel()->Region()->Channels[0].Mean, 24263.0);
    QCOMPARE(Panel()->Region()->Channels[0].Max, 42813.0);
    // The CT slice in HU, with its area from the pixel spacing.
    window_->OpenFile(Fixture("ct_spacing.dcm"));
    QVERIFY(window_->MeasureRegion(QRect(2, 3, 10, 6)));
    const auto& ct = *Panel()->Region();
    QCOMPARE(QString::fromStdString(ct.Unit), QString("HU"));
    QVERIFY(qAbs(ct.Channels[0].Mean - -202.833333) < 1e-6);
    QCOMPARE(ct.Channels[0].Median, -203.0);
    QCOMPARE(ct.Channels[0].Min, -1012.0);
    QCOMPARE(ct.Channels[0].Max, 357.0);
    QVERIFY(qAbs(ct.Channels[0].StdDev - 319.024773) < 1e-6);
    // The region holds 10 × 6 = 60 pixels, so 24 mm² means 0.4 mm² per pixel from the slice's
    // spacing.
    QCOMPARE(*ct.AreaMm2, 24.0);
    QVERIFY(Panel()->RegionText().contains("面积 24 mm²"));
    // Outside the picture there is nothing to count.
    QVERIFY(!window_->MeasureRegion(QRect(100, 100, 5, 5)));
    QVERIFY(!Panel()->Region().has_value());
  }

  void formsOfAPickAndTheCopyMenu() {
    PickFile(Solid("red.tvt", 255, 0, 0));
    // Pure red is hue 0, full saturation, half lightness.
    Panel()->SetSpace(TColourSpace::Hsl);
    QCOMPARE(Panel()->ColourText(), QString("H 0\nS 100\nL 50"));
    Panel()->SetSpace(TColourSpace::OkLch);
    QCOMPARE(Panel()->ColourText(), QString("L 0.628\nC 0.2577\nh 29.23"));
    Panel()->SetSpace(TColourSpace::Lab);
    QVERIFY(Panel()->ColourText().startsWith("L* 54."));
    // No ink in an RGB picture.
    Panel()->SetSpace(TColourSpace::Cmyk);
    QCOMPARE(Panel()->ColourText(), QString("-"));

    // The menu is deleted through the unique_ptr when the test ends.
    std::unique_ptr<QMenu> menu(window_->MakeSwatchMenu());
    auto* forms = menu->findChild<QMenu*>("copyFormsMenu");
    QVERIFY(forms != nullptr);
    QStringList copies;
    for (QAction* a : forms->actions()) copies << a->data().toString();
    // Each copy action holds its text in its data; "0, 100, 50" is the plain HSL triple.
    for (const char* want : {"rgb(255 0 0)", "hsl(0 100% 50%)", "oklch(62.8% 0.2577 29.23)", "0, 100, 50"})
      QVERIFY2(copies.contains(want), qPrintable(copies.join(" | ")));
    QVERIFY(std::any_of(copies.begin(), copies.end(), [](const QString& c) { return c.startsWith("lab(54."); }));
    // Triggering the HSL action puts its text on the clipboard.
    for (QAction* a : forms->actions())
      if (a->data().toString() == "hsl(0 100% 50%)") a->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("hsl(0 100% 50%)"));
  }

  void lastTwoPicksOrThePinnedReference() {
    // Before any pick, the compare section asks for two points.
    QVERIFY(Panel()->CompareText().contains("取两点比较"));
    PickFile(Solid("black.tvt", 0, 0, 0));
    PickFile(Solid("white.tvt", 255, 255, 255));
    QString text = Panel()->CompareText();
    // Black against white: ΔE 100 both ways and contrast (1 + 0.05) ÷ (0 + 0.05) = 21.
    QVERIFY2(text.contains("ΔE00 100\n"), qPrintable(text));
    QVERIFY2(text.contains("ΔE76 100\n"), qPrintable(text));
    QVERIFY2(text.contains("对比度 21:1"), qPrintable(text));
    QVERIFY2(text.contains("AAA 正文✓ 大字✓"), qPrintable(text));
    // Pinned black: white, then red, are each compared with black. Red on
    // black: (0.2126 + 0.05) / 0.05 = 5.25, AA for normal text, AAA only large.
    PickFile(Solid("black.tvt", 0, 0, 0));
    // Pinning right after the black pick makes black the reference for every later pick.
    Panel()->SetPinned(true);
    PickFile(Solid("white.tvt", 255, 255, 255));
    PickFile(Solid("red.tvt", 255, 0, 0));
    text = Panel()->CompareText();
    QVERIFY2(text.contains("对比度 5.25:1"), qPrintable(text));
    QVERIFY2(text.contains("AA 正文✓ 大字✓"), qPrintable(text));
    QVERIFY2(text.contains("AAA 正文✗ 大字✓"), qPrintable(text));
    // Unpinned: the last two, white and red: 1.05 / 0.2626 = 4.00.
    Panel()->SetPinned(false);
    PickFile(Solid("white.tvt", 255, 255, 255));
    QVERIFY2(Panel()->CompareText().contains("对比度 4:1"), qPrintable(Panel()->CompareText()));
  }

  void settingsRememberTheOpenSectionsAndTheForm() {
    // With cleared settings the region section starts open.
    QVERIFY(Panel()->IsOpen(Section::Region));
    Panel()->SetOpen(Section::Region, false);
    Panel()->SetOpen(Section::Compare, false);
    Panel()->SetSpace(TColourSpace::OkLab);
    // The new window must restore the two closed sections and OkLab; Colour, never changed, stays
    // open.
    NewWindow();
    QVERIFY(!Panel()->IsOpen(Section::Region));
    QVERIFY(!Panel()->IsOpen(Section::Compare));
    QVERIFY(Panel()->IsOpen(Section::Colour));
    QVERIFY(Panel()->Space() == TColourSpace::OkLab);
  }
};

// QTEST_MAIN builds a full QApplication, which the clipboard and widgets need.
QTEST_MAIN(MeasureTest)
#include "measure_test.moc"
