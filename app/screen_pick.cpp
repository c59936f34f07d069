/*
 * Picks one colour from the screen, first through the desktop portal's Screenshot PickColor call
 * over the session D-Bus. Otherwise it grabs the owner widget's mouse and keyboard and reads the
 * pixel under a left click. active_ blocks a second Start and grabbing_ marks the fallback. Every
 * path ends in Finish, which releases a grab, clears active_ and reports the colour, or nothing,
 * through OnFinished. Portal replies that arrive once the picker is inactive or grabbing are
 * ignored.
 */
#include "app/screen_pick.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusObjectPath>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace tintavo::app {
namespace {

const char* const kPortalService = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kScreenshotInterface = "org.freedesktop.portal.Screenshot";
const char* const kRequestInterface = "org.freedesktop.portal.Request";

// Clamps a 0…1 channel and rounds to 0…255: 0.5 gives 127.5, which lround makes 128.
int Channel(double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

}  // namespace

TScreenPicker::TScreenPicker(QWidget* owner) : QObject(owner), owner_(owner) {}

// A grab still running is released, so the owner does not keep the mouse and keyboard after the
// picker is gone.
TScreenPicker::~TScreenPicker() {
  if (grabbing_) EndGrab();
}

// When UsePortal is false or the portal cannot be asked, the grab starts at once.
void TScreenPicker::Start() {
  if (active_) return;
  active_ = true;
  if (UsePortal && StartPortal()) return;
  StartGrab();
}

void TScreenPicker::Cancel() {
  if (active_) Finish(std::nullopt);
}

bool TScreenPicker::StartPortal() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // No session bus, or no portal service on it, returns false, so Start falls back to the grab.
  if (!bus.isConnected() || bus.interface() == nullptr || !bus.interface()->isServiceRegistered(kPortalService))
    return false;
  // The portal answers on a request object whose path it derives from our
  // bus name and a token of ours: listen there before asking, so that a fast
  // answer is not missed.
  const QString token = QString("tintavo%1").arg(QRandomGenerator::global()->generate());
  // The bus's unique name loses its leading colon and its dots become underscores, so ":1.42"
  // becomes "1_42" in the path.
  QString sender = bus.baseService().mid(1);
  sender.replace('.', '_');
  requestPath_ = QString("%1/request/%2/%3").arg(kPortalPath, sender, token);
  bus.connect(kPortalService, requestPath_, kRequestInterface, "Response", this,
              SLOT(PortalResponse(uint, QVariantMap)));
  QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kScreenshotInterface, "PickColor");
  call << QString() << QVariantMap{{"handle_token", token}};
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QDBusObjectPath> reply = *w;
    // A reply that comes after Cancel, or after the grab has taken over, is dropped.
    if (!active_ || grabbing_) return;
    if (reply.isError()) {
      // No colour picking in this portal (older versions lack it): the grab.
      QDBusConnection::sessionBus().disconnect(kPortalService, requestPath_, kRequestInterface, "Response", this,
                                               SLOT(PortalResponse(uint, QVariantMap)));
      StartGrab();
      return;
    }
    // An older portal names its own request path.
    const QString path = reply.value().path();
    if (path != requestPath_) {
      QDBusConnection bus = QDBusConnection::sessionBus();
      bus.disconnect(kPortalService, requestPath_, kRequestInterface, "Response", this,
                     SLOT(PortalResponse(uint, QVariantMap)));
      requestPath_ = path;
      bus.connect(kPortalService, requestPath_, kRequestInterface, "Response", this,
                  SLOT(PortalResponse(uint, QVariantMap)));
    }
  });
  return true;
}

void TScreenPicker::PortalResponse(uint response, const QVariantMap& results) {
  // Listening stops first. Any answer other than success carrying a colour ends the pick with
  // nothing.
  if (!active_ || grabbing_) return;
  QDBusConnection::sessionBus().disconnect(kPortalService, requestPath_, kRequestInterface, "Response", this,
                                           SLOT(PortalResponse(uint, QVariantMap)));
  // 0 is success; 1 the user cancelled, 2 anything else.
  if (response != 0 || !results.contains("color")) {
    Finish(std::nullopt);
    return;
  }
  // The colour is a structure of three doubles, 0 … 1.
  const QDBusArgument argument = results.value("color").value<QDBusArgument>();
  double r = 0, g = 0, b = 0;
  argument.beginStructure();
  argument >> r >> g >> b;
  argument.endStructure();
  // Each double is clamped and scaled, so (1.0, 0.5, 0.0) becomes (255, 128, 0).
  Finish(QColor(Channel(r), Channel(g), Channel(b)));
}

// The event filter on owner_ sees the grabbed input, and the cross cursor shows for as long as the
// grab lasts.
void TScreenPicker::StartGrab() {
  grabbing_ = true;
  owner_->installEventFilter(this);
  owner_->grabMouse(Qt::CrossCursor);
  owner_->grabKeyboard();
}

void TScreenPicker::EndGrab() {
  grabbing_ = false;
  owner_->removeEventFilter(this);
  owner_->releaseMouse();
  owner_->releaseKeyboard();
}

// The grab is released and active_ cleared before OnFinished runs, so the callback can call Start
// again.
void TScreenPicker::Finish(std::optional<QColor> colour) {
  if (grabbing_) EndGrab();
  active_ = false;
  if (OnFinished) OnFinished(colour);
}

bool TScreenPicker::eventFilter(QObject* watched, QEvent* event) {
  // Events for other objects, or arriving after the grab has ended, pass on unchanged.
  if (watched != owner_ || !grabbing_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress:
      // Every key press is swallowed, and only Escape cancels.
      if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) Cancel();
      return true;
    case QEvent::MouseButtonPress: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      // Any button other than the left one cancels instead of picking.
      if (mouse->button() != Qt::LeftButton) {
        Cancel();
        return true;
      }
      // The global position is used, so the pixel comes from whatever screen lies under the
      // pointer, not from the owner widget.
      Finish(ColourAt(mouse->globalPosition().toPoint()));
      return true;
    }
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
      return true;  // the grab owns the pointer and the keys meanwhile
    default:
      return QObject::eventFilter(watched, event);
  }
}

std::optional<QColor> TScreenPicker::ColourAt(QPoint global) {
  // A point outside every screen gives nothing. Window 0 with the offset inside that screen grabs
  // just the one pixel there.
  QScreen* screen = QGuiApplication::screenAt(global);
  if (screen == nullptr) return std::nullopt;
  // The whole screen's window, at the position inside that screen.
  const QPoint local = global - screen->geometry().topLeft();
  const QPixmap pixel = screen->grabWindow(0, local.x(), local.y(), 1, 1);
  if (pixel.isNull()) return std::nullopt;
  const QImage image = pixel.toImage();
  if (image.isNull() || image.width() < 1 || image.height() < 1) return std::nullopt;
  return QColor(image.pixel(0, 0)).toRgb();
}

// Draws a 16×16 icon on a transparent pixmap: a dark, round-capped line from lower left to upper
// right, a dark disc at its upper end and a red dot at its lower end.
QIcon TScreenPicker::Glyph() {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // A dropper: a slanted tube with a bulb at its top right.
  p.setPen(QPen(QColor(40, 40, 40), 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(3, 13), QPointF(10, 6));
  p.setBrush(QColor(40, 40, 40));
  p.drawEllipse(QPointF(11.5, 4.5), 2.5, 2.5);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(200, 30, 30));
  p.drawEllipse(QPointF(3, 13), 1.6, 1.6);
  return QIcon(pm);
}

}  // namespace tintavo::app
