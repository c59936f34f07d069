/*
 * Builds the measuring side panel: three sections that fold open and shut from their headers and
 * keep that state in the user settings, a colour read-out in a chosen colour space, a comparison
 * of two colours, and a region's statistics with a histogram. AddPick moves the newest pick into
 * previous_ and then refreshes both the colour and comparison labels. ShowCompare uses the pinned
 * reference when there is one, otherwise the previous pick. SetRegion gives the same optional
 * stats to the label text and to THistogramView, which folds each channel into kBins bars.
 * RegionStatsText and CompareText are free functions that take only the stats or the colours.
 */
#include "app/measure_panel.h"

#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "app/pick_history.h"
#include "image/colour_difference.h"

namespace tintavo::app {
namespace {

const char* const kSpaceKey = "measure/space";
const char* const kOpenKeys[3] = {"measure/colourOpen", "measure/compareOpen", "measure/regionOpen"};

// Up to `digits` decimals, without trailing zeros.
QString Num(double v, int digits) {
  QString s = QString::number(v, 'f', digits);
  if (s.contains('.')) {
    while (s.endsWith('0')) s.chop(1);
    if (s.endsWith('.')) s.chop(1);
  }
  return s == "-0" ? "0" : s;
}

QString Mark(bool yes) { return yes ? QStringLiteral("✓") : QStringLiteral("✗"); }

// Known channel names get fixed colours; any other name, including an empty one, falls back to
// dark gray.
QColor ChannelColour(const std::string& name) {
  if (name == "R") return QColor(200, 0, 0);
  if (name == "G") return QColor(0, 150, 0);
  if (name == "B") return QColor(0, 0, 210);
  if (name == "C") return QColor(0, 160, 200);
  if (name == "M") return QColor(200, 0, 160);
  if (name == "Y") return QColor(190, 170, 0);
  return QColor(60, 60, 60);
}

}  // namespace

// The first line holds origin and size, and the second the pixel count and kind, with the unit
// only when it is non-empty (a space is put before it). Each channel adds four lines and every
// value has at most 3 decimals. The area line appears only when AreaMm2 holds a value.
QString RegionStatsText(const image::TRegionStats& s) {
  QStringList lines;
  lines << QString("%1,%2 %3 × %4").arg(s.Region.X).arg(s.Region.Y).arg(s.Region.Width).arg(s.Region.Height);
  lines << QString("%1 像素  %2%3")
               .arg(s.Count)
               .arg(QString::fromStdString(s.Kind))
               .arg(s.Unit.empty() ? QString() : " " + QString::fromStdString(s.Unit));
  for (const image::TChannelStats& c : s.Channels) {
    const QString name = QString::fromStdString(c.Name);
    lines << name + " 均值 " + Num(c.Mean, 3);
    lines << "  中位 " + Num(c.Median, 3);
    lines << "  最小 " + Num(c.Min, 3) + " 最大 " + Num(c.Max, 3);
    lines << "  标准差 " + Num(c.StdDev, 3);
  }
  if (s.AreaMm2) lines << "面积 " + Num(*s.AreaMm2, 3) + " mm²";
  return lines.join('\n');
}

// The two ΔE lines appear only when both colours carry Lab. The contrast is always worked out from
// the RGB fields, so the text has either 3 or 5 lines.
QString CompareText(const image::TColourForms& a, const image::TColourForms& b) {
  QStringList lines;
  if (a.Lab && b.Lab) {
    lines << "ΔE00 " + Num(image::DeltaE2000(*a.Lab, *b.Lab), 2);
    lines << "ΔE76 " + Num(image::DeltaE76(*a.Lab, *b.Lab), 2);
  }
  const double ratio =
      image::ContrastRatio(image::RelativeLuminance(a.R, a.G, a.B), image::RelativeLuminance(b.R, b.G, b.B));
  const image::TContrastVerdict v = image::JudgeContrast(ratio);
  lines << "对比度 " + Num(ratio, 2) + ":1";
  lines << "AA 正文" + Mark(v.AaNormal) + " 大字" + Mark(v.AaLarge);
  lines << "AAA 正文" + Mark(v.AaaNormal) + " 大字" + Mark(v.AaaLarge);
  return lines.join('\n');
}

THistogramView::THistogramView(QWidget* parent) : QWidget(parent) { setMinimumHeight(56); }

// Bins and colours are rebuilt together, so index c of each refers to the same channel. No stats
// leaves both empty, which paintEvent draws as an empty framed box. update() schedules a repaint
// in every case.
void THistogramView::SetStats(const std::optional<image::TRegionStats>& stats) {
  bins_.clear();
  colours_.clear();
  if (stats)
    for (const image::TChannelStats& c : stats->Channels) {
      bins_.push_back(image::FoldHistogram(c, kBins));
      colours_.push_back(ChannelColour(c.Name));
    }
  update();
}

void THistogramView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Base));
  p.setPen(palette().color(QPalette::Mid));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  if (bins_.empty()) return;
  // top starts at 1, so an all-zero histogram never divides by zero. Every channel shares one
  // scale, the highest bin across all of them, so bars of different channels can be compared.
  std::uint64_t top = 1;
  for (const auto& b : bins_) top = std::max(top, *std::max_element(b.begin(), b.end()));
  // The 1-pixel frame is left out on each side: a width of 130 gives w = 128 / 64 = 2.0 px per
  // bin, and h is the inner height.
  const double w = double(width() - 2) / kBins;
  const int h = height() - 2;
  // Channels drawn over each other, half transparent, as outlines.
  for (std::size_t c = 0; c < bins_.size(); ++c) {
    QColor colour = colours_[c];
    // A single channel is drawn almost opaque; with several, the lower alpha lets overlapping bars
    // show through.
    colour.setAlpha(bins_.size() > 1 ? 110 : 200);
    for (int i = 0; i < kBins; ++i) {
      // Heights round to the nearest pixel: with h = 54, a bin of 50 against top 200 gives 13.5 +
      // 0.5, so 14. Bars stand on the bottom edge at 1 + h, and zero-height bars are skipped.
      const int bar = int(double(bins_[c][std::size_t(i)]) * h / double(top) + 0.5);
      if (bar > 0) p.fillRect(QRectF(1 + i * w, 1 + h - bar, w, bar), colour);
    }
  }
}

