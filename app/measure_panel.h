#pragma once

#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QWidget>

#include <optional>
#include <vector>

#include "image/colour_spaces.h"
#include "image/region_stats.h"

namespace tintavo::app {

// A small bar chart of a region's channels, each in its own colour.
class THistogramView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kBins = 64;
  explicit THistogramView(QWidget* parent = nullptr);
  void SetStats(const std::optional<image::TRegionStats>& stats);
  // The bars drawn, per channel (tests read them).
  const std::vector<std::vector<std::uint64_t>>& Bins() const { return bins_; }
  QSize sizeHint() const override { return {120, 56}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<std::vector<std::uint64_t>> bins_;
  std::vector<QColor> colours_;
};

// The read-outs below the value fields, each in a section that opens and
// closes with its header (the user's settings keep which are open): the
// picked colour in a chosen form, the difference and contrast between two
// picks, and a region's statistics with its histogram.
class TMeasurePanel final : public QScrollArea {
  Q_OBJECT

 public:
  enum class TSection { Colour, Compare, Region };
  explicit TMeasurePanel(QWidget* parent = nullptr);

  // A new pick: shown in the chosen form and compared with the one before
  // it (or with the pinned reference).
  void AddPick(const image::TColourForms& forms);
  // Forgets the picks (another picture), keeps a pinned reference.
  void ClearPicks();
  void SetRegion(const std::optional<image::TRegionStats>& stats, const QString& why = {});

  // The selector's form, kept in the settings.
  image::TColourSpace Space() const;
  void SetSpace(image::TColourSpace space);
  // Pins the newest pick as the reference every later pick is compared with;
  // false unpins (the last two picks are compared again).
  void SetPinned(bool pinned);
  bool Pinned() const { return reference_.has_value(); }

  bool IsOpen(TSection section) const;
  void SetOpen(TSection section, bool open);

  QString ColourText() const { return colourText_->text(); }
  QString CompareText() const { return compareText_->text(); }
  QString RegionText() const { return regionText_->text(); }
  const std::optional<image::TRegionStats>& Region() const { return region_; }
  const std::optional<image::TColourForms>& Latest() const { return latest_; }
  THistogramView* Histogram() const { return histogram_; }
  QComboBox* Selector() const { return selector_; }

 private:
  QToolButton* AddSection(const QString& title, QWidget* body, const char* key);
  void ShowColour();
  void ShowCompare();

  QWidget* content_ = nullptr;
  QComboBox* selector_ = nullptr;
  QLabel* colourText_ = nullptr;
  QLabel* compareText_ = nullptr;
  QToolButton* pin_ = nullptr;
  QLabel* regionText_ = nullptr;
  THistogramView* histogram_ = nullptr;
  QToolButton* headers_[3] = {};
  QWidget* bodies_[3] = {};
  std::optional<image::TColourForms> latest_;
  std::optional<image::TColourForms> previous_;
  std::optional<image::TColourForms> reference_;
  std::optional<image::TRegionStats> region_;
};

// The numbers of a region as the panel shows them, one value a line.
QString RegionStatsText(const image::TRegionStats& stats);
// ΔE 2000 and 76 and WCAG contrast of two colours as the panel shows them.
QString CompareText(const image::TColourForms& a, const image::TColourForms& b);

}  // namespace tintavo::app
