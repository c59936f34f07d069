#include "app/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QRubberBand>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QStatusBar>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "app/loupe.h"
#include "app/open_dialog.h"
#include "app/pick_history.h"
#include "app/screen_pick.h"
#include "app/window_parts.h"
#include "image/colour_service.h"
#include "image/colour_spaces.h"
#include "image/region_stats.h"
#include "image/pick.h"
#include "io/detect.h"
#include "io/registry.h"
#include "io/truncation.h"

namespace tintavo::app {

namespace {

const char* const kCaption = "Tintavo";
// The user's choice to see rows in the order the file stores them.
const char* const kStoredOrientationKey = "view/storedOrientation";
const char* const kVersion = "1.0";

// Open-dialog entries for files the registry does not know: the video path
// takes ".avi" before the registry is asked, and MPEG and WMV files are
// offered although no reader takes them. `General` is what the first entry
// offers for each.
struct VideoFilterRow {
  const char* Description;
  const char* Patterns;
  const char* General;
};

constexpr VideoFilterRow kVideoFilterRows[] = {
    {"Windows视频", "*.avi", "*.avi"},
    {"Mpeg", "*.mpeg;*.mpg", "*.mpg"},
    {"Windows Media Video", "*.wmv", "*.wmv"},
};

// Description and Windows-style pattern list of one open-dialog entry.
struct FilterRow {
  QString Description;
  QStringList Patterns;
};

// The entries in their order: every image type in the first, all files,
// each built-in type the front has a loader for (names and extensions as
// the registry has them), then the video entries.
std::vector<FilterRow> FilterRows() {
  std::vector<FilterRow> types;
  QStringList general;
  for (const io::TIEBuiltInFormat& format : io::BuiltInFormats()) {
    if (!format.Loader) continue;
    FilterRow row{QString::fromUtf8(format.FullName), {}};
    for (const QString& extension : QString::fromUtf8(format.Extensions).split(';', Qt::SkipEmptyParts))
      row.Patterns << "*." + extension.toLower();
    if (row.Patterns.isEmpty()) continue;
    general << row.Patterns.first();
    types.push_back(row);
  }
  for (const VideoFilterRow& video : kVideoFilterRows) {
    types.push_back({QString::fromUtf8(video.Description), QString::fromUtf8(video.Patterns).split(';')});
    general << QString::fromUtf8(video.General);
  }
  std::vector<FilterRow> rows{{"一般图像文件", general}, {"所有文件", {"*.*"}}};
  rows.insert(rows.end(), types.begin(), types.end());
  return rows;
}

}  // namespace

QStringList OpenDialogFilters() {
  QStringList out;
  for (const FilterRow& row : FilterRows()) {
    // Qt lists patterns separated by spaces; "*.*" on Windows means every
    // file, which is "*" here (names need not contain a dot).
    QStringList patterns = row.Patterns;
    for (QString& p : patterns)
      if (p == "*.*") p = "*";
    out << row.Description + " (" + patterns.join(' ') + ")";
  }
  return out;
}

QString FailureText(const image::TIEFailure& failure) {
  QString text = QString::fromUtf8(image::FailureKindName(failure.Kind));
  if (!text.isEmpty() && !failure.Text.empty()) text += ": " + QString::fromStdString(failure.Text);
  return text;
}

QString ZoomText(double zoom) {
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale.toString(zoom, 'g', 15);
}

Tf_Tintavo::Tf_Tintavo(QWidget* parent)
    : QMainWindow(parent),
      loads_(
          this, [this](TLoadPreview preview) { ShowLoadPreview(std::move(preview)); },
          [this](std::unique_ptr<TLoadResult> result) { EndBackgroundLoad(std::move(result)); }) {
  setWindowTitle(kCaption);
  QFont font;
  font.setFamilies({"宋体", "SimSun", "WenQuanYi Zen Hei", "Noto Sans CJK SC"});
  font.setPixelSize(13);
  setFont(font);
  setAcceptDrops(true);
  setAttribute(Qt::WA_AlwaysShowToolTips, false);

  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QFrame(central);
  bar->setFrameStyle(QFrame::Panel | QFrame::Raised);
  bar->setFixedHeight(41);
  BuildToolBar(bar);
  column->addWidget(bar);

  splitter_ = new QSplitter(Qt::Horizontal, central);
  splitter_->setHandleWidth(4);
  splitter_->setChildrenCollapsible(false);
  view_ = new TImageView(splitter_);
  auto* pane = new QWidget(splitter_);
  pane->setMinimumWidth(134);
  BuildReadout(pane);
  splitter_->addWidget(view_);
  splitter_->addWidget(pane);
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 0);
  splitter_->setSizes({774, 134});
  // The bar is locked: the handle takes no drags.
  splitter_->handle(1)->setEnabled(false);
  column->addWidget(splitter_, 1);
  setCentralWidget(central);