// The three bodies are built first. AddSection then appends header and body pairs to content_'s
// column, so the on-screen order follows the AddSection calls. The final stretch keeps the
// sections packed at the top, and widgetResizable lets content_ follow the viewport's width.
TMeasurePanel::TMeasurePanel(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(4, 0, 4, 4);
  column->setSpacing(2);

  auto* colour = new QWidget(content_);
  auto* colourLayout = new QVBoxLayout(colour);
  colourLayout->setContentsMargins(0, 0, 0, 0);
  selector_ = new QComboBox(colour);
  selector_->setObjectName("colourSpaceSelector");
  for (image::TColourSpace space : image::kColourSpaces)
    selector_->addItem(QString::fromUtf8(image::ColourSpaceName(space)), static_cast<int>(space));
  colourText_ = new QLabel(colour);
  colourText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  colourLayout->addWidget(selector_);
  colourLayout->addWidget(colourText_);

  auto* compare = new QWidget(content_);
  auto* compareLayout = new QVBoxLayout(compare);
  compareLayout->setContentsMargins(0, 0, 0, 0);
  pin_ = new QToolButton(compare);
  pin_->setObjectName("pinReferenceButton");
  pin_->setText("固定参考");
  pin_->setCheckable(true);
  pin_->setAutoRaise(true);
  pin_->setFocusPolicy(Qt::NoFocus);
  compareText_ = new QLabel(compare);
  compareText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  compareLayout->addWidget(pin_);
  compareLayout->addWidget(compareText_);

  auto* region = new QWidget(content_);
  auto* regionLayout = new QVBoxLayout(region);
  regionLayout->setContentsMargins(0, 0, 0, 0);
  regionText_ = new QLabel("Shift + 拖动选区", region);
  regionText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  histogram_ = new THistogramView(region);
  regionLayout->addWidget(regionText_);
  regionLayout->addWidget(histogram_);

  // The order of headers_ and bodies_ follows TSection (Colour, Compare, Region), which IsOpen and
  // SetOpen index by.
  bodies_[0] = colour, bodies_[1] = compare, bodies_[2] = region;
  headers_[0] = AddSection("颜色空间", colour, kOpenKeys[0]);
  headers_[1] = AddSection("色差与对比度", compare, kOpenKeys[1]);
  headers_[2] = AddSection("区域统计", region, kOpenKeys[2]);
  column->addStretch(1);
  setWidget(content_);

  // Restores the saved space, or Lab when none is stored. A stored value with no selector entry
  // makes findData return -1, which falls back to the first entry. This runs before
  // currentIndexChanged is connected, so restoring neither writes the setting back nor refreshes
  // twice.
  const int saved = UserSettings().value(kSpaceKey, static_cast<int>(image::TColourSpace::Lab)).toInt();
  const int index = selector_->findData(saved);
  selector_->setCurrentIndex(index >= 0 ? index : 0);
  connect(selector_, &QComboBox::currentIndexChanged, this, [this] {
    QSettings settings = UserSettings();
    settings.setValue(kSpaceKey, selector_->currentData().toInt());
    ShowColour();
  });
  // SetPinned sets the button again with signals blocked, and the equality check skips a call that
  // would change nothing. Pinning with no pick leaves reference_ empty, so SetPinned unchecks the
  // button again.
  connect(pin_, &QToolButton::toggled, this, [this](bool on) {
    if (on == Pinned()) return;
    SetPinned(on);
  });
  // Fills both labels once, so the comparison shows its hint before any pick.
  ShowColour();
  ShowCompare();
}

