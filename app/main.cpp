#include <QApplication>
#include <QCommandLineParser>
#include <QScreen>
#include <QTimer>

#include <cstdio>

#include "app/main_window.h"
#include "app/single_instance.h"
#include "io/registry.h"

namespace {

// For scripts/screenshot: after the window settles, pick one pixel and save
// a picture of the whole window, then quit.
void ScheduleGrab(tintavo::app::Tf_Tintavo& window, QPoint pixel, const QString& out) {
  QTimer::singleShot(300, &window, [&window, pixel, out] {
    if (pixel.x() >= 0) {
      const QPoint at = window.ImageToControl(pixel.x(), pixel.y());
      window.ViewMouseMove(at.x(), at.y());
      window.ViewMouseUp(at.x(), at.y());
    }
    window.repaint();
    const bool saved = window.grab().save(out, "PNG");
    QCoreApplication::exit(saved ? 0 : 1);
  });
}

}  // namespace

int main(int argc, char** argv) {
  tintavo::app::TSingleInstanceGuard guard("velmora_Tintavo");
  if (guard.Acquire() == tintavo::app::TSingleInstanceGuard::Result::AlreadyRunning) return 0;

  // Module start-up before any window exists: the registry, the LZW hooks,
  // colour management and the default resolution of 96 DPI.
  tintavo::io::InitializeImageModule();

  QApplication app(argc, argv);
  QApplication::setApplicationName("Tintavo");
  QApplication::setApplicationVersion("1.0");
  QGuiApplication::setDesktopFileName("tintavo");

  QCommandLineParser parser;
  parser.setApplicationDescription("Picks colours from image files.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument("file", "The image file to open.", "[file]");
  QCommandLineOption pickOption("pick", "Pick the pixel at column,row after loading.", "x,y");
  QCommandLineOption grabOption("grab", "Save a picture of the window to this PNG file and quit.", "png");
  pickOption.setFlags(QCommandLineOption::HiddenFromHelp);
  grabOption.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(pickOption);
  parser.addOption(grabOption);
  parser.process(app);

  tintavo::app::Tf_Tintavo window;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
  }
  window.show();

  // --grab without --pick takes the pixel in the middle of the picture.
  QPoint pixel(-1, -1);
  const QStringList xy = parser.value(pickOption).split(',');
  if (xy.size() == 2) pixel = QPoint(xy[0].toInt(), xy[1].toInt());
  const bool grab = parser.isSet(grabOption);
  const QString grabFile = parser.value(grabOption);
  if (grab) {
    // Unattended: a message box would wait for a click that never comes.
    window.ShowError = [](const QString& text) { std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData()); };
  }
  const QStringList files = parser.positionalArguments();
  if (!files.isEmpty()) {
    const QString file = files.first();
    QTimer::singleShot(50, &window, [&window, file, grab, grabFile, pixel] {
      window.OpenFile(file);
      if (!grab) return;
      QPoint at = pixel;
      if (at.x() < 0) at = QPoint(window.View()->Bitmap().Width() / 2, window.View()->Bitmap().Height() / 2);
      ScheduleGrab(window, window.Loaded() ? at : QPoint(-1, -1), grabFile);
    });
  } else if (grab) {
    ScheduleGrab(window, QPoint(-1, -1), grabFile);
  }
  return app.exec();
}