  auto* status = new QStatusBar(this);
  status->setSizeGripEnabled(false);
  status->setFixedHeight(19);
  const int widths[3] = {550, 150, 150};
  for (int i = 0; i < 3; ++i) {
    panels_[i] = new TStatusPanel(widths[i], status);
    status->addWidget(panels_[i]);
  }
  panels_[0]->setAlignment(Qt::AlignCenter);
  setStatusBar(status);

  // The window's client area: tool bar 41 + splitter 393 + status bar 19.
  resize(912, 453);

  placementTimer_.setInterval(1);
  placementTimer_.setSingleShot(false);
  connect(&placementTimer_, &QTimer::timeout, this, &Tf_Tintavo::PlaceOnWorkArea);

  ShowError = [this](const QString& text) {
    QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), text);
  };
  ChooseFile = [this] { return RunOpenDialog(); };

  view_->OnZoomIn = [this](QObject*, double& zoom) { ShowZoomPanel(zoom); };
  view_->OnZoomOut = [this](QObject*, double& zoom) { ShowZoomPanel(zoom); };
  view_->OnMouseMove = [this](QObject*, Qt::KeyboardModifiers shift, int x, int y) {
    ViewMouseMove(x, y);
    lastPointer_ = {x, y};
    if ((shift & Qt::ShiftModifier) && !regionStart_)
      ShowLoupe(x, y);
    else
      HideLoupe();
  };
  view_->OnMouseUp = [this](QObject*, Qt::MouseButton, Qt::KeyboardModifiers, int x, int y) { ViewMouseUp(x, y); };
  view_->OnProgress = [this](int percent) { LoadProgress(percent); };

  crossHair_ = new TCrossHair(view_);
  loupe_ = new TLoupe(view_);
  // Keys for nudging, paging and the loupe reach the view; the loupe goes
  // when the pointer leaves.
  viewport_ = view_->viewport();
  view_->installEventFilter(this);
  viewport_->installEventFilter(this);
  band_ = new QRubberBand(QRubberBand::Rectangle, viewport_);
  auto* copy = new QAction(this);
  copy->setShortcut(QKeySequence::Copy);
  copy->setShortcutContext(Qt::WindowShortcut);
  connect(copy, &QAction::triggered, this, [this] { CopyPick(image::TPickTextFormat::Hex); });
  addAction(copy);

  storedOrientation_ = UserSettings().value(kStoredOrientationKey, false).toBool();
  view_->ImageIO().Params().SetAdjustOrientation(!storedOrientation_);

  // Creation handler.
  view_->FillBackground();
  view_->ResetImage();
  loaded_ = false;
}

Tf_Tintavo::~Tf_Tintavo() {
  // Loads in the background stop (their workers waited for) while the
  // window can still receive what they post.
  loads_.Stop();
  // The view and its viewport outlive this part of the window while the
  // widgets are torn down: they must not call back into it.
  view_->removeEventFilter(this);
  viewport_->removeEventFilter(this);
  pane_->removeEventFilter(this);
}

void Tf_Tintavo::BuildToolBar(QWidget* bar) {
  auto* caption = new QLabel("velmora", bar);
  caption->setAlignment(Qt::AlignCenter);
  // The layout keeps the caption centred in the panel whatever its width;
  // the buttons sit on top of it at fixed places.
  auto* centre = new QHBoxLayout(bar);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addWidget(caption);
  auto* open = MakeButton(bar, {16, 8, 73, 22}, "打开文件", {});
  auto* actual = MakeButton(bar, {110, 8, 23, 22}, {}, "图像实际大小");
  auto* fitWidth = MakeButton(bar, {134, 8, 23, 22}, {}, "图像适合宽度");
  auto* fitHeight = MakeButton(bar, {158, 8, 23, 22}, {}, "图像适合高度");
  auto* fitPage = MakeButton(bar, {182, 8, 23, 22}, {}, "图像适合页面");
  auto* zoomIn = MakeButton(bar, {206, 8, 23, 22}, "+", "图像放大");
  auto* zoomOut = MakeButton(bar, {230, 8, 23, 22}, "-", "图像缩小");
  actual->setIcon(MakeGlyph(Glyph::ActualSize));
  fitWidth->setIcon(MakeGlyph(Glyph::FitWidth));
  fitHeight->setIcon(MakeGlyph(Glyph::FitHeight));
  fitPage->setIcon(MakeGlyph(Glyph::FitPage));
  open->setObjectName("openButton");
  actual->setObjectName("actualSizeButton");
  fitWidth->setObjectName("fitWidthButton");
  fitHeight->setObjectName("fitHeightButton");
  fitPage->setObjectName("fitPageButton");
  zoomIn->setObjectName("zoomInButton");
  zoomOut->setObjectName("zoomOutButton");
  connect(open, &QToolButton::clicked, this, &Tf_Tintavo::OpenButtonClick);
  connect(actual, &QToolButton::clicked, this, &Tf_Tintavo::ActualSizeClick);
  connect(fitWidth, &QToolButton::clicked, this, &Tf_Tintavo::FitWidthClick);
  connect(fitHeight, &QToolButton::clicked, this, &Tf_Tintavo::FitHeightClick);
  connect(fitPage, &QToolButton::clicked, this, &Tf_Tintavo::FitPageClick);
  connect(zoomIn, &QToolButton::clicked, this, &Tf_Tintavo::ZoomInClick);
  connect(zoomOut, &QToolButton::clicked, this, &Tf_Tintavo::ZoomOutClick);
  // After the design's buttons: a colour from anywhere on the screen.
  auto* screenPick = MakeButton(bar, {262, 8, 23, 22}, {}, "从屏幕取色");
  screenPick->setIcon(TScreenPicker::Glyph());
  screenPick->setObjectName("screenPickButton");
  screenPicker_ = new TScreenPicker(this);
  screenPicker_->OnFinished = [this](std::optional<QColor> colour) { TakeScreenColour(colour); };
  connect(screenPick, &QToolButton::clicked, this, &Tf_Tintavo::ScreenPickClick);
}