// The open state defaults to true, so on a first run every section is open. On each toggle the
// arrow and body visibility are kept in step with the check and written back under key. content_
// must already own its QVBoxLayout, because the pair is appended to it.
QToolButton* TMeasurePanel::AddSection(const QString& title, QWidget* body, const char* key) {
  auto* header = new QToolButton(content_);
  header->setText(title);
  header->setCheckable(true);
  header->setAutoRaise(true);
  header->setFocusPolicy(Qt::NoFocus);
  header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  const bool open = UserSettings().value(key, true).toBool();
  header->setChecked(open);
  header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  body->setVisible(open);
  connect(header, &QToolButton::toggled, this, [header, body, key](bool on) {
    header->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    body->setVisible(on);
    QSettings settings = UserSettings();
    settings.setValue(key, on);
  });
  auto* layout = static_cast<QVBoxLayout*>(content_->layout());
  layout->addWidget(header);
  layout->addWidget(body);
  return header;
}

// SetOpen goes through setChecked, so the toggled handler updates the arrow, the visibility and
// the settings just as a click does. Setting the current state emits nothing.
bool TMeasurePanel::IsOpen(TSection section) const { return headers_[static_cast<int>(section)]->isChecked(); }
void TMeasurePanel::SetOpen(TSection section, bool open) { headers_[static_cast<int>(section)]->setChecked(open); }

// The space is stored as the item's int data when the selector is filled.
image::TColourSpace TMeasurePanel::Space() const {
  return static_cast<image::TColourSpace>(selector_->currentData().toInt());
}

// A space with no selector entry is ignored. A change fires currentIndexChanged, which saves the
// space and refreshes the colour text.
void TMeasurePanel::SetSpace(image::TColourSpace space) {
  const int index = selector_->findData(static_cast<int>(space));
  if (index >= 0) selector_->setCurrentIndex(index);
}

// previous_ takes the old latest_, so after the very first pick previous_ is empty and the
// comparison waits for a second pick or a pin.
void TMeasurePanel::AddPick(const image::TColourForms& forms) {
  previous_ = latest_;
  latest_ = forms;
  ShowColour();
  ShowCompare();
}

// reference_ is left untouched, so a pinned comparison goes on with the next pick.
void TMeasurePanel::ClearPicks() {
  previous_.reset();
  latest_.reset();
  ShowColour();
  ShowCompare();
}

// Pinning copies the current latest_, and later picks leave that copy unchanged. When there is no
// pick, or pinned is false, the reference is dropped. The button is then checked from the outcome
// with its signals blocked, so its toggled handler is not entered again.
void TMeasurePanel::SetPinned(bool pinned) {
  if (pinned && latest_)
    reference_ = latest_;
  else
    reference_.reset();
  pin_->blockSignals(true);
  pin_->setChecked(reference_.has_value());
  pin_->blockSignals(false);
  ShowCompare();
}

// When there are no stats, why is shown in their place; region_ keeps the stats for Region().
void TMeasurePanel::SetRegion(const std::optional<image::TRegionStats>& stats, const QString& why) {
  region_ = stats;
  regionText_->setText(stats ? RegionStatsText(*stats) : why);
  histogram_->SetStats(stats);
}

// With no pick the label is emptied.
void TMeasurePanel::ShowColour() {
  colourText_->setText(latest_ ? QString::fromStdString(image::ReadoutText(*latest_, Space())) : QString());
}

void TMeasurePanel::ShowCompare() {
  // The pinned reference against the newest pick, else the last two picks.
  const std::optional<image::TColourForms>& other = reference_ ? reference_ : previous_;
  // Both sides must exist, otherwise the hint shows. Right after pinning, reference_ equals
  // latest_, so the colour is compared with itself until the next pick.
  compareText_->setText(other && latest_ ? app::CompareText(*other, *latest_) : QString("取两点比较"));
}

}  // namespace tintavo::app
