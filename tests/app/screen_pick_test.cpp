// Picking a colour from the screen, on a real X server (Xvfb): the window
// grabs the pointer, a click reads the pixel under it, Escape cancels.
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "app/main_window.h"
#include "app/measure_panel.h"
#include "app/pick_history.h"
#include "app/screen_pick.h"
#include "io/registry.h"

using tintavo::app::Tf_Tintavo;

// Each test opens a fresh 600 × 400 window with the settings redirected, as the other window tests
// do, but reads pixels from a real screen.
class ScreenPickTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<Tf_Tintavo> window_;
  std::unique_ptr<QWidget> patch_;
  QTemporaryDir dir_;

  // A borderless square of one colour somewhere on the screen, away from
  // the window.
  QPoint ShowPatch(const QColor& colour) {
    // Frameless and kept on top, so the pixel under the pointer is the patch's colour and not a
    // frame or another window.
    patch_ = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    patch_->setAutoFillBackground(true);
    QPalette pal = patch_->palette();
    pal.setColor(QPalette::Window, colour);
    patch_->setPalette(pal);
    // At (700, 500) the patch lies outside the window's 600 × 400 area set in init.
    patch_->setGeometry(700, 500, 40, 40);
    patch_->show();
    // QVERIFY returns from the function it is in; inside the lambda it returns from the lambda,
    // leaving ShowPatch free to return its QPoint.
    [&] { QVERIFY(QTest::qWaitForWindowExposed(patch_.get())); }();
    QTest::qWait(50);
    // The centre of the 40 × 40 patch, in global coordinates.
    return patch_->mapToGlobal(QPoint(20, 20));
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.filePath("settings"));
    tintavo::io::InitializeImageModule();
  }
  void init() {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "velmora", "Tintavo").clear();
    window_ = std::make_unique<Tf_Tintavo>();
    window_->ShowError = [](const QString& text) { QFAIL(qPrintable(text)); };
    window_->setGeometry(0, 0, 600, 400);
    window_->show();
    window_->PlacementTimer()->stop();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    // The portal, if the session has one, is not what is tested here.
    window_->ScreenPicker()->UsePortal = false;
  }
  void cleanup() {
    patch_.reset();
    window_.reset();
  }

  void theButtonSitsAfterTheZoomButtons() {
    auto* button = window_->findChild<QToolButton*>("screenPickButton");
    QVERIFY(button != nullptr);
    QCOMPARE(button->geometry(), QRect(262, 8, 23, 22));
    QCOMPARE(button->toolTip(), QString("从屏幕取色"));
  }

  void aClickTakesThePixelUnderThePointer() {
    const QPoint at = ShowPatch(QColor(12, 200, 90));
    window_->findChild<QToolButton*>("screenPickButton")->click();
    QVERIFY(window_->ScreenPicker()->Grabbing());
    // The point is mapped into the window's coordinates and lies outside it; while grabbing, the
    // window takes the press wherever it falls.
    QTest::mousePress(window_.get(), Qt::LeftButton, {}, window_->mapFromGlobal(at));
    QVERIFY(!window_->ScreenPicker()->Active());
    // Value is R + 256 G + 65536 B: 12 + 51200 + 5898240 = 5949452.
    QCOMPARE(window_->ValueEdit()->text(), QString::number(12 + 200 * 256 + 90 * 65536));
    QCOMPARE(window_->RedEdit()->text(), QString("12"));
    QCOMPARE(window_->GreenEdit()->text(), QString("200"));
    QCOMPARE(window_->BlueEdit()->text(), QString("90"));
    QCOMPARE(window_->SwatchColor(), QColor(12, 200, 90));
    // The newest pick sits at index 0 of the history.
    QCOMPARE(window_->History()->Colors().value(0), QColor(12, 200, 90));
    QVERIFY(window_->Measure()->Latest().has_value());
    QCOMPARE(int(window_->Measure()->Latest()->G), 200);
  }

  void escapeCancels() {
    ShowPatch(QColor(250, 10, 10));
    window_->ScreenPickClick();
    QVERIFY(window_->ScreenPicker()->Grabbing());
    QTest::keyClick(window_.get(), Qt::Key_Escape);
    QVERIFY(!window_->ScreenPicker()->Active());
    QVERIFY(window_->ValueEdit()->text().isEmpty());
    QVERIFY(window_->History()->Colors().isEmpty());
    // Another button cancels too.
    window_->ScreenPickClick();
    // A right-button press cancels wherever it lands.
    QTest::mousePress(window_.get(), Qt::RightButton, {}, QPoint(5, 5));
    QVERIFY(!window_->ScreenPicker()->Active());
    QVERIFY(window_->ValueEdit()->text().isEmpty());
  }
};

QTEST_MAIN(ScreenPickTest)
#include "screen_pick_test.moc"