void Tf_Tintavo::BuildReadout(QWidget* pane) {
  auto* swatch = new QFrame(pane);
  swatch->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  swatch_ = swatch;
  swatch_->setGeometry(14, 6, 105, 35);
  swatch_->setAutoFillBackground(true);
  MakeLabel(pane, {8, 45}, "颜色值");
  valueEdit_ = MakeReadout(pane, {7, 64, 121, 21});
  MakeLabel(pane, {8, 102}, "红(R)");
  redEdit_ = MakeReadout(pane, {5, 121, 60, 21});
  MakeLabel(pane, {9, 146}, "绿(G)");
  greenEdit_ = MakeReadout(pane, {6, 165, 60, 21});
  MakeLabel(pane, {9, 190}, "蓝(B)");
  blueEdit_ = MakeReadout(pane, {6, 209, 60, 21});
  // Hue, saturation and value are computed but not shown.
  MakeLabel(pane, {9, 253}, "色调(H)")->hide();
  hueEdit_ = MakeReadout(pane, {6, 272, 60, 21});
  MakeLabel(pane, {9, 300}, "饱和度(S)")->hide();
  saturationEdit_ = MakeReadout(pane, {6, 319, 60, 21});
  MakeLabel(pane, {9, 347}, "亮度(V)")->hide();
  brightnessEdit_ = MakeReadout(pane, {6, 366, 60, 21});
  hueEdit_->hide();
  saturationEdit_->hide();
  brightnessEdit_->hide();
  swatch_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(swatch_, &QWidget::customContextMenuRequested, this, [this](QPoint at) {
    QMenu* menu = MakeSwatchMenu();
    menu->exec(swatch_->mapToGlobal(at));
    menu->deleteLater();
  });
  // The last picks, under the value fields.
  history_ = new TPickHistory(pane);
  history_->setGeometry(QRect(QPoint(7, 238), history_->sizeHint()));
  history_->OnChosen = [](const QColor& c) {
    QGuiApplication::clipboard()->setText(c.name(QColor::HexRgb).toUpper());
  };
  // The measuring read-outs under the history, in sections that open and close.
  pane_ = pane;
  measure_ = new TMeasurePanel(pane);
  measure_->setObjectName("measurePanel");
  pane->installEventFilter(this);
  PlaceMeasurePanel();
  okButton_ = MakeButton(pane, {24, 248, 81, 22}, "确定", {});
  exitButton_ = MakeButton(pane, {24, 288, 81, 22}, "退出", {});
  okButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  exitButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  okButton_->setIcon(MakeGlyph(Glyph::Ok));
  exitButton_->setIcon(MakeGlyph(Glyph::Exit));
  okButton_->hide();
  exitButton_->hide();
  connect(okButton_, &QToolButton::clicked, this, &Tf_Tintavo::OkClick);
  connect(exitButton_, &QToolButton::clicked, this, &Tf_Tintavo::ExitClick);
}

void Tf_Tintavo::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A window restored from the minimised state gets a spontaneous show;
  // only a real show runs the handler.
  if (event->spontaneous()) return;
  // A caller that shows the OK and Exit buttons gets the history below them.
  history_->move(7, okButton_->isHidden() ? 238 : 316);
  PlaceMeasurePanel();
  if (okButton_->isHidden()) {
    // The application's name is its title (message boxes, task lists); a
    // display name would also be appended to every window title on X11.
    QCoreApplication::setApplicationName(windowTitle());
    setWindowTitle(windowTitle() + " ver:" + kVersion);
  }
  fitOnNextLoad_ = true;
  accepted_ = false;
  placementTimer_.stop();
  placementTimer_.start();
}

void Tf_Tintavo::PlaceOnWorkArea() {
  placementTimer_.stop();
  QScreen* s = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  if (s == nullptr) return;
  const QRect area = s->availableGeometry();
  // Cover the work area with the frame, without maximising.
  const QSize frameExtra = frameGeometry().size() - geometry().size();
  move(area.topLeft());
  resize(area.size() - frameExtra);
}

QString Tf_Tintavo::RunOpenDialog() { return RunOpenImageDialog(this, OpenDialogFilters()); }

