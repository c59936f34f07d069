#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/background_load.h"
#include "app/image_view.h"
#include "app/measure_panel.h"
#include "app/native_load.h"
#include "image/limits.h"
#include "image/pick.h"
#include "image/pick_sample.h"

class QMenu;
class QMimeData;
class QRubberBand;
class QSplitter;
class QStatusBar;

namespace tintavo::app {

class TCrossHair;
class TLoupe;
class TPickHistory;
class TScreenPicker;

// The open dialog's filter pairs, in order, already in Qt's filter syntax.
QStringList OpenDialogFilters();
// A failure reason as status panel 0 shows it: "truncated: file ends at
// row 1200 of 4000", the kind alone without a text, empty for none.
QString FailureText(const image::TIEFailure& failure);
// The zoom as the zoom panel shows it: shortest general form, up to 15
// significant digits, the locale's decimal separator.
QString ZoomText(double zoom);

// The colour picker window.
class Tf_Tintavo final : public QMainWindow {
  Q_OBJECT

 public:
  explicit Tf_Tintavo(QWidget* parent = nullptr);
  ~Tf_Tintavo() override;

  // Shows an error message (a message box by default; tests replace it).
  std::function<void(const QString& text)> ShowError;
  // Asks for a file to open; empty when the user cancels (the open dialog by
  // default; tests replace it).
  std::function<QString()> ChooseFile;

  // Loads `fileName` as if it had been chosen in the open dialog. A JPEG is
  // loaded off the window's thread: for pictures of at least
  // PreviewMinPixels pixels first its EXIF thumbnail (when it has one of the
  // picture's shape), then a 1/8-scale preview, then the full picture; input stays
  // live meanwhile, and picks and the loupe wait for the full picture.
  void OpenFile(const QString& fileName);
  // True while a picture is being loaded off the window's thread.
  bool LoadingInBackground() const { return loads_.Active(); }
  // True while the preview stands in for the picture.
  bool ShowingPreview() const { return previewShown_; }
  // Waits for a load in the background and shows its result (scripts,
  // tests, benchmarks).
  void FinishLoading();
  bool ShowPreviews = true;
  std::int64_t PreviewMinPixels = kPreviewMinPixels;
  static constexpr std::int64_t kPreviewMinPixels = 12'000'000;
  // Runs on the loading thread before the full picture is decoded (tests
  // hold the load there until they let it go or the load is cancelled).
  std::function<void(const std::atomic<bool>& cancelled)> BeforeFullDecode;
  // Runs on the preview's thread before the 1/8 picture is decoded (after
  // the thumbnail, if any).
  std::function<void(const std::atomic<bool>& cancelled)> BeforeEighthDecode;
  // Opens the first local file of dropped data; false when there is none.
  bool DropData(const QMimeData* data);
  // The tool bar buttons.
  void OpenButtonClick();
  void ActualSizeClick();
  void FitWidthClick();
  void FitHeightClick();
  void FitPageClick();
  void ZoomInClick();
  void ZoomOutClick();
  void OkClick();
  void ExitClick();
  // Picks a colour from anywhere on the screen (the eyedropper button).
  void ScreenPickClick();
  TScreenPicker* ScreenPicker() const { return screenPicker_; }
  // A colour taken from the screen enters the swatch, the fields, the
  // history and the measuring panel as a pick does; nothing for a cancel.
  void TakeScreenColour(std::optional<QColor> colour);
  // The view's pointer events (inner-area coordinates).
  void ViewMouseMove(int x, int y);
  void ViewMouseUp(int x, int y);
  // Control position of the centre of image pixel (column, row).
  QPoint ImageToControl(int column, int row) const;

  // Takes the colour of image pixel (column, row) (the mean of the sample
  // square round it) into the swatch and the fields; false when there is
  // no pixel there.
  bool PickAt(int column, int row);
  // Moves the picked point by (dx, dy), kept inside the image, and picks
  // again; nothing before the first pick.
  void Nudge(int dx, int dy);
  // The next / previous image of a multi-image file, at the same zoom.
  void NextPage();
  void PreviousPage();
  int PageIndex() const { return pageIndex_; }
  int PageCount() const { return pageCount_; }
  // Copies the picked colour to the clipboard in `format`.
  void CopyPick(image::TPickTextFormat format);
  // Side of the sample square: 1 (the default), 3 or 5.
  int SampleSize() const { return sampleSize_; }
  void SetSampleSize(int size);
  // Pictures with an orientation tag are shown upright unless the stored
  // order is asked for; the choice is kept in the user's settings and a
  // change shows the current picture again.
  bool StoredOrientation() const { return storedOrientation_; }
  void SetStoredOrientation(bool stored);
  // The loupe round the image pixel under inner-area position (x, y).
  void ShowLoupe(int x, int y);
  void HideLoupe();
  std::optional<QPoint> PickedPixel() const { return picked_; }
  TCrossHair* CrossHair() const { return crossHair_; }
  TLoupe* Loupe() const { return loupe_; }
  TPickHistory* History() const { return history_; }
  QWidget* Swatch() const { return swatch_; }
  // The swatch's context menu, built for the current pick (tests use it
  // without showing it).
  QMenu* MakeSwatchMenu();
  // The read-outs below the value fields: colour forms, differences and
  // contrast, region statistics.
  TMeasurePanel* Measure() const { return measure_; }
  // Statistics of the image pixels of `area` (clipped to the picture) into
  // the panel, in the file's stored terms; false when it holds no pixel.
  // A Shift + drag over the view measures the rectangle it spans.
  bool MeasureRegion(const QRect& area);

