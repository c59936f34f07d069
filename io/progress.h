#pragma once

#include <functional>
#include <string>
#include <utility>

#include "image/limits.h"

namespace tintavo::io {

// Progress callback: (sender, percent).
using TIEProgressEvent = std::function<void(void* sender, int percent)>;

// Handed to every reader. The reader owns Done, Total and the two step sizes;
// Aborting points at the loading front's failure flag.
struct TIEProgressRec {
  TIEProgressEvent OnProgress;
  void* Sender = nullptr;
  int Done = 0;
  int Total = 0;
  double StepPercent = 0;
  double StepPercent2 = 0;
  bool* Aborting = nullptr;
  // Where the reason of a failure goes (the parameters record's Failure),
  // or null.
  image::TIEFailure* Failure = nullptr;

  bool IsAborting() const { return Aborting != nullptr && *Aborting; }
  void Abort() const {
    if (Aborting != nullptr) *Aborting = true;
  }
  // Sets Aborting and records why; the first reason of a load stands.
  void Fail(image::TIEFailureKind kind, std::string text = {}) const {
    if (Failure != nullptr && Failure->Kind == image::TIEFailureKind::None) {
      Failure->Kind = kind;
      Failure->Text = std::move(text);
    }
    Abort();
  }
  // Fails the load as over a limit, with the one text for that check.
  void Fail(image::TIELimitBreach breach) const {
    Fail(image::TIEFailureKind::OverLimit, image::LimitBreachText(breach));
  }
  void Report(int percent) const {
    if (OnProgress) OnProgress(Sender, percent);
  }
  // StepPercent := 100 ÷ steps, Done := 0.
  void Begin(int steps) {
    StepPercent = steps > 0 ? 100.0 / steps : 0.0;
    Done = 0;
  }
  // One more step done: reports Trunc(Done × StepPercent).
  void Step() {
    ++Done;
    if (OnProgress) OnProgress(Sender, static_cast<int>(Done * StepPercent));
  }
};

}  // namespace tintavo::io