void Tf_Tintavo::OpenButtonClick() {
  const QString name = ChooseFile ? ChooseFile() : QString();
  if (name.isEmpty()) return;
  OpenFile(name);
}

void Tf_Tintavo::LoadProgress(int percent) {
  panels_[0]->setText(QString("正在加载 %1%").arg(percent));
  panels_[0]->repaint();
}

void Tf_Tintavo::OpenFile(const QString& fileName) {
  // Opening, even the same file again, starts afresh at its first image.
  currentFile_.clear();
  LoadImage(fileName, 0);
}

void Tf_Tintavo::LoadImage(const QString& fileName, int index) {
  const bool samePicture = fileName == currentFile_;
  DropBackgroundLoad();
  loaded_ = false;
  HideLoupe();
  nativeLoad_.Reset();
  pickDetail_.clear();
  measure_->SetRegion(std::nullopt);
  if (!samePicture) {
    currentFile_.clear();
    pageIndex_ = 0;
    pageCount_ = 0;
    picked_.reset();
    crossHair_->SetPixel(std::nullopt);
  }
  // A JPEG (by name and content) of a newly opened file loads off the
  // window's thread.
  if (!samePicture && index == 0 && LoadsInBackground(fileName)) {
    StartBackgroundLoad(fileName);
    return;
  }
  io::TImageIO& io = view_->ImageIO();
  io.Params().SetImageIndex(index);
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  QString error;
  // Why the front gave up, for panel 0; the message box keeps its one text.
  QString reason;
  try {
    io.LoadFile(fileName.toStdString());
    if (io.Aborting()) {
      error = "文件加载失败!" + fileName;
      reason = FailureText(io.Failure());
    }
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  } catch (...) {
    error = "文件加载失败!" + fileName;
  }
  QGuiApplication::restoreOverrideCursor();
  const int pageCount = error.isEmpty() && !samePicture ? io::FileImageCount(fileName.toStdString()) : pageCount_;
  FinishLoad(fileName, index, samePicture, error, reason, pageCount);
}

void Tf_Tintavo::FinishLoad(const QString& fileName, int index, bool samePicture, const QString& error,
                            const QString& reason, int pageCount) {
  view_->viewport()->update();
  if (!error.isEmpty()) {
    // A page that fails to load leaves the other pages within reach.
    if (samePicture) pageIndex_ = index;
    panels_[0]->clear();
    if (!reason.isEmpty()) panels_[0]->setText(QFileInfo(fileName).fileName() + "  " + reason);
    if (ShowError) ShowError(error);
    return;
  }
  loaded_ = true;
  if (fitOnNextLoad_) view_->FitImage();
  fitOnNextLoad_ = false;
  pageCount_ = pageCount;
  currentFile_ = fileName;
  pageIndex_ = index;
  // The picked point stays across pages while it is inside the picture.
  if (picked_ && (picked_->x() >= view_->Bitmap().Width() || picked_->y() >= view_->Bitmap().Height())) {
    picked_.reset();
    crossHair_->SetPixel(std::nullopt);
  }
  if (picked_) crossHair_->update();
  RefreshInfoPanel();
  RefreshZoomPanel();
}

void Tf_Tintavo::StartBackgroundLoad(const QString& fileName) {
  io::TImageIO& io = view_->ImageIO();
  io.Params().SetImageIndex(0);
  TBackgroundLoad::TSettings settings;
  settings.FileName = fileName;
  settings.Params = &io.Params();
  settings.Background = view_->Background();
  settings.Preview = ShowPreviews;
  settings.PreviewMinPixels = PreviewMinPixels;
  settings.BeforeFullDecode = BeforeFullDecode;
  settings.BeforeEighthDecode = BeforeEighthDecode;
  loads_.Start(std::move(settings));
  previewShown_ = false;
  previewFitted_ = false;
  panels_[0]->clear();
  // The window stays live; the pointer over the picture says it is coming.
  viewport_->setCursor(Qt::BusyCursor);
}

void Tf_Tintavo::ShowLoadPreview(TLoadPreview preview) {
  // A finer preview replaces the thumbnail; the zoom and scrolling stay.
  view_->ShowStandIn(std::move(preview.Picture), preview.Width, preview.Height);
  previewShown_ = true;
  if (fitOnNextLoad_ && !previewFitted_) {
    view_->FitImage();
    previewFitted_ = true;
  }
  // The real size, as the full picture will have it.
  panels_[0]->setText(QString("%1  %2 × %3")
                          .arg(QFileInfo(loads_.FileName()).fileName())
                          .arg(preview.Width)
                          .arg(preview.Height));
  RefreshZoomPanel();
}

void Tf_Tintavo::FinishLoading() { loads_.Finish(); }

