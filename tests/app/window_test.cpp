// One concern: the colour picker window as its user meets it, driven
// through its buttons, pointer, keys and loads on the offscreen platform.
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "app/image_view.h"
#include "app/loupe.h"
#include "app/main_window.h"
#include "app/pick_history.h"
#include "app/view_render.h"
#include "image/pick.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "tests/app/test_format.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/exif_thumbnail.h"

using tintavo::app::Tf_Tintavo;
using tintavo::app::TImageView;
using tintavo::image::PickColor;
using tintavo::image::TPickResult;

class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<Tf_Tintavo> window_;
  QStringList errors_;
  QTemporaryDir dir_;

  // A shown window at its designed size, the placement timer held back.
  void NewWindow() {
    window_ = std::make_unique<Tf_Tintavo>();
    errors_.clear();
    window_->ShowError = [this](const QString& text) { errors_ << text; };
    window_->ChooseFile = [] { return QString(); };
    window_->show();
    window_->PlacementTimer()->stop();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }
  TImageView* View() { return window_->View(); }
  QWidget* Viewport() { return View()->viewport(); }
  QString Path(const QString& name) { return dir_.filePath(name); }
  QString Solid(const QString& name, int w, int h, int r, int g, int b) {
    const QString path = Path(name);
    tintavo::test::WriteSolidFile(path, w, h, r, g, b);
    return path;
  }
  void Release(QPoint at) { QTest::mouseRelease(Viewport(), Qt::LeftButton, {}, at); }
  void Move(QPoint at) { QTest::mouseMove(Viewport(), at); }
  // Shows a bitmap of the given size and depth without going through a file.
  void ShowBitmap(int w, int h, tintavo::image::TIEPixelKind kind) {
    View()->Bitmap().Allocate(w, h, kind);
    View()->ViewImageChanged();
  }
  void Click(const char* button) {
    auto* b = window_->findChild<QToolButton*>(button);
    QVERIFY(b != nullptr);
    b->click();
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // A private settings folder: the pick history never touches the user's.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.filePath("settings"));
    tintavo::io::InitializeImageModule();
    tintavo::test::RegisterTestFormat();
  }
  void init() {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "velmora", "Tintavo").clear();
    NewWindow();
  }
  void cleanup() { window_.reset(); }

  void layoutMatchesTheDesign() {
    QCOMPARE(View()->size(), QSize(774, 393));
    QCOMPARE(View()->frameWidth(), TImageView::kEdge);
    QCOMPARE(window_->Splitter()->handleWidth(), 4);
    QVERIFY(!window_->Splitter()->handle(1)->isEnabled());
    QVERIFY(window_->HueEdit()->isHidden());
    QVERIFY(window_->SaturationEdit()->isHidden());
    QVERIFY(window_->BrightnessEdit()->isHidden());
    QVERIFY(window_->OkButton()->isHidden());
    QVERIFY(window_->ValueEdit()->isReadOnly());
    QCOMPARE(window_->statusBar()->height(), 19);
    QCOMPARE(window_->windowTitle(), QString("Tintavo ver:1.0"));
    QCOMPARE(QGuiApplication::applicationDisplayName(), QString("Tintavo"));
    QCOMPARE(window_->findChild<QToolButton*>("zoomInButton")->geometry(), QRect(206, 8, 23, 22));
    QCOMPARE(window_->findChild<QToolButton*>("fitPageButton")->toolTip(), QString("图像适合页面"));
    // The right pane keeps its width; the view takes the rest.
    const int pane = window_->Splitter()->sizes().at(1);
    window_->resize(window_->width() + 200, window_->height() + 50);
    QTRY_COMPARE(View()->width(), 974);
    QCOMPARE(window_->Splitter()->sizes().at(1), pane);
  }

  void placementTimerCoversTheWorkArea() {
    window_->PlacementTimer()->start();
    const QRect area = window_->screen()->availableGeometry();
    QTRY_COMPARE(window_->frameGeometry(), area);
    QVERIFY(!window_->isMaximized());
  }

  void beforeAnyLoadClicksChangeNothing() {
    Release(QPoint(387, 196));
    QVERIFY(window_->ValueEdit()->text().isEmpty());
    QVERIFY(window_->RedEdit()->text().isEmpty());
    Move(QPoint(10, 10));
    QVERIFY(window_->PanelText(2).isEmpty());
  }

  void failedLoadTurnsPickingOff() {
    window_->OpenFile(Solid("red.tvt", 10, 10, 255, 0, 0));
    QVERIFY(window_->Loaded());
    const QPoint centre = window_->ImageToControl(5, 5);
    Move(centre);
    QCOMPARE(window_->PanelText(2), QString("5,5"));
    Release(centre);
    QCOMPARE(window_->ValueEdit()->text(), QString("255"));

    QFile bad(Path("clip.mpg"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("\x00\x00\x01\xba not really a movie", 24);
    bad.close();
    window_->OpenFile(bad.fileName());
    QCOMPARE(errors_, QStringList{"文件加载失败!" + bad.fileName()});
    QVERIFY(!window_->Loaded());
    // The old picture is still shown, but moves clear the position and
    // clicks pick nothing until the next good load.
    Move(centre + QPoint(1, 0));
    QVERIFY(window_->PanelText(2).isEmpty());
    window_->ValueEdit()->clear();
    Release(centre);
    QVERIFY(window_->ValueEdit()->text().isEmpty());
  }

  void exceptionsShowTheirOwnText() {
    const QString missing = Path("missing.tvt");
    window_->OpenFile(missing);
    QCOMPARE(errors_.size(), 1);
    QVERIFY2(errors_.first().startsWith("Cannot open file \"" + missing + "\". "), qPrintable(errors_.first()));
    QVERIFY(!window_->Loaded());
    // No reason of the front's own: panel 0 stays empty.
    QVERIFY(window_->PanelText(0).isEmpty());
  }

  void failureReasonInPanelZero_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("panel");
    auto header = [](std::uint32_t w, std::uint32_t h, char bits) {
      QByteArray b;
      for (std::uint32_t v : {w, h})
        for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
      return b.append(bits);
    };
    QTest::newRow("over a limit") << "huge.tvt" << header(30000, 1, 24)
                                  << "huge.tvt  over a limit: wider or taller than 20000";
    QTest::newRow("truncated") << "short.tvt" << header(2, 2, 24).append(6, '\0')
                               << "short.tvt  truncated: rows missing";
    QTest::newRow("invalid data") << "zero.tvt" << header(0, 2, 24) << "zero.tvt  invalid data: bad test header";
    QTest::newRow("no reader") << "clip.mpg" << QByteArray("\x00\x00\x01\xba", 4)
                               << "clip.mpg  unsupported variant";
  }

  void failureReasonInPanelZero() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, panel);
    window_->OpenFile(Solid("good.tvt", 3, 2, 0, 0, 255));
    QCOMPARE(window_->PanelText(0), QString("good.tvt  3 × 2"));
    QFile file(Path(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    window_->OpenFile(file.fileName());
    // The message box text is the window's one message, reason or not.
    QCOMPARE(errors_, QStringList{"文件加载失败!" + file.fileName()});
    QVERIFY(!window_->Loaded());
    QVERIFY2(window_->PanelText(0).startsWith(panel), qPrintable(window_->PanelText(0)));
    // The next good load replaces the reason.
    window_->OpenFile(Solid("good.tvt", 3, 2, 0, 0, 255));
    QCOMPARE(window_->PanelText(0), QString("good.tvt  3 × 2"));
  }

  void failureTextOfEachKind() {
    using tintavo::image::TIEFailure;
    using tintavo::image::TIEFailureKind;
    QCOMPARE(tintavo::app::FailureText(TIEFailure{}), QString());
    QCOMPARE(tintavo::app::FailureText(TIEFailure{TIEFailureKind::MissingCodec, ""}), QString("missing codec"));
    QCOMPARE(tintavo::app::FailureText(TIEFailure{TIEFailureKind::Truncated, "file ends at row 3 of 9"}),
             QString("truncated: file ends at row 3 of 9"));
  }

  void backgroundStaysTheButtonFace() {
    const QColor face = View()->palette().color(QPalette::Button);
    window_->OpenFile(Solid("dot.tvt", 2, 2, 255, 0, 0));
    const QImage shown = View()->viewport()->grab().toImage();
    QCOMPARE(shown.pixelColor(5, 5), face);
    QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(255, 0, 0));
  }

  void firstLoadFitsLaterLoadsKeepTheZoom() {
    // Inner area 770 × 389: min(770 × 100 ÷ 100, 389 × 100 ÷ 50) = 770.
    window_->OpenFile(Solid("wide.tvt", 100, 50, 0, 0, 0));
    QCOMPARE(View()->Zoom(), 770.0);
    QCOMPARE(window_->PanelText(1), QString("770"));
    QVERIFY(!window_->FitOnNextLoad());
    Click("zoomOutButton");
    QCOMPARE(View()->Zoom(), 765.0);
    window_->OpenFile(Solid("square.tvt", 20, 20, 0, 0, 0));
    QCOMPARE(View()->Zoom(), 765.0);
    QCOMPARE(window_->PanelText(1), QString("765"));
  }

  void fitPageBeforeLoadFitsThePlaceholder() {
    Click("fitPageButton");
    // The 1 × 1 placeholder: min(770, 389) × 100.
    QCOMPARE(View()->Zoom(), 38900.0);
    QVERIFY(window_->PanelText(1).isEmpty());
    window_->OpenFile(Solid("tall.tvt", 10, 389, 0, 0, 0));
    QCOMPARE(View()->Zoom(), 100.0);
  }

  void zoomButtons_data() {
    QTest::addColumn<double>("start");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("presses");
    QTest::addColumn<double>("expected");
    QTest::newRow("six steps in from 100") << 100.0 << "zoomInButton" << 6 << 130.0;
    QTest::newRow("limit tested before the step") << 499.0 << "zoomInButton" << 1 << 504.0;
    QTest::newRow("no step in from 500") << 500.0 << "zoomInButton" << 1 << 500.0;
    QTest::newRow("out from 11 goes below 10") << 11.0 << "zoomOutButton" << 1 << 6.0;
    QTest::newRow("no step out from 10") << 10.0 << "zoomOutButton" << 1 << 10.0;
    QTest::newRow("actual size") << 37.5 << "actualSizeButton" << 1 << 100.0;
  }
  void zoomButtons() {
    QFETCH(double, start);
    QFETCH(QString, button);
    QFETCH(int, presses);
    QFETCH(double, expected);
    window_->OpenFile(Solid("z.tvt", 40, 30, 9, 9, 9));
    View()->SetZoom(start);
    for (int i = 0; i < presses; ++i) Click(button.toLatin1().constData());
    QCOMPARE(View()->Zoom(), expected);
    QCOMPARE(window_->PanelText(1), tintavo::app::ZoomText(expected));
  }

  void setZoomIgnoresNonPositive() {
    View()->SetZoom(250);
    for (double bad : {0.0, -5.0}) {
      View()->SetZoom(bad);
      QCOMPARE(View()->Zoom(), 250.0);
    }
  }

  void wheel_data() {
    QTest::addColumn<double>("start");
    QTest::addColumn<int>("delta");
    QTest::addColumn<double>("expected");
    QTest::newRow("towards the user zooms in") << 100.0 << -120 << 108.0;
    QTest::newRow("away zooms out") << 100.0 << 120 << 92.0;
    QTest::newRow("at least one point") << 5.0 << -120 << 6.0;
    QTest::newRow("8 % rounded") << 250.0 << -120 << 270.0;
    QTest::newRow("half a notch waits") << 100.0 << -60 << 100.0;
  }
  void wheel() {
    QFETCH(double, start);
    QFETCH(int, delta);
    QFETCH(double, expected);
    window_->OpenFile(Solid("w.tvt", 40, 30, 9, 9, 9));
    View()->SetZoom(start);
    double announced = -1;
    auto showPanel = View()->OnZoomIn;
    View()->OnZoomIn = View()->OnZoomOut = [&](QObject* sender, double& zoom) {
      announced = View()->Zoom();  // still the old zoom while the event runs
      showPanel(sender, zoom);
    };
    const QPoint at(100, 100);
    QWheelEvent ev(at, Viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(Viewport(), &ev);
    QCOMPARE(View()->Zoom(), expected);
    if (expected != start) {
      QCOMPARE(announced, start);
      QCOMPARE(window_->PanelText(1), tintavo::app::ZoomText(expected));
    }
  }

  void zoomText_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 100.0 << "C" << "100";
    QTest::newRow("fifteen digits") << 20600.0 / 386.0 << "C" << "53.3678756476684";
    QTest::newRow("no group separator") << 38900.0 << "en_US" << "38900";
    QTest::newRow("comma locale") << 12.5 << "de_DE" << "12,5";
  }
  void zoomText() {
    QFETCH(double, zoom);
    QFETCH(QString, locale);
    QFETCH(QString, text);
    const QLocale saved;
    QLocale::setDefault(QLocale(locale));
    const QString got = tintavo::app::ZoomText(zoom);
    QLocale::setDefault(saved);
    QCOMPARE(got, text);
  }

  void picks_data() {
    QTest::addColumn<int>("bits");
    QTest::addColumn<QByteArray>("pixel");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QList<int>>("rgbhsv");
    auto bgr = [](int r, int g, int b) {
      QByteArray px;
      px.append(char(b)).append(char(g)).append(char(r));
      return px;
    };
    QTest::newRow("white") << 24 << bgr(255, 255, 255) << "16777215" << QList<int>{255, 255, 255, 0, 0, 99};
    QTest::newRow("red") << 24 << bgr(255, 0, 0) << "255" << QList<int>{255, 0, 0, 0, 99, 99};
    QTest::newRow("green") << 24 << bgr(0, 255, 0) << "65280" << QList<int>{0, 255, 0, 120, 99, 99};
    QTest::newRow("blue") << 24 << bgr(0, 0, 255) << "16711680" << QList<int>{0, 0, 255, 240, 99, 99};
    QTest::newRow("1-bit white") << 1 << QByteArray(1, char(0x80)) << "16777215" << QList<int>{255, 255, 255, 0, 0, 99};
    QTest::newRow("1-bit black") << 1 << QByteArray(1, char(0x00)) << "0" << QList<int>{0, 0, 0, 0, 0, 0};
    QTest::newRow("8-bit gray") << 8 << QByteArray(1, char(128)) << "8421504" << QList<int>{128, 128, 128, 0, 0, 50};
  }
  void picks() {
    QFETCH(int, bits);
    QFETCH(QByteArray, pixel);
    QFETCH(QString, value);
    QFETCH(QList<int>, rgbhsv);
    const QString path = Path("pixel.tvt");
    QVERIFY(tintavo::test::WriteTestFile(path, 1, 1, bits, pixel));
    window_->OpenFile(path);
    QVERIFY(window_->Loaded());
    Release(window_->ImageToControl(0, 0));
    QCOMPARE(window_->ValueEdit()->text(), value);
    const QList<int> shown{window_->RedEdit()->text().toInt(),        window_->GreenEdit()->text().toInt(),
                           window_->BlueEdit()->text().toInt(),       window_->HueEdit()->text().toInt(),
                           window_->SaturationEdit()->text().toInt(), window_->BrightnessEdit()->text().toInt()};
    QCOMPARE(shown, rgbhsv);
    QCOMPARE(window_->SwatchColor(), QColor(rgbhsv[0], rgbhsv[1], rgbhsv[2]));
  }

  void oneBitBmpPicksBlackAndWhite() {
    // Through the real BMP reader: 2 × 1, 1 bit, table black then white,
    // pixel bits 01.
    tintavo::test::BmpBuilder bmp;
    bmp.width = 2;
    bmp.height = 1;
    bmp.bits = 1;
    bmp.table = {tintavo::image::TRGB{0, 0, 0}, tintavo::image::TRGB{255, 255, 255}};
    bmp.pixels = tintavo::test::StoreRows({{0x40}});
    const std::vector<std::uint8_t> bytes = bmp.Build();
    QFile f(Path("mono.bmp"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    f.close();
    window_->OpenFile(f.fileName());
    QVERIFY(errors_.isEmpty());
    QVERIFY(window_->Loaded());
    Release(window_->ImageToControl(0, 0));
    QCOMPARE(window_->ValueEdit()->text(), QString("0"));
    Release(window_->ImageToControl(1, 0));
    QCOMPARE(window_->ValueEdit()->text(), QString("16777215"));
    QCOMPARE(window_->BrightnessEdit()->text(), QString("99"));
  }

  void layeredDocumentPicksWhatItShows() {
    // Three raw layers at (0, 0); layer 0 is 3 × 2 of blue 1, green 2, red 3,
    // the top layer 1 × 1 of pure red. The picture shown is the stack, and a
    // click picks it: the top layer where it lies, layer 0 beyond it.
    const QString path = Path("layers.lyr");
    QVERIFY(QFile::copy(QString(TINTAVO_SOURCE_DIR) + "/fuzz/corpus/lyr/three_raw_v6.lyr", path));
    window_->OpenFile(path);
    QVERIFY(window_->Loaded());
    Release(window_->ImageToControl(0, 0));
    QCOMPARE(window_->RedEdit()->text(), QString("255"));
    QCOMPARE(window_->GreenEdit()->text(), QString("0"));
    QCOMPARE(window_->BlueEdit()->text(), QString("0"));
    Release(window_->ImageToControl(2, 1));
    QCOMPARE(window_->RedEdit()->text(), QString("3"));
    QCOMPARE(window_->GreenEdit()->text(), QString("2"));
    QCOMPARE(window_->BlueEdit()->text(), QString("1"));
  }

  void releaseBesideTheImageKeepsThePick() {
    window_->OpenFile(Solid("blue.tvt", 20, 10, 0, 0, 255));
    View()->SetZoom(100);
    Release(window_->ImageToControl(3, 3));
    QCOMPARE(window_->ValueEdit()->text(), QString("16711680"));
    // The centred 20 × 10 image leaves a wide margin on every side.
    for (QPoint beside : {QPoint(2, 2), QPoint(760, 190), QPoint(385, 380)}) {
      Release(beside);
      QCOMPARE(window_->ValueEdit()->text(), QString("16711680"));
      QCOMPARE(window_->BlueEdit()->text(), QString("255"));
    }
  }

  void pickColorValues_data() {
    QTest::addColumn<int>("color");
    QTest::addColumn<QList<int>>("expected");  // value, R, G, B, H, S, V
    // (200, 100, 50): R′ 78 (77.6), G′ 39 (38.8), B′ 19 (19.4); d 59;
    // S 59 × 99 div 78 = 74; H 20 × 60 div 59 = 20.
    QTest::newRow("orange") << 0x003264C8 << QList<int>{3302600, 200, 100, 50, 20, 74, 78};
    // (255, 0, 128): B′ 50 (49.7); H (0 − 50) × 60 div 99 = −30 → 330.
    QTest::newRow("negative hue wraps") << 0x008000FF << QList<int>{8388863, 255, 0, 128, 330, 99, 99};
    // (0, 128, 255): G′ 50; B′ = V: (0 − 50) × 60 div 99 + 240 = 210.
    QTest::newRow("blue branch") << 0x00FF8000 << QList<int>{16744448, 0, 128, 255, 210, 99, 99};
    QTest::newRow("black") << 0 << QList<int>{0, 0, 0, 0, 0, 0, 0};
    // The canvas's "no pixel" value reads as white with the value −1.
    QTest::newRow("invalid colour") << -1 << QList<int>{-1, 255, 255, 255, 0, 0, 99};
  }
  void pickColorValues() {
    QFETCH(int, color);
    QFETCH(QList<int>, expected);
    const TPickResult p = PickColor(color);
    QCOMPARE((QList<int>{p.Value, p.R, p.G, p.B, p.H, p.S, p.V}), expected);
  }

  void controlToImage_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<int>("scroll");
    QTest::addColumn<QList<int>>("xs");
    QTest::addColumn<QList<int>>("columns");
    // 100 × 50 centred in the 770-wide inner area.
    // Zoom 100: origin (770 − 100) ÷ 2 = 335.
    QTest::newRow("centred 100") << 100 << 50 << 100.0 << 0 << QList<int>{334, 335, 434, 435}
                                 << QList<int>{-1, 0, 99, 100};
    // Zoom 250: 250 px wide, origin 260; s = 3 → Trunc(1.2) = 1.
    QTest::newRow("centred 250") << 100 << 50 << 250.0 << 0 << QList<int>{259, 260, 262, 263, 509, 510}
                                 << QList<int>{-1, 0, 0, 1, 99, 100};
    // Zoom 33: 33 px wide, origin 368; s = 1 → smallest c with Trunc(0.33 c) = 1 is 4;
    // s = 32 → 97; left of the image s = −1 → −3.
    QTest::newRow("centred 33") << 100 << 50 << 33.0 << 0 << QList<int>{367, 368, 369, 400, 401}
                                << QList<int>{-3, 0, 4, 97, 100};
    // 4000 × 3000 scrolled: s = x + scroll.
    QTest::newRow("scrolled 100") << 4000 << 3000 << 100.0 << 300 << QList<int>{0, 10} << QList<int>{300, 310};
    QTest::newRow("scrolled 250") << 4000 << 3000 << 250.0 << 1000 << QList<int>{0, 7} << QList<int>{400, 402};
    // s = 100 → 304 (303 × 0.33 = 99.99); s = 101 → 307.
    QTest::newRow("scrolled 33") << 4000 << 3000 << 33.0 << 100 << QList<int>{0, 1} << QList<int>{304, 307};
  }
  void controlToImage() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(double, zoom);
    QFETCH(int, scroll);
    QFETCH(QList<int>, xs);
    QFETCH(QList<int>, columns);
    ShowBitmap(width, height, tintavo::image::ie1g);
    View()->SetZoom(zoom);
    View()->horizontalScrollBar()->setValue(scroll);
    QCOMPARE(View()->horizontalScrollBar()->value(), scroll);
    QList<int> got;
    for (int x : xs) got << View()->ControlToImageX(x);
    QCOMPARE(got, columns);
  }

  void controlToImageRows() {
    ShowBitmap(100, 50, tintavo::image::ie1g);
    View()->SetZoom(100);
    // Origin (389 − 50) ÷ 2 = 169.
    QCOMPARE(View()->ControlToImageY(168), -1);
    QCOMPARE(View()->ControlToImageY(169), 0);
    QCOMPARE(View()->ControlToImageY(218), 49);
    QCOMPARE(View()->ControlToImageY(219), 50);
  }

  void fitWidthSettlesWithTheScrollBar() {
    ShowBitmap(1000, 2000, tintavo::image::ie1g);
    View()->FitImageWidth();
    // The tall image needs a vertical bar; the second pass fits what is left.
    QVERIFY(View()->verticalScrollBar()->isVisible());
    QCOMPARE(View()->Zoom(), Viewport()->width() * 100.0 / 1000);
    QVERIFY(View()->ExtentX() <= Viewport()->width());
    QVERIFY(!View()->horizontalScrollBar()->isVisible());
  }

  void fitPageHidesScrollBars() {
    ShowBitmap(3000, 1000, tintavo::image::ie1g);
    View()->SetZoom(100);
    QVERIFY(View()->horizontalScrollBar()->isVisible());
    View()->FitImage();
    QCOMPARE(View()->Zoom(), 770 * 100.0 / 3000);
    QVERIFY(!View()->horizontalScrollBar()->isVisible());
    QVERIFY(!View()->verticalScrollBar()->isVisible());
  }

  void reducedCopiesUseTheTriangleFilter() {
    tintavo::image::TDeviceBitmap bitmap;
    bitmap.SetBitsPerPixel(24);
    // Gray ramp 0, 80, 160, 240: halving weighs 1, 3, 3, 1 with the edges
    // repeated: (0 + 0 + 240 + 160) ÷ 8 = 50 and (80 + 480 + 720 + 240) ÷ 8 = 190.
    bitmap.SetSize(4, 1);
    const int ramp[4] = {0, 80, 160, 240};
    for (int x = 0; x < 4; ++x) std::memset(bitmap.ScanLine(0) + 3 * x, ramp[x], 3);
    QImage half = tintavo::app::ReduceWithTriangle(bitmap, 2);
    QCOMPARE(half.size(), QSize(2, 1));
    QCOMPARE(half.pixelColor(0, 0), QColor(50, 50, 50));
    QCOMPARE(half.pixelColor(1, 0), QColor(190, 190, 190));
    // A step 0 → 255 reduced by 4: the tent reaches two pixels into the other
    // side with weights 3/32 and 1/32, so 255 × 4/32 = 31.9 → 32, and 223.
    bitmap.SetSize(8, 1);
    for (int x = 0; x < 8; ++x) std::memset(bitmap.ScanLine(0) + 3 * x, x < 4 ? 0 : 255, 3);
    QImage quarter = tintavo::app::ReduceWithTriangle(bitmap, 4);
    QCOMPARE(quarter.size(), QSize(2, 1));
    QCOMPARE(quarter.pixelColor(0, 0), QColor(32, 32, 32));
    QCOMPARE(quarter.pixelColor(1, 0), QColor(223, 223, 223));
    // Flat areas stay flat whatever the factor and the odd sizes.
    bitmap.SetSize(7, 5);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        std::uint8_t* p = bitmap.ScanLine(y) + 3 * x;
        p[0] = 30, p[1] = 20, p[2] = 10;
      }
    for (int factor : {2, 4, 8}) {
      const QImage flat = tintavo::app::ReduceWithTriangle(bitmap, factor);
      QCOMPARE(flat.size(), QSize((7 + factor - 1) / factor, (5 + factor - 1) / factor));
      for (int y = 0; y < flat.height(); ++y)
        for (int x = 0; x < flat.width(); ++x) QCOMPARE(flat.pixelColor(x, y), QColor(10, 20, 30));
    }
  }

  void reducedCopiesStayWithinHalfTheBuffer_data() {
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("firstLevel");
    // Levels are 4 bytes a pixel: from level k they take 16 ÷ (3 × 4^k) bytes
    // per image pixel, at most bits ÷ 16.
    QTest::newRow("24-bit halves") << 24 << 1;
    QTest::newRow("32-bit halves") << 32 << 1;
    QTest::newRow("8-bit quarters") << 8 << 2;
    QTest::newRow("1-bit sixteenths") << 1 << 4;
  }
  void reducedCopiesStayWithinHalfTheBuffer() {
    QFETCH(int, bits);
    QFETCH(int, firstLevel);
    QCOMPARE(tintavo::app::TViewPyramid::FirstLevelFor(bits), firstLevel);
  }

  void paintsEachHalfWhereItBelongs_data() {
    QTest::addColumn<double>("zoom");
    QTest::newRow("level 0") << 100.0;
    QTest::newRow("between levels") << 10.0;
    QTest::newRow("exact level") << 25.0;
    QTest::newRow("deep level") << 3.0;
    QTest::newRow("enlarged") << 150.0;
    QTest::newRow("fractional") << 137.3;
    QTest::newRow("fractional small") << 41.7;
  }
  void paintsEachHalfWhereItBelongs() {
    QFETCH(double, zoom);
    // 400 × 200: left half red, right half blue.
    QByteArray pixels;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 400; ++x) pixels.append(x < 200 ? QByteArray("\x00\x00\xff", 3) : QByteArray("\xff\x00\x00", 3));
    const QString path = Path("halves.tvt");
    QVERIFY(tintavo::test::WriteTestFile(path, 400, 200, 24, pixels));
    window_->OpenFile(path);
    View()->SetZoom(zoom);
    // Render over magenta without the widget background: any pixel the
    // view forgets to paint stays magenta.
    QImage shown(Viewport()->size(), QImage::Format_RGB32);
    shown.fill(Qt::magenta);
    Viewport()->render(&shown, QPoint(), QRegion(), QWidget::RenderFlags());
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x)
        if (shown.pixelColor(x, y) == QColor(Qt::magenta)) QFAIL(qPrintable(QString("unpainted %1,%2").arg(x).arg(y)));
    const QPoint left = window_->ImageToControl(100, 100);
    const QPoint right = window_->ImageToControl(300, 100);
    QCOMPARE(shown.pixelColor(left), QColor(255, 0, 0));
    QCOMPARE(shown.pixelColor(right), QColor(0, 0, 255));
    // The last screen row and column of the picture hold picture or
    // background, never anything from beyond the picture's edge.
    const QColor face = View()->palette().color(QPalette::Button);
    const int lastRow = View()->ImageOriginY() + View()->ExtentY() - 1;
    const int lastColumn = View()->ImageOriginX() + View()->ExtentX() - 1;
    if (lastRow < shown.height()) {
      const QColor c = shown.pixelColor(left.x(), lastRow);
      QVERIFY2(c.red() > 200 || c == face, qPrintable(c.name()));
    }
    if (lastColumn < shown.width()) {
      const QColor c = shown.pixelColor(lastColumn, std::min(right.y(), shown.height() - 1));
      QVERIFY2(c.blue() > 200 || c == face, qPrintable(c.name()));
    }
    // Every pixel's control position maps back to that pixel.
    for (int column : {0, 1, 199, 200, 333, 399}) {
      const QPoint at = window_->ImageToControl(column, 100);
      if (zoom >= 100) QCOMPARE(View()->ControlToImageX(at.x()), column);
    }
  }

  // A reduced copy is made off the window's thread: once it is there the
  // view paints the filtered picture, and only the level shown (with the
  // coarser ones) is held, not the finer ones streamed through to make it.
  void reducedCopyArrivesAndIsPainted() {
    // 800 × 400, every fourth column white, the rest black: filtered, every
    // shown pixel is their mean, 255 ÷ 4 = 63.75; sampled without a filter
    // it would be black or white.
    QByteArray pixels;
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 800; ++x) pixels.append(x % 4 == 0 ? QByteArray(3, '\xff') : QByteArray(3, '\0'));
    const QString path = Path("stripes.tvt");
    QVERIFY(tintavo::test::WriteTestFile(path, 800, 400, 24, pixels));
    window_->OpenFile(path);
    View()->SetZoom(25);
    QImage shown(Viewport()->size(), QImage::Format_RGB32);
    Viewport()->render(&shown, QPoint(), QRegion(), QWidget::RenderFlags());
    View()->FinishReducedCopies();
    Viewport()->render(&shown, QPoint(), QRegion(), QWidget::RenderFlags());
    const QColor c = shown.pixelColor(window_->ImageToControl(400, 200));
    QVERIFY2(std::abs(c.red() - 63.75) <= 1.5 && c.red() == c.green() && c.green() == c.blue(), qPrintable(c.name()));
    // 25 % shows the quarter-size level (200 × 100 × 4 bytes) and keeps the
    // coarser ones (a third more at most); the half-size one (400 × 200 × 4)
    // is never held.
    QVERIFY(View()->ExtraMemoryBytes() >= 200 * 100 * 4);
    QVERIFY(View()->ExtraMemoryBytes() < 400 * 200 * 4);
  }

  // A new picture while a reduced copy of the old one is in the making: the
  // worker stops before the buffer changes, and the new picture is shown.
  void loadDuringReducedCopy() {
    const QString big = Solid("big.tvt", 4000, 3000, 255, 0, 0);
    const QString small = Solid("small.tvt", 40, 30, 0, 0, 255);
    window_->OpenFile(big);
    View()->SetZoom(10);
    View()->viewport()->repaint();
    window_->OpenFile(small);
    QVERIFY(!View()->MakingReducedCopy());
    View()->SetZoom(100);
    QImage shown(Viewport()->size(), QImage::Format_RGB32);
    Viewport()->render(&shown, QPoint(), QRegion(), QWidget::RenderFlags());
    QCOMPARE(shown.pixelColor(window_->ImageToControl(20, 15)), QColor(0, 0, 255));
  }

  void droppedFileOpens() {
    const QString path = Solid("dropped.tvt", 4, 4, 0, 255, 0);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    QVERIFY(window_->DropData(&data));
    QVERIFY(window_->Loaded());
    QCOMPARE(View()->Bitmap().Width(), 4);
  }

  // The whole filter as the window has always offered it, in Qt's syntax:
  // the built-in names and extensions come from the registry's table, so
  // this proves the table and the dialog agree.
  void dialogFilterIsTheWindowsFilter() {
    const QStringList expected = {
        "一般图像文件 (*.tif *.gif *.jpg *.pcx *.bmp *.ico *.cur *.png *.dcm *.wmf *.emf *.tga *.pxm *.wbmp *.jp2 "
        "*.j2k *.dcx *.crw *.psd *.iev *.lyr *.all *.wdp *.webp *.jxl *.heic *.avi *.mpg *.wmv)",
        "所有文件 (*)",
        "TIFF Bitmap (*.tif *.tiff *.fax *.g3n *.g3f *.xif)",
        "CompuServe Bitmap (*.gif)",
        "JPEG Bitmap (*.jpg *.jpeg *.jpe *.jif)",
        "PaintBrush (*.pcx)",
        "Windows Bitmap (*.bmp *.dib *.rle)",
        "Windows Icon (*.ico)",
        "Windows Cursor (*.cur)",
        "Portable Network Graphics (*.png)",
        "DICOM Bitmap (*.dcm *.dic *.dicom *.v2)",
        "Windows Metafile (*.wmf)",
        "Enhanced Windows Metafile (*.emf)",
        "Targa Bitmap (*.tga *.targa *.vda *.icb *.vst *.pix)",
        "Portable Pixmap, GrayMap, BitMap (*.pxm *.ppm *.pgm *.pbm *.pnm)",
        "Wireless Bitmap (*.wbmp)",
        "JPEG2000 (*.jp2 *.jpf *.jpx)",
        "JPEG2000 Code Stream (*.j2k *.jpc *.j2c)",
        "Multipage PCX (*.dcx)",
        "Camera RAW (*.crw *.cr2 *.nef *.raw *.pef *.raf *.x3f *.bay *.orf *.srf *.mrw *.dcr *.sr2 *.dng *.arw *.srw "
        "*.rw2 *.nrw *.3fr *.erf *.kdc *.mef *.mos *.iiq *.rwl *.cr3)",
        "Photoshop PSD (*.psd)",
        "Vectorial objects (*.iev)",
        "Layers (*.lyr)",
        "Layers and objects (*.all)",
        "Microsoft HD Photo (*.wdp *.hdp *.jxr)",
        // Formats this program adds to the window's own list.
        "WebP (*.webp)",
        "JPEG XL (*.jxl)",
        "HEIF Image (HEIC, AVIF) (*.heic *.heif *.hif *.avif)",
        "Windows视频 (*.avi)",
        "Mpeg (*.mpeg *.mpg)",
        "Windows Media Video (*.wmv)",
    };
    QCOMPARE(tintavo::app::OpenDialogFilters(), expected);
    // Every registered type with a loader is offered under its registry name
    // (formats registered at run time, like this test's own, are not).
    for (int i = 0; i < tintavo::io::FileFormatCount(); ++i) {
      const auto* entry = tintavo::io::FileFormatAt(i);
      if (!entry->InternalFormat) continue;
      const QString name = QString::fromStdString(entry->FullName) + " (";
      QVERIFY2(std::any_of(expected.begin(), expected.end(), [&](const QString& f) { return f.startsWith(name); }),
               qPrintable(name));
    }
  }

  void dialogFilterInQtSyntax() {
    const QStringList filters = tintavo::app::OpenDialogFilters();
    QCOMPARE(filters.size(), 31);
    QVERIFY(filters[0].startsWith("一般图像文件 (*.tif *.gif *.jpg *.pcx *.bmp"));
    QVERIFY(filters[0].endsWith("*.avi *.mpg *.wmv)"));
    QCOMPARE(filters[1], QString("所有文件 (*)"));
    QCOMPARE(filters[6], QString("Windows Bitmap (*.bmp *.dib *.rle)"));
    QCOMPARE(filters[29], QString("Mpeg (*.mpeg *.mpg)"));
    QCOMPARE(filters[30], QString("Windows Media Video (*.wmv)"));
  }

  void cancelledDialogChangesNothing() {
    window_->OpenFile(Solid("keep.tvt", 8, 8, 1, 2, 3));
    window_->ChooseFile = [] { return QString(); };
    window_->OpenButtonClick();
    QVERIFY(window_->Loaded());
    QVERIFY(errors_.isEmpty());
  }

  // ---- Picking beyond the basics ----

  // A 24-bit test picture whose pixel (x, y) the test chooses.
  QString Pattern(const QString& name, int w, int h, const std::function<QColor(int, int)>& colorAt) {
    QByteArray pixels;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const QColor c = colorAt(x, y);
        pixels.append(char(c.blue())).append(char(c.green())).append(char(c.red()));
      }
    const QString path = Path(name);
    tintavo::test::WriteTestFile(path, w, h, 24, pixels);
    return path;
  }
  QString Fixture(const QString& name) { return QString(TINTAVO_SOURCE_DIR) + "/tests/fixtures/app/" + name; }
  QColor Picked() {
    return QColor(window_->RedEdit()->text().toInt(), window_->GreenEdit()->text().toInt(),
                  window_->BlueEdit()->text().toInt());
  }
  void PickPixel(int column, int row) { Release(window_->ImageToControl(column, row)); }
  QAction* MenuAction(QMenu* menu, const QVariant& data) {
    for (QAction* a : menu->actions())
      if (a->data() == data) return a;
    return nullptr;
  }

  void defaultPickIsUnchanged() {
    window_->OpenFile(Solid("orange.tvt", 6, 4, 200, 100, 50));
    PickPixel(2, 1);
    QCOMPARE(window_->SwatchColor(), QColor(200, 100, 50));
    QCOMPARE((QStringList{window_->ValueEdit()->text(), window_->RedEdit()->text(), window_->GreenEdit()->text(),
                          window_->BlueEdit()->text(), window_->HueEdit()->text(),
                          window_->SaturationEdit()->text(), window_->BrightnessEdit()->text()}),
             (QStringList{"3302600", "200", "100", "50", "20", "74", "78"}));
    // Nothing is added to panel 0 for a plain 24-bit picture of one page.
    QCOMPARE(window_->PanelText(0), QString("orange.tvt  6 × 4"));
    QCOMPARE(window_->SampleSize(), 1);
    QVERIFY(window_->Loupe()->isHidden());
  }

  void pagesOfAMultiImageFile_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QList<QColor>>("pages");
    // The colours ImageMagick wrote (tests/fixtures/app/README.md).
    QTest::newRow("4-frame GIF") << "frames4.gif"
                                 << QList<QColor>{QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255),
                                                  QColor(255, 255, 0)};
    QTest::newRow("3-page DCX") << "pages3.dcx"
                                << QList<QColor>{QColor(255, 128, 0), QColor(0, 128, 255), QColor(128, 128, 128)};
  }
  void pagesOfAMultiImageFile() {
    QFETCH(QString, file);
    QFETCH(QList<QColor>, pages);
    const int count = int(pages.size());
    window_->OpenFile(Fixture(file));
    QVERIFY(errors_.isEmpty());
    QCOMPARE(window_->PageCount(), count);
    QVERIFY2(window_->PanelText(0).endsWith(QString("  1/%1").arg(count)), qPrintable(window_->PanelText(0)));
    Click("zoomOutButton");
    const double zoom = View()->Zoom();
    PickPixel(1, 1);
    QCOMPARE(Picked(), pages[0]);
    for (int page = 1; page < count; ++page) {
      QTest::keyClick(View(), Qt::Key_PageDown);
      QCOMPARE(window_->PageIndex(), page);
      QVERIFY2(window_->PanelText(0).endsWith(QString("  %1/%2").arg(page + 1).arg(count)),
               qPrintable(window_->PanelText(0)));
      QCOMPARE(View()->Zoom(), zoom);
      PickPixel(1, 1);
      QCOMPARE(Picked(), pages[page]);
    }
    // Past the last page nothing happens; PageUp goes back.
    QTest::keyClick(View(), Qt::Key_PageDown);
    QCOMPARE(window_->PageIndex(), count - 1);
    QTest::keyClick(View(), Qt::Key_PageUp);
    QCOMPARE(window_->PageIndex(), count - 2);
    PickPixel(1, 1);
    QCOMPARE(Picked(), pages[count - 2]);
    QVERIFY(errors_.isEmpty());
    // Another file starts at its first image.
    window_->OpenFile(Fixture(file));
    QCOMPARE(window_->PageIndex(), 0);
    PickPixel(1, 1);
    QCOMPARE(Picked(), pages[0]);
  }

  void singlePicturesHaveNoPageIndicator() {
    window_->OpenFile(Solid("one.tvt", 3, 3, 1, 2, 3));
    QTest::keyClick(View(), Qt::Key_PageDown);
    QVERIFY(window_->Loaded());
    QCOMPARE(window_->PanelText(0), QString("one.tvt  3 × 3"));
  }

  void nativeValuesInPanelZero_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QColor>("shown");
    QTest::addColumn<QString>("native");
    // 16-bit gray 51400 (0xC8C8): the view shows its high byte, 200.
    QTest::newRow("16-bit PNG") << Fixture("gray16.png") << QColor(200, 200, 200) << "16-bit gray 51400";
    // An 8-bit palette BMP: pixel (1, 0) holds index 2 of four entries.
    tintavo::test::BmpBuilder bmp;
    bmp.width = 3;
    bmp.height = 1;
    bmp.bits = 8;
    bmp.colorsUsed = 4;
    bmp.table = {tintavo::image::TRGB{0, 0, 0}, tintavo::image::TRGB{255, 0, 0}, tintavo::image::TRGB{30, 60, 90},
                 tintavo::image::TRGB{255, 255, 255}};
    bmp.pixels = tintavo::test::StoreRows({{1, 2, 3}});
    const std::vector<std::uint8_t> bytes = bmp.Build();
    QFile f(Path("palette.bmp"));
    if (f.open(QIODevice::WriteOnly)) f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    f.close();
    // Palette entries are blue, green, red: entry 2 is (90, 60, 30).
    QTest::newRow("palette BMP") << f.fileName() << QColor(90, 60, 30) << "index 2";
    // A 16-bit PPM the test writes: pixel 1 is (0x1234, 0xABCD, 0x00FF),
    // samples big-endian. Its 8-bit form is the reader's business here.
    const QString ppmPath = Path("deep.ppm");
    QFile ppm(ppmPath);
    if (ppm.open(QIODevice::WriteOnly)) {
      ppm.write("P6\n3 1\n65535\n");
      ppm.write(QByteArray::fromHex("000000000000" "1234abcd00ff" "ffffffffffff"));
    }
    ppm.close();
    QTest::newRow("16-bit PPM") << ppmPath << QColor() << "16-bit 4660,43981,255";
  }
  void nativeValuesInPanelZero() {
    QFETCH(QString, path);
    QFETCH(QColor, shown);
    QFETCH(QString, native);
    window_->OpenFile(path);
    QVERIFY(errors_.isEmpty());
    PickPixel(1, 0);
    if (shown.isValid()) {
      QCOMPARE(Picked(), shown);
      QCOMPARE(window_->SwatchColor(), shown);
    }
    const QString name = QFileInfo(path).fileName();
    QVERIFY2(window_->PanelText(0).startsWith(name + "  "), qPrintable(window_->PanelText(0)));
    QVERIFY2(window_->PanelText(0).endsWith("  " + native), qPrintable(window_->PanelText(0)));
    // The view keeps its own buffer: the native load is a copy beside it.
    QCOMPARE(View()->Bitmap().Width(), 3);
  }

  void nudgeMovesThePickAndCopyTakesIt() {
    // Pixel (x, y) is (10x, 20y, 7): the picked point can be read back.
    window_->OpenFile(Pattern("grid.tvt", 20, 10, [](int x, int y) { return QColor(10 * x, 20 * y, 7); }));
    View()->SetZoom(800);
    // Before any pick the arrows leave the read-out alone.
    QTest::keyClick(View(), Qt::Key_Right);
    QVERIFY(window_->ValueEdit()->text().isEmpty());
    PickPixel(5, 5);
    QCOMPARE(Picked(), QColor(50, 100, 7));
    struct Step {
      Qt::Key Key;
      Qt::KeyboardModifiers Modifiers;
      QPoint Expected;
    };
    const Step steps[] = {
        {Qt::Key_Right, Qt::NoModifier, {6, 5}},      {Qt::Key_Right, Qt::ShiftModifier, {16, 5}},
        {Qt::Key_Right, Qt::ShiftModifier, {19, 5}},  // held at the right edge
        {Qt::Key_Down, Qt::NoModifier, {19, 6}},      {Qt::Key_Up, Qt::ShiftModifier, {19, 0}},
        {Qt::Key_Left, Qt::NoModifier, {18, 0}},
    };
    for (const Step& step : steps) {
      QTest::keyClick(View(), step.Key, step.Modifiers);
      QCOMPARE(window_->PickedPixel().value_or(QPoint(-1, -1)), step.Expected);
      QCOMPARE(Picked(), QColor(10 * step.Expected.x(), 20 * step.Expected.y(), 7));
    }
    // (18, 0) is (180, 0, 7).
    QGuiApplication::clipboard()->clear();
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    View()->setFocus();
    QTest::keySequence(window_.get(), QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("#B40007"));
    // The swatch's menu copies the other forms.
    std::unique_ptr<QMenu> menu(window_->MakeSwatchMenu());
    const QList<QPair<int, QString>> copies = {{int(tintavo::image::TPickTextFormat::Rgb), "180, 0, 7"},
                                               {int(tintavo::image::TPickTextFormat::Decimal), "458932"},
                                               {int(tintavo::image::TPickTextFormat::Hex), "#B40007"}};
    for (const auto& [format, text] : copies) {
      QAction* a = MenuAction(menu.get(), format);
      QVERIFY(a != nullptr);
      a->trigger();
      QCOMPARE(QGuiApplication::clipboard()->text(), text);
    }
    // HSV on the read-out's scales, as the hidden fields hold them.
    MenuAction(menu.get(), int(tintavo::image::TPickTextFormat::Hsv))->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), window_->HueEdit()->text() + ", " +
                                                       window_->SaturationEdit()->text() + ", " +
                                                       window_->BrightnessEdit()->text());
  }

  void crossHairMarksThePickedPixel_data() {
    QTest::addColumn<double>("zoom");
    QTest::newRow("enlarged") << 800.0;
    QTest::newRow("actual size") << 100.0;
    QTest::newRow("reduced") << 25.0;
  }
  void crossHairMarksThePickedPixel() {
    QFETCH(double, zoom);
    window_->OpenFile(Solid("plain.tvt", 400, 300, 40, 160, 90));
    View()->SetZoom(zoom);
    View()->horizontalScrollBar()->setValue(0);
    View()->verticalScrollBar()->setValue(0);
    QVERIFY(window_->CrossHair()->isHidden());
    PickPixel(10, 10);
    QVERIFY(window_->CrossHair()->isVisible());
    const QImage shown = View()->grab().toImage();
    const QPoint offset = Viewport()->mapTo(View(), QPoint(0, 0));
    const QRect cell = window_->CrossHair()->PixelRect(QPoint(10, 10));
    // The picked pixel stays visible; the lines run across the rest of the
    // view through its middle.
    QCOMPARE(shown.pixelColor(cell.center() + offset), QColor(40, 160, 90));
    const QPoint far(std::min(cell.center().x() + 40, Viewport()->width() - 1), cell.center().y());
    QVERIFY(far.x() > cell.right() + 3);
    QVERIFY2(shown.pixelColor(far + offset) != QColor(40, 160, 90), qPrintable(shown.pixelColor(far + offset).name()));
    const QPoint below(cell.center().x(), std::min(cell.center().y() + 40, Viewport()->height() - 1));
    QVERIFY(shown.pixelColor(below + offset) != QColor(40, 160, 90));
  }

  void sampleMeanUsesOnlyPixelsInside_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<int>("red");
    // Red is 10x + 40y on a 4 × 4 picture, green 255 − red.
    // 3 × 3 at the corner: (0, 0), (1, 0), (0, 1), (1, 1) → (0 + 10 + 40 + 50) ÷ 4.
    QTest::newRow("3 x 3 corner") << 3 << QPoint(0, 0) << 25;
    // 3 × 3 inside: x 0…2, y 0…2 → 10 + 40.
    QTest::newRow("3 x 3 inside") << 3 << QPoint(1, 1) << 50;
    // 3 × 3 at the bottom edge: x 1…3, y 2…3 → 20 + 100.
    QTest::newRow("3 x 3 edge") << 3 << QPoint(2, 3) << 120;
    // 5 × 5 at the far corner: x 1…3, y 1…3 → 20 + 80.
    QTest::newRow("5 x 5 corner") << 5 << QPoint(3, 3) << 100;
    QTest::newRow("1 x 1") << 1 << QPoint(3, 3) << 150;
  }
  void sampleMeanUsesOnlyPixelsInside() {
    QFETCH(int, size);
    QFETCH(QPoint, pixel);
    QFETCH(int, red);
    window_->OpenFile(Pattern("ramp.tvt", 4, 4, [](int x, int y) { return QColor(10 * x + 40 * y, 255 - 10 * x - 40 * y, 3); }));
    std::unique_ptr<QMenu> menu(window_->MakeSwatchMenu());
    QAction* choice = MenuAction(menu.get(), QString("sample%1").arg(size));
    QVERIFY(choice != nullptr);
    choice->trigger();
    QCOMPARE(window_->SampleSize(), size);
    PickPixel(pixel.x(), pixel.y());
    QCOMPARE(Picked(), QColor(red, 255 - red, 3));
  }

  // A TIFF whose Orientation tag says 8 stands upright, and a click reads the
  // upright pixel; the swatch menu's choice shows the stored rows, and the
  // choice outlives the window.
  void picturesStandUprightUnlessAskedOtherwise() {
    const QString tiff = QString(TINTAVO_SOURCE_DIR) + "/tests/fixtures/io/orientation8.tif";
    window_->OpenFile(tiff);
    QVERIFY(errors_.isEmpty());
    QCOMPARE(window_->PanelText(0), QString("orientation8.tif  16 × 24"));
    PickPixel(0, 23);
    QCOMPARE(Picked(), QColor(200, 30, 40));
    std::unique_ptr<QMenu> menu(window_->MakeSwatchMenu());
    QAction* stored = MenuAction(menu.get(), QString("storedOrientation"));
    QVERIFY(stored != nullptr);
    QVERIFY(!stored->isChecked());
    stored->trigger();
    QVERIFY(window_->StoredOrientation());
    QCOMPARE(window_->PanelText(0), QString("orientation8.tif  24 × 16"));
    PickPixel(0, 0);
    QCOMPARE(Picked(), QColor(200, 30, 40));
    menu.reset();
    NewWindow();
    QVERIFY(window_->StoredOrientation());
  }

  void loupeShowsTheImagePixels() {
    // Pixel (x, y) is (8x, 8y, 100) on a 30 × 30 picture.
    window_->OpenFile(Pattern("loupe.tvt", 30, 30, [](int x, int y) { return QColor(8 * x, 8 * y, 100); }));
    View()->SetZoom(300);
    const QPoint at = window_->ImageToControl(2, 3);
    QMouseEvent shifted(QEvent::MouseMove, at, Viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                        Qt::ShiftModifier);
    QApplication::sendEvent(Viewport(), &shifted);
    auto* loupe = window_->Loupe();
    QVERIFY(loupe->isVisible());
    QCOMPARE(loupe->Centre(), QPoint(2, 3));
    const QImage shown = loupe->grab().toImage();
    const int half = tintavo::app::TLoupe::kSpan / 2;
    for (int row = 0; row < tintavo::app::TLoupe::kSpan; ++row)
      for (int column = 0; column < tintavo::app::TLoupe::kSpan; ++column) {
        const int x = 2 + column - half, y = 3 + row - half;
        const QColor drawn = shown.pixelColor(loupe->CellRect(column, row).center());
        if (x < 0 || y < 0) {
          // Beyond the picture: no pixel of it.
          QCOMPARE(loupe->Pixels().pixelColor(column, row).alpha(), 0);
          continue;
        }
        QCOMPARE(loupe->Pixels().pixelColor(column, row), QColor(8 * x, 8 * y, 100));
        QCOMPARE(drawn, QColor(8 * x, 8 * y, 100));
      }
    // The grid separates the cells.
    const QRect first = loupe->CellRect(half, half);
    QVERIFY(shown.pixelColor(first.right() + 1, first.center().y()) != QColor(16, 24, 100));
    // Without Shift the loupe goes.
    Move(at + QPoint(1, 0));
    QVERIFY(loupe->isHidden());
  }

  void historyKeepsTheLastPicksAcrossRuns() {
    window_->OpenFile(Pattern("hist.tvt", 20, 1, [](int x, int) { return QColor(x, 2 * x, 3 * x); }));
    for (int x = 0; x < 20; ++x) PickPixel(x, 0);
    // A repeat of the newest pick is not added again.
    PickPixel(19, 0);
    auto* history = window_->History();
    QCOMPARE(history->Colors().size(), tintavo::app::TPickHistory::kMaxColors);
    QCOMPARE(history->Colors().first(), QColor(19, 38, 57));
    QCOMPARE(history->Colors().last(), QColor(4, 8, 12));
    const QList<QColor> before = history->Colors();

    // A new window (the next run) reads them back from the settings.
    window_.reset();
    NewWindow();
    QCOMPARE(window_->History()->Colors(), before);
    QVERIFY(window_->History()->isVisible());

    // A click on a swatch copies its colour.
    QGuiApplication::clipboard()->clear();
    QTest::mouseRelease(window_->History(), Qt::LeftButton, {}, window_->History()->SwatchRect(1).center());
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("#122436"));

    // Exported as a GIMP palette: one "R G B<tab>name" line per colour.
    const QString gpl = Path("picks.gpl");
    window_->History()->ChooseExportFile = [gpl] { return gpl; };
    window_->History()->ExportPalette();
    QFile f(gpl);
    QVERIFY(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.mid(0, 4), (QStringList{"GIMP Palette", "Name: Tintavo picks", "Columns: 8", "#"}));
    QCOMPARE(lines.size(), 4 + 16);
    QCOMPARE(lines[4], QString(" 19  38  57\t#132639"));
    QCOMPARE(lines[19], QString("  4   8  12\t#04080C"));
  }

  void wheelStopsWhereTheExtentWouldOverflow() {
    window_->OpenFile(Solid("deep.tvt", 40, 30, 12, 34, 56));
    View()->SetZoom(100);
    const QPoint at(100, 100);
    for (int notch = 0; notch < 400; ++notch) {
      QWheelEvent ev(at, Viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
      QApplication::sendEvent(Viewport(), &ev);
    }
    // Before the bound, 190 notches overflowed the extent and the picture
    // collapsed to one pixel.
    QVERIFY(View()->Zoom() > 1e8);
    QVERIFY(View()->Zoom() <= View()->MaxZoom());
    QVERIFY(View()->ExtentX() > 1000000);
    QVERIFY(View()->ExtentX() <= TImageView::kMaxExtent);
    QCOMPARE(window_->PanelText(1), tintavo::app::ZoomText(View()->Zoom()));
    Release(QPoint(Viewport()->width() / 2, Viewport()->height() / 2));
    QCOMPARE(Picked(), QColor(12, 34, 56));
    // A larger picture loaded at that zoom brings the zoom within bounds.
    window_->OpenFile(Solid("wider.tvt", 4000, 10, 1, 2, 3));
    QVERIFY(View()->ExtentX() <= TImageView::kMaxExtent);
    QVERIFY(View()->ExtentX() > 0);
  }

  // ---- JPEG pictures loaded off the window's thread ----

 private:
  // A JPEG of 8 × 8 blocks whose left four columns are red and right four
  // blue, written at quality 100 without chroma subsampling, so the decoded
  // pixels stay within a few levels of the written ones while the 1/8-scale
  // preview (one mean per block) is a purple far from both. `keepBytes`
  // cuts the file short.
  QString RedBlueJpeg(const QString& name, int w, int h, long keepBytes = -1,
                      const std::vector<std::uint8_t>& exif = {}) {
    std::vector<JSAMPLE> row(std::size_t(w) * 3);
    for (int x = 0; x < w; ++x) {
      const bool red = x % 8 < 4;
      row[3 * x] = red ? 255 : 0;
      row[3 * x + 2] = red ? 0 : 255;
    }
    const std::vector<std::uint8_t> bytes = RgbJpeg(w, h, row, true, exif);
    const QString path = Path(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    const long size = keepBytes >= 0 ? std::min<long>(keepBytes, long(bytes.size())) : long(bytes.size());
    file.write(reinterpret_cast<const char*>(bytes.data()), size);
    return path;
  }
  // An EXIF block holding a green w × h JPEG thumbnail.
  static std::vector<std::uint8_t> ExifGreenThumbnail(int w, int h) {
    std::vector<JSAMPLE> row(std::size_t(w) * 3);
    for (int x = 0; x < w; ++x) row[3 * x + 1] = 255;
    return tintavo::testing::ExifWithJpegThumbnail(RgbJpeg(w, h, row, false));
  }
  // A quality-100 JPEG of w × h pixels, each row `row` (red, green, blue),
  // with full-resolution chroma or libjpeg's default 2 × 2 subsampling, and
  // `exif` in an APP1 marker when given.
  static std::vector<std::uint8_t> RgbJpeg(int w, int h, const std::vector<JSAMPLE>& row, bool fullChroma,
                                           const std::vector<std::uint8_t>& exif = {}) {
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &bytes, &size);
    info.image_width = static_cast<JDIMENSION>(w);
    info.image_height = static_cast<JDIMENSION>(h);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    if (fullChroma)
      for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&info, TRUE);
    if (!exif.empty()) jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    while (info.next_scanline < info.image_height) {
      JSAMPROW p = const_cast<JSAMPLE*>(row.data());
      jpeg_write_scanlines(&info, &p, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> out(bytes, bytes + size);
    std::free(bytes);
    return out;
  }
  static bool Near(const QColor& c, int r, int g, int b) {
    return std::abs(c.red() - r) <= 6 && std::abs(c.green() - g) <= 6 && std::abs(c.blue() - b) <= 6;
  }
  // Holds the first full decode until `release_` or a cancel lets it go.
  std::atomic<bool> release_{false};
  std::atomic<bool> releaseEighth_{false};
  std::atomic<int> fullDecodes_{0};
  void HoldFirstFullDecode() {
    release_ = false;
    fullDecodes_ = 0;
    window_->PreviewMinPixels = 0;
    window_->BeforeFullDecode = [this](const std::atomic<bool>& cancelled) {
      if (fullDecodes_++ > 0) return;
      while (!release_ && !cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }

 private slots:
  // The preview comes first, in the full picture's coordinates; picks and the
  // loupe made over it are answered with the full picture's pixels.
  void jpegPreviewThenFullPicture() {
    const QString path = RedBlueJpeg("blocks.jpg", 64, 48);
    HoldFirstFullDecode();
    window_->OpenFile(path);
    QVERIFY(window_->LoadingInBackground());
    QTRY_VERIFY(window_->ShowingPreview());
    QVERIFY(!window_->Loaded());
    QCOMPARE(View()->StandIn().size(), QSize(8, 6));
    QCOMPARE(View()->PictureWidth(), 64);
    QCOMPARE(View()->PictureHeight(), 48);
    QCOMPARE(window_->PanelText(0), QString("blocks.jpg  64 × 48"));
    // The first load fits the preview as it would the picture.
    QCOMPARE(View()->Zoom(), std::min((View()->width() - 2.0 * TImageView::kEdge) * 100.0 / 64,
                                      (View()->height() - 2.0 * TImageView::kEdge) * 100.0 / 48));
    // One preview pixel is a block's mean: neither red nor blue.
    const QColor mean = View()->StandIn().pixelColor(0, 0);
    QVERIFY2(mean.red() > 90 && mean.red() < 170 && mean.blue() > 90 && mean.blue() < 170, qPrintable(mean.name()));
    const QPoint red = window_->ImageToControl(1, 3);
    const QPoint blue = window_->ImageToControl(13, 40);
    Move(red);
    QCOMPARE(window_->PanelText(2), QString("1,3"));
    Release(red);
    Release(blue);
    window_->ShowLoupe(red.x(), red.y());
    // Nothing is answered from the preview.
    QVERIFY(window_->ValueEdit()->text().isEmpty());
    QVERIFY(window_->Loupe()->isHidden());
    release_ = true;
    QTRY_VERIFY(window_->Loaded());
    QVERIFY(!window_->LoadingInBackground());
    QVERIFY(!window_->ShowingPreview());
    QCOMPARE(View()->ViewBitmap().Width(), 64);
    QCOMPARE(window_->PanelText(0).left(20), QString("blocks.jpg  64 × 48"));
    // Both picks, in order: the last one stays.
    QVERIFY(window_->PickedPixel() == QPoint(13, 40));
    QVERIFY2(Near(Picked(), 0, 0, 255), qPrintable(Picked().name()));
    QVERIFY2(Near(window_->History()->Colors().value(1), 255, 0, 0), "first pick in the history");
    QVERIFY(window_->Loupe()->isVisible());
    QCOMPARE(window_->Loupe()->Centre(), QPoint(1, 3));
    const QColor loupeCentre =
        window_->Loupe()->Pixels().pixelColor(tintavo::app::TLoupe::kSpan / 2, tintavo::app::TLoupe::kSpan / 2);
    QVERIFY2(Near(loupeCentre, 255, 0, 0), qPrintable(loupeCentre.name()));
  }

  // A camera's EXIF thumbnail of the picture's shape stands in first and the
  // 1/8 picture replaces it, at the zoom already chosen; a thumbnail of
  // another shape (cameras pad them with bars) is not shown.
  void jpegExifThumbnailComesFirst() {
    const struct {
      const char* name;
      int w, h;
      bool shown;
    } cases[] = {{"thumb_shape.jpg", 16, 12, true}, {"thumb_square.jpg", 16, 16, false}};
    for (const auto& c : cases) {
      const QString path = RedBlueJpeg(c.name, 64, 48, -1, ExifGreenThumbnail(c.w, c.h));
      HoldFirstFullDecode();
      std::atomic<bool>& releaseEighth = releaseEighth_;
      releaseEighth = false;
      window_->BeforeEighthDecode = [&releaseEighth](const std::atomic<bool>& cancelled) {
        while (!releaseEighth && !cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
      window_->OpenFile(path);
      if (c.shown) {
        QTRY_VERIFY(window_->ShowingPreview());
        QCOMPARE(View()->StandIn().size(), QSize(c.w, c.h));
        QVERIFY2(Near(View()->StandIn().pixelColor(5, 5), 0, 255, 0), c.name);
        QCOMPARE(View()->PictureWidth(), 64);
        QCOMPARE(View()->PictureHeight(), 48);
        View()->SetZoom(150);
      } else {
        QTest::qWait(50);
        QVERIFY2(!window_->ShowingPreview(), c.name);
      }
      releaseEighth = true;
      QTRY_COMPARE(View()->StandIn().size(), QSize(8, 6));
      if (c.shown) QCOMPARE(View()->Zoom(), 150.0);
      release_ = true;
      QTRY_VERIFY(window_->Loaded());
      window_->BeforeEighthDecode = nullptr;
    }
  }

  // A full load that fails reports as a load in the window always has: the
  // one message, the front's reason in panel 0, picking off.
  void jpegFullLoadFailureReportsAsBefore() {
    // Cut inside the Huffman tables: no image data at all.
    const QString path = RedBlueJpeg("cut.jpg", 64, 48, 300);
    tintavo::io::TImageIO plain;
    plain.LoadFile(path.toStdString());
    QVERIFY(plain.Aborting());
    window_->PreviewMinPixels = 0;
    window_->OpenFile(path);
    QVERIFY(window_->LoadingInBackground());
    window_->FinishLoading();
    QCOMPARE(errors_, QStringList{"文件加载失败!" + path});
    QVERIFY(!window_->Loaded());
    QVERIFY(!window_->LoadingInBackground());
    QVERIFY(!View()->ShowingStandIn());
    QCOMPARE(window_->PanelText(0), "cut.jpg  " + tintavo::app::FailureText(plain.Failure()));
    Release(QPoint(10, 10));
    QVERIFY(window_->ValueEdit()->text().isEmpty());
  }

  // Another file opened while a JPEG is still on its way: the old load is
  // cancelled (the held decoder lets go on the cancel) and never shows.
  void openingAnotherFileMidLoad_data() {
    QTest::addColumn<bool>("secondIsJpeg");
    QTest::newRow("a picture loaded in the window") << false;
    QTest::newRow("another JPEG") << true;
  }
  void openingAnotherFileMidLoad() {
    QFETCH(bool, secondIsJpeg);
    const QString first = RedBlueJpeg("first.jpg", 64, 48);
    const QString second = secondIsJpeg ? RedBlueJpeg("second.jpg", 32, 16) : Solid("second.tvt", 30, 20, 0, 255, 0);
    HoldFirstFullDecode();
    window_->OpenFile(first);
    QTRY_VERIFY(window_->ShowingPreview());
    Release(window_->ImageToControl(1, 3));
    window_->OpenFile(second);
    window_->FinishLoading();
    QTRY_VERIFY(window_->Loaded());
    // Whatever the first load still posts is dropped.
    QTest::qWait(50);
    QVERIFY(errors_.isEmpty());
    QCOMPARE(View()->PictureWidth(), secondIsJpeg ? 32 : 30);
    QCOMPARE(View()->ViewBitmap().Width(), secondIsJpeg ? 32 : 30);
    QVERIFY(window_->PanelText(0).startsWith(QFileInfo(second).fileName()));
    // The pick made over the first picture's preview went with it.
    QVERIFY(window_->ValueEdit()->text().isEmpty());
    QVERIFY(!window_->PickedPixel());
  }

  // Closing the window while a JPEG loads: the workers stop, nothing they
  // post reaches the window, nothing is left behind.
  void closingMidLoad_data() {
    QTest::addColumn<bool>("decoding");
    QTest::newRow("held before decoding") << false;
    QTest::newRow("while decoding") << true;
  }
  void closingMidLoad() {
    QFETCH(bool, decoding);
    // Big enough that its decode is still running when the window goes.
    const QString path = RedBlueJpeg("close.jpg", 3000, 2000);
    std::atomic<bool> started{false};
    release_ = false;
    window_->PreviewMinPixels = 0;
    window_->BeforeFullDecode = [&](const std::atomic<bool>& cancelled) {
      started = true;
      while (!decoding && !cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    window_->OpenFile(path);
    QTRY_VERIFY(started);
    window_.reset();
    // Nothing the workers posted arrives after the window has gone.
    QTest::qWait(20);
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
