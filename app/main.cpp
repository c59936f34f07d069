#include <QApplication>
#include <QCommandLineParser>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <optional>

#include "app/main_window.h"
#include "app/measure_panel.h"
#include "app/single_instance.h"
#include "io/registry.h"

namespace {

// For scripts/screenshot: after the window settles, pick the pixels in
// turn (the last one stays picked), show the loupe over it when asked,
// measure a region when one is given (its sections of the panel open), and
// save a picture of the whole window, then quit.
void ScheduleGrab(tintavo::app::Tf_Tintavo& window, QList<QPoint> pixels, bool loupe, std::optional<QRect> region,
                  const QString& out) {
  QTimer::singleShot(300, &window, [&window, pixels, loupe, region, out] {
    for (const QPoint& pixel : pixels) {
      const QPoint at = window.ImageToControl(pixel.x(), pixel.y());
      window.ViewMouseMove(at.x(), at.y());
      window.ViewMouseUp(at.x(), at.y());
      if (loupe && pixel == pixels.last()) window.ShowLoupe(at.x(), at.y());
    }
    if (region) {
      using TSection = tintavo::app::TMeasurePanel::TSection;
      for (TSection section : {TSection::Colour, TSection::Compare, TSection::Region})
        window.Measure()->SetOpen(section, true);
      window.MeasureRegion(*region);
    }
    // Layouts settle in posted events, one nesting level a round: let them
    // run before the picture.
    for (int round = 0; round < 8; ++round) QCoreApplication::processEvents();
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
  QCommandLineOption pickOption("pick", "Pick the pixels at column,row[;column,row…] after loading.", "x,y");
  QCommandLineOption loupeOption("loupe", "Show the loupe over the last picked pixel.");
  QCommandLineOption grabOption("grab", "Save a picture of the window to this PNG file and quit.", "png");
  QCommandLineOption regionOption("region", "Measure the image region x,y,width,height before the picture is saved.",
                                  "x,y,w,h");
  pickOption.setFlags(QCommandLineOption::HiddenFromHelp);
  regionOption.setFlags(QCommandLineOption::HiddenFromHelp);
  grabOption.setFlags(QCommandLineOption::HiddenFromHelp);
  loupeOption.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(loupeOption);
  parser.addOption(pickOption);
  parser.addOption(grabOption);
  parser.addOption(regionOption);
  parser.process(app);

  tintavo::app::Tf_Tintavo window;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
  }
  window.show();

  // --grab without --pick takes the pixel in the middle of the picture.
  QList<QPoint> pixels;
  for (const QString& point : parser.value(pickOption).split(';', Qt::SkipEmptyParts)) {
    const QStringList xy = point.split(',');
    if (xy.size() == 2) pixels << QPoint(xy[0].toInt(), xy[1].toInt());
  }
  const bool loupe = parser.isSet(loupeOption);
  std::optional<QRect> region;
  if (const QStringList r = parser.value(regionOption).split(','); r.size() == 4)
    region = QRect(r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt());
  const bool grab = parser.isSet(grabOption);
  const QString grabFile = parser.value(grabOption);
  if (grab) {
    // Unattended: a message box would wait for a click that never comes.
    window.ShowError = [](const QString& text) { std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData()); };
  }
  const QStringList files = parser.positionalArguments();
  if (!files.isEmpty()) {
    const QString file = files.first();
    QTimer::singleShot(50, &window, [&window, file, grab, grabFile, pixels, loupe, region] {
      window.OpenFile(file);
      if (!grab) return;
      // A picture still loading in the background is waited for.
      window.FinishLoading();
      QList<QPoint> at = pixels;
      if (at.isEmpty()) at << QPoint(window.View()->PictureWidth() / 2, window.View()->PictureHeight() / 2);
      ScheduleGrab(window, window.Loaded() ? at : QList<QPoint>(), loupe, window.Loaded() ? region : std::nullopt,
                   grabFile);
    });
  } else if (grab) {
    ScheduleGrab(window, {}, false, std::nullopt, grabFile);
  }
  return app.exec();
}