void Tf_Tintavo::EndBackgroundLoad(std::unique_ptr<TLoadResult> result) {
  // The load is over; the preview stays until the picture replaces it, so
  // zoom and scrolling hold.
  viewport_->unsetCursor();
  const QString fileName = result->FileName;
  const bool fitted = previewFitted_;
  previewShown_ = false;
  previewFitted_ = false;
  QString error;
  QString reason;
  if (result->Raised) {
    error = result->Exception.isEmpty() ? "文件加载失败!" + fileName : result->Exception;
  } else if (result->IO->Aborting()) {
    error = "文件加载失败!" + fileName;
    reason = FailureText(result->IO->Failure());
  }
  // What the load left becomes the view's, as when it loads into the view.
  view_->AdoptPicture(std::move(result->IO), std::move(result->Device));
  // A fitted preview fitted the picture already; the user may have zoomed since.
  if (fitted && error.isEmpty()) fitOnNextLoad_ = false;
  std::vector<QPoint> picks = std::move(pendingPicks_);
  const std::optional<QPoint> loupe = pendingLoupe_;
  pendingPicks_.clear();
  pendingLoupe_.reset();
  FinishLoad(fileName, 0, false, error, reason, result->PageCount);
  if (!loaded_) return;
  // Picks made meanwhile get the full-resolution pixels, in order.
  for (const QPoint& pick : picks) PickAt(pick.x(), pick.y());
  if (loupe) ShowLoupe(loupe->x(), loupe->y());
}

void Tf_Tintavo::DropBackgroundLoad() {
  if (loads_.Drop()) viewport_->unsetCursor();
  if (previewShown_) view_->DropStandIn();
  previewShown_ = false;
  previewFitted_ = false;
  pendingPicks_.clear();
  pendingLoupe_.reset();
}

void Tf_Tintavo::RefreshInfoPanel() {
  QString text = QString("%1  %2 × %3")
                     .arg(QFileInfo(currentFile_).fileName())
                     .arg(view_->Bitmap().Width())
                     .arg(view_->Bitmap().Height());
  if (pageCount_ > 1) text += QString("  %1/%2").arg(pageIndex_ + 1).arg(pageCount_);
  // A picture cut short shows what its file held, and says so.
  if (const image::TIEFailure& failure = view_->ImageIO().Failure(); io::LoadedTruncated(failure))
    text += "  " + FailureText(failure);
  panels_[0]->setText(text + pickDetail_);
}

void Tf_Tintavo::ShowPage(int index) {
  if (currentFile_.isEmpty() || pageCount_ <= 1 || index < 0 || index >= pageCount_) return;
  LoadImage(currentFile_, index);
}

void Tf_Tintavo::NextPage() { ShowPage(pageIndex_ + 1); }
void Tf_Tintavo::PreviousPage() { ShowPage(pageIndex_ - 1); }

void Tf_Tintavo::ActualSizeClick() {
  view_->SetZoom(100);
  RefreshZoomPanel();
}

void Tf_Tintavo::FitWidthClick() {
  view_->FitImageWidth();
  RefreshZoomPanel();
}

void Tf_Tintavo::FitHeightClick() {
  view_->FitImageHeight();
  RefreshZoomPanel();
}

void Tf_Tintavo::FitPageClick() {
  view_->FitImage();
  RefreshZoomPanel();
}

void Tf_Tintavo::ZoomInClick() {
  // The limit is tested before the step: 499 becomes 504.
  if (!(view_->Zoom() >= 500)) view_->SetZoom(view_->Zoom() + 5);
  RefreshZoomPanel();
}

void Tf_Tintavo::ZoomOutClick() {
  if (view_->Zoom() > 10) view_->SetZoom(view_->Zoom() - 5);
  RefreshZoomPanel();
}

void Tf_Tintavo::OkClick() {
  if (valueEdit_->text().isEmpty()) return;
  accepted_ = true;
  close();
}

void Tf_Tintavo::ExitClick() { close(); }

void Tf_Tintavo::RefreshZoomPanel() {
  panels_[1]->clear();
  if (loaded_ || previewShown_) panels_[1]->setText(ZoomText(view_->Zoom()));
}

void Tf_Tintavo::ShowZoomPanel(double zoom) {
  panels_[1]->clear();
  if (loaded_ || previewShown_) panels_[1]->setText(ZoomText(zoom));
}

void Tf_Tintavo::ViewMouseMove(int x, int y) {
  panels_[2]->clear();
  // The preview has the full picture's coordinates.
  if (!loaded_ && !previewShown_) return;
  panels_[2]->setText(QString::number(view_->ControlToImageX(x)) + "," + QString::number(view_->ControlToImageY(y)));
}

// Bound on picks kept while the full picture is on its way.
constexpr std::size_t kMaxPendingPicks = 64;

void Tf_Tintavo::ViewMouseUp(int x, int y) {
  if (previewShown_) {
    // A pick on the preview waits for the full picture's pixel.
    const int column = view_->ControlToImageX(x);
    const int row = view_->ControlToImageY(y);
    if (column >= 0 && row >= 0 && column < view_->PictureWidth() && row < view_->PictureHeight() &&
        pendingPicks_.size() < kMaxPendingPicks)
      pendingPicks_.emplace_back(column, row);
    return;
  }
  if (!loaded_) return;
  PickAt(view_->ControlToImageX(x), view_->ControlToImageY(y));
}