  bool Loaded() const { return loaded_; }
  bool FitOnNextLoad() const { return fitOnNextLoad_; }
  bool Accepted() const { return accepted_; }
  TImageView* View() const { return view_; }
  QString PanelText(int panel) const;
  QColor SwatchColor() const;
  QLineEdit* ValueEdit() const { return valueEdit_; }
  QLineEdit* RedEdit() const { return redEdit_; }
  QLineEdit* GreenEdit() const { return greenEdit_; }
  QLineEdit* BlueEdit() const { return blueEdit_; }
  QLineEdit* HueEdit() const { return hueEdit_; }
  QLineEdit* SaturationEdit() const { return saturationEdit_; }
  QLineEdit* BrightnessEdit() const { return brightnessEdit_; }
  QToolButton* OkButton() const { return okButton_; }
  QTimer* PlacementTimer() const { return &const_cast<Tf_Tintavo*>(this)->placementTimer_; }
  QSplitter* Splitter() const { return splitter_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildToolBar(QWidget* bar);
  void BuildReadout(QWidget* pane);
  void RefreshZoomPanel();
  void ShowZoomPanel(double zoom);
  void PlaceOnWorkArea();
  void LoadProgress(int percent);
  QString RunOpenDialog();
  // Loads image `index` of `fileName` as the open button does.
  void LoadImage(const QString& fileName, int index);
  // What follows a load: the error (message box, reason in panel 0) or the
  // fitted picture with its panels.
  void FinishLoad(const QString& fileName, int index, bool samePicture, const QString& error,
                  const QString& reason, int pageCount);
  // The load in the background: its start, the previews and the result it
  // hands over, and dropping it.
  void StartBackgroundLoad(const QString& fileName);
  void ShowLoadPreview(TLoadPreview preview);
  void EndBackgroundLoad(std::unique_ptr<TLoadResult> result);
  void DropBackgroundLoad();
  void ShowPage(int index);
  // Panel 0 after a load: name and size, the page when the file holds
  // several, and what the last pick adds (native value, sRGB).
  void RefreshInfoPanel();
  // The view's canvas colour (for a layered document, its layers as drawn);
  // −1 where there is no pixel.
  std::int32_t CanvasColorAt(int column, int row);
  // Shows a colour value in the swatch and the fields and adds it to the
  // history: what every pick does.
  image::TPickResult ShowColour(std::int32_t color);
  // Places the measuring panel below the history, down to the pane's foot.
  void PlaceMeasurePanel();
  // The region drag over the view's inner area (Shift + left button).
  bool RegionMouseEvent(QEvent* event);

  bool loaded_ = false;
  bool fitOnNextLoad_ = false;
  bool accepted_ = false;

  TImageView* view_ = nullptr;
  QWidget* viewport_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QWidget* swatch_ = nullptr;
  QLineEdit* valueEdit_ = nullptr;
  QLineEdit* redEdit_ = nullptr;
  QLineEdit* greenEdit_ = nullptr;
  QLineEdit* blueEdit_ = nullptr;
  QLineEdit* hueEdit_ = nullptr;
  QLineEdit* saturationEdit_ = nullptr;
  QLineEdit* brightnessEdit_ = nullptr;
  QToolButton* okButton_ = nullptr;
  QToolButton* exitButton_ = nullptr;
  QLabel* panels_[3] = {};
  QTimer placementTimer_;

  QString currentFile_;
  int pageIndex_ = 0;
  int pageCount_ = 0;
  int sampleSize_ = 1;
  bool storedOrientation_ = false;
  std::optional<QPoint> picked_;
  image::TPickResult lastPick_;
  QString pickDetail_;
  TNativeLoad nativeLoad_;
  TCrossHair* crossHair_ = nullptr;
  TLoupe* loupe_ = nullptr;
  TPickHistory* history_ = nullptr;
  TMeasurePanel* measure_ = nullptr;
  TScreenPicker* screenPicker_ = nullptr;
  // The fields hold a colour taken from the screen (no image pixel).
  bool screenPicked_ = false;
  QWidget* pane_ = nullptr;
  QRubberBand* band_ = nullptr;
  // Where a region drag started, in inner-area coordinates, while one runs.
  std::optional<QPoint> regionStart_;
  QPoint lastPointer_;
  // The load in the background.
  TBackgroundLoads loads_;
  bool previewShown_ = false;
  bool previewFitted_ = false;
  // Picks made while the full picture was on its way (image pixels), and
  // where the loupe was asked for, answered when it arrives.
  std::vector<QPoint> pendingPicks_;
  std::optional<QPoint> pendingLoupe_;
};

}  // namespace tintavo::app