std::int32_t Tf_Tintavo::CanvasColorAt(int column, int row) {
  image::TDeviceBitmap& bitmap = view_->ViewBitmap();
  // Outside the image there is no pixel to take.
  if (column < 0 || row < 0 || column >= bitmap.Width() || row >= bitmap.Height()) return -1;
  // A layered document is picked from its layers as drawn into the picture.
  return bitmap.CanvasPixel(column, row);
}

bool Tf_Tintavo::PickAt(int column, int row) {
  if (!loaded_) return false;
  // No pixel there: keep the last pick.
  std::int32_t color = CanvasColorAt(column, row);
  if (color < 0) return false;
  if (sampleSize_ > 1)
    color = image::SampleMean(column, row, sampleSize_, [this](int x, int y) { return CanvasColorAt(x, y); });
  const image::TPickResult pick = ShowColour(color);
  picked_ = QPoint(column, row);
  crossHair_->SetPixel(picked_);
  // What the 8-bit colour hides, from a native load of the same picture
  // (not for layered documents, whose picture is drawn from layers), and the
  // colour-managed value when the file carries a profile.
  pickDetail_.clear();
  io::TImageIO& io = view_->ImageIO();
  const image::TIOParamsVals& params = io.Params();
  const bool plainRgb = params.BitsPerSample == 8 && params.SamplesPerPixel == 3;
  std::optional<image::TNativeValue> native;
  if (!plainRgb && io.Layers().Current() == nullptr && !currentFile_.isEmpty()) {
    native = nativeLoad_.ValueAt(currentFile_.toStdString(), pageIndex_, params.Limits, params.AdjustOrientation,
                                 column, row);
    if (native) pickDetail_ += "  " + QString::fromStdString(native->Text);
  }
  const auto r = std::uint8_t(pick.R), g = std::uint8_t(pick.G), b = std::uint8_t(pick.B);
  std::optional<std::array<std::uint8_t, 3>> managed;
  if (const auto srgb = image::ToSrgb(params, r, g, b)) {
    pickDetail_ += QString("  sRGB %1,%2,%3").arg(srgb->R).arg(srgb->G).arg(srgb->B);
    managed = {srgb->R, srgb->G, srgb->B};
  }
  // A sampled square has no one stored ink; the single pixel's is shown.
  std::optional<std::array<double, 4>> ink;
  if (native && native->Kind == "CMYK" && native->Values.size() == 4 && sampleSize_ == 1)
    ink = {native->Values[0], native->Values[1], native->Values[2], native->Values[3]};
  measure_->AddPick(image::DescribeColour(&params, r, g, b, managed, ink));
  RefreshInfoPanel();
  return true;
}

image::TPickResult Tf_Tintavo::ShowColour(std::int32_t color) {
  const image::TPickResult pick = image::PickColor(color);
  QPalette pal = swatch_->palette();
  pal.setColor(QPalette::Window, QColor(pick.R, pick.G, pick.B));
  swatch_->setPalette(pal);
  valueEdit_->setText(QString::number(pick.Value));
  redEdit_->setText(QString::number(pick.R));
  greenEdit_->setText(QString::number(pick.G));
  blueEdit_->setText(QString::number(pick.B));
  hueEdit_->setText(QString::number(pick.H));
  saturationEdit_->setText(QString::number(pick.S));
  brightnessEdit_->setText(QString::number(pick.V));
  lastPick_ = pick;
  screenPicked_ = false;
  history_->Add(QColor(pick.R, pick.G, pick.B));
  return pick;
}

void Tf_Tintavo::ScreenPickClick() {
  HideLoupe();
  screenPicker_->Start();
}

void Tf_Tintavo::TakeScreenColour(std::optional<QColor> colour) {
  if (!colour || !colour->isValid()) return;
  const QColor c = colour->toRgb();
  const image::TPickResult pick = ShowColour(c.red() | (c.green() << 8) | (c.blue() << 16));
  screenPicked_ = true;
  // The screen shows sRGB as far as we know: no profile of a file applies.
  measure_->AddPick(image::DescribeColour(nullptr, std::uint8_t(pick.R), std::uint8_t(pick.G), std::uint8_t(pick.B),
                                          std::nullopt, std::nullopt));
  pickDetail_ = "  屏幕取色";
  if (loaded_) RefreshInfoPanel();
}

void Tf_Tintavo::PlaceMeasurePanel() {
  const int top = history_->geometry().bottom() + 6;
  measure_->setGeometry(0, top, pane_->width(), std::max(0, pane_->height() - top));
}

bool Tf_Tintavo::MeasureRegion(const QRect& area) {
  if (!loaded_ || area.isEmpty()) return false;
  io::TImageIO& io = view_->ImageIO();
  const image::TIOParamsVals& params = io.Params();
  const image::TRegion region{area.x(), area.y(), area.width(), area.height()};
  // An 8-bit RGB picture is counted on the view's own buffer; other
  // layouts on the native load, in their stored terms. A layered document
  // is counted as drawn.
  image::TIEBitmap* bitmap = &view_->Bitmap();
  const image::TIOParamsVals* record = &params;
  const bool plainRgb = params.BitsPerSample == 8 && params.SamplesPerPixel == 3 &&
                        (bitmap->PixelFormat() == image::ie24RGB || bitmap->PixelFormat() == image::ie32BGRX);
  if (!plainRgb && io.Layers().Current() == nullptr && !currentFile_.isEmpty()) {
    if (io::TImageIO* native =
            nativeLoad_.Load(currentFile_.toStdString(), pageIndex_, params.Limits, params.AdjustOrientation)) {
      bitmap = native->Buffer();
      record = &native->Params();
    }
  }
  std::string why;
  const auto stats = image::ComputeRegionStats(*bitmap, *record, region, &why);
  measure_->SetRegion(stats, QString::fromStdString(why));
  return stats.has_value();
}

bool Tf_Tintavo::RegionMouseEvent(QEvent* event) {
  const auto* mouse = static_cast<QMouseEvent*>(event);
  const QPoint at = mouse->position().toPoint();
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      if (!loaded_ || mouse->button() != Qt::LeftButton || !(mouse->modifiers() & Qt::ShiftModifier)) return false;
      regionStart_ = at;
      HideLoupe();
      band_->setGeometry(QRect(at, QSize()));
      band_->show();
      return true;
    case QEvent::MouseMove:
      if (!regionStart_) return false;
      band_->setGeometry(QRect(*regionStart_, at).normalized());
      return false;  // the position panel follows as usual
    case QEvent::MouseButtonRelease: {
      if (!regionStart_ || mouse->button() != Qt::LeftButton) return false;
      const QPoint start = *regionStart_;
      regionStart_.reset();
      band_->hide();
      // The image pixels under both corners, both included.
      const int x0 = view_->ControlToImageX(start.x()), x1 = view_->ControlToImageX(at.x());
      const int y0 = view_->ControlToImageY(start.y()), y1 = view_->ControlToImageY(at.y());
      MeasureRegion(QRect(QPoint(std::min(x0, x1), std::min(y0, y1)), QPoint(std::max(x0, x1), std::max(y0, y1))));
      return true;  // a drag is not a pick
    }
    default:
      return false;
  }
}

void Tf_Tintavo::Nudge(int dx, int dy) {
  if (!loaded_ || !picked_) return;
  const int w = view_->Bitmap().Width();
  const int h = view_->Bitmap().Height();
  if (w <= 0 || h <= 0) return;
  PickAt(std::clamp(picked_->x() + dx, 0, w - 1), std::clamp(picked_->y() + dy, 0, h - 1));
}

void Tf_Tintavo::CopyPick(image::TPickTextFormat format) {
  if ((!picked_ && !screenPicked_) || valueEdit_->text().isEmpty()) return;
  QGuiApplication::clipboard()->setText(QString::fromStdString(image::PickText(lastPick_, format)));
}

void Tf_Tintavo::SetSampleSize(int size) {
  if (size == 1 || size == 3 || size == 5) sampleSize_ = size;
}

void Tf_Tintavo::SetStoredOrientation(bool stored) {
  if (stored == storedOrientation_) return;
  storedOrientation_ = stored;
  view_->ImageIO().Params().SetAdjustOrientation(!stored);
  QSettings settings = UserSettings();
  settings.setValue(kStoredOrientationKey, stored);
  settings.sync();
  if (!currentFile_.isEmpty()) {
    // The picked point named a pixel of the other orientation.
    picked_.reset();
    crossHair_->SetPixel(std::nullopt);
    LoadImage(currentFile_, pageIndex_);
  }
}

QMenu* Tf_Tintavo::MakeSwatchMenu() {
  auto* menu = new QMenu(this);
  const bool havePick = (picked_.has_value() || screenPicked_) && !valueEdit_->text().isEmpty();
  const struct {
    image::TPickTextFormat Format;
    const char* Prefix;
  } copies[] = {{image::TPickTextFormat::Hex, ""},
                {image::TPickTextFormat::Rgb, ""},
                {image::TPickTextFormat::Decimal, ""},
                {image::TPickTextFormat::Hsv, "HSV "}};
  for (const auto& c : copies) {
    const QString text = havePick ? QString::fromStdString(image::PickText(lastPick_, c.Format)) : QString("…");
    QAction* a = menu->addAction("复制 " + QString(c.Prefix) + text);
    a->setData(static_cast<int>(c.Format));
    a->setEnabled(havePick);
    connect(a, &QAction::triggered, this, [this, format = c.Format] { CopyPick(format); });
  }
  // Each colour form, as CSS and as plain numbers.
  QMenu* forms = menu->addMenu("复制为");
  forms->setObjectName("copyFormsMenu");
  const auto& latest = measure_->Latest();
  forms->setEnabled(havePick && latest.has_value());
  const auto addCopy = [this, forms](const QString& label, const QString& copied) {
    QAction* a = forms->addAction(label);
    a->setData(copied);
    connect(a, &QAction::triggered, this, [copied] { QGuiApplication::clipboard()->setText(copied); });
  };
  if (havePick && latest) {
    for (image::TColourSpace space : image::kColourSpaces) {
      const QString css = QString::fromStdString(image::CssText(*latest, space));
      const QString plain = QString::fromStdString(image::PlainText(*latest, space));
      if (!css.isEmpty()) addCopy(css, css);
      if (!plain.isEmpty()) addCopy(QString::fromUtf8(image::ColourSpaceName(space)) + " " + plain, plain);
    }
  }
  menu->addSeparator();
  auto* sizes = new QActionGroup(menu);
  for (int size : {1, 3, 5}) {
    QAction* a = menu->addAction(QString("取样 %1 × %1").arg(size));
    a->setCheckable(true);
    a->setChecked(size == sampleSize_);
    a->setData(QString("sample%1").arg(size));
    sizes->addAction(a);
    connect(a, &QAction::triggered, this, [this, size] { SetSampleSize(size); });
  }
  menu->addSeparator();
  QAction* stored = menu->addAction("按存储方向显示");
  stored->setCheckable(true);
  stored->setChecked(storedOrientation_);
  stored->setData(QString("storedOrientation"));
  connect(stored, &QAction::triggered, this, [this](bool checked) { SetStoredOrientation(checked); });
  return menu;
}

void Tf_Tintavo::ShowLoupe(int x, int y) {
  // Over the preview the loupe waits for the full picture's pixels.
  if (previewShown_) pendingLoupe_ = QPoint(x, y);
  if (!loaded_) return;
  loupe_->ShowAround({view_->ControlToImageX(x), view_->ControlToImageY(y)}, {x, y});
}

void Tf_Tintavo::HideLoupe() {
  pendingLoupe_.reset();
  loupe_->hide();
}

bool Tf_Tintavo::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pane_ && event->type() == QEvent::Resize) PlaceMeasurePanel();
  if (watched == viewport_ && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove ||
                               event->type() == QEvent::MouseButtonRelease)) {
    if (RegionMouseEvent(event)) return true;
  }
  if (watched == view_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const int step = (key->modifiers() & Qt::ShiftModifier) ? 10 : 1;
    switch (key->key()) {
      case Qt::Key_Left:
      case Qt::Key_Right:
      case Qt::Key_Up:
      case Qt::Key_Down:
        // Without a pick the arrows scroll the view as before.
        if (!loaded_ || !picked_) break;
        Nudge(key->key() == Qt::Key_Left ? -step : key->key() == Qt::Key_Right ? step : 0,
              key->key() == Qt::Key_Up ? -step : key->key() == Qt::Key_Down ? step : 0);
        return true;
      case Qt::Key_PageDown:
      case Qt::Key_PageUp:
        // Single pictures keep paging the view's scroll bar.
        if (pageCount_ <= 1) break;
        if (key->key() == Qt::Key_PageDown)
          NextPage();
        else
          PreviousPage();
        return true;
      case Qt::Key_Shift:
        if (view_->viewport()->underMouse()) ShowLoupe(lastPointer_.x(), lastPointer_.y());
        break;
      default:
        break;
    }
  } else if (watched == view_ && event->type() == QEvent::KeyRelease) {
    if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Shift) HideLoupe();
  } else if (event->type() == QEvent::Leave && watched == viewport_) {
    HideLoupe();
  }
  return QMainWindow::eventFilter(watched, event);
}

QPoint Tf_Tintavo::ImageToControl(int column, int row) const {
  const double z = view_->Zoom() / 100.0;
  // Start near the middle of the pixel, then step until the view maps the
  // position back to it (a few steps at most).
  auto find = [z](int c, int origin, auto toImage) {
    int pos = origin + static_cast<int>(std::floor((c + 0.5) * z));
    for (int i = 0; i < 4 && toImage(pos) < c; ++i) ++pos;
    for (int i = 0; i < 4 && toImage(pos) > c; ++i) --pos;
    return pos;
  };
  return {find(column, view_->ImageOriginX(), [this](int x) { return view_->ControlToImageX(x); }),
          find(row, view_->ImageOriginY(), [this](int y) { return view_->ControlToImageY(y); })};
}

QString Tf_Tintavo::PanelText(int panel) const {
  return panel >= 0 && panel < 3 ? panels_[panel]->text() : QString();
}

QColor Tf_Tintavo::SwatchColor() const { return swatch_->palette().color(QPalette::Window); }

void Tf_Tintavo::dragEnterEvent(QDragEnterEvent* event) {
  const auto urls = event->mimeData()->urls();
  if (!urls.isEmpty() && urls.first().isLocalFile()) event->acceptProposedAction();
}

void Tf_Tintavo::dropEvent(QDropEvent* event) {
  if (DropData(event->mimeData())) event->acceptProposedAction();
}

bool Tf_Tintavo::DropData(const QMimeData* data) {
  const auto urls = data != nullptr ? data->urls() : QList<QUrl>();
  if (urls.isEmpty() || !urls.first().isLocalFile()) return false;
  OpenFile(urls.first().toLocalFile());
  return true;
}

}  // namespace tintavo::app
