// The helpers shared by readers that wrap a codec library: the whole-stream
// read under the memory budget and the check of how an isolated child ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <span>
#include <string>
#include <vector>

#include "formats/shared/isolated_run.h"
#include "formats/shared/whole_stream.h"
#include "io/stream.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;

// Gives the progress record an abort flag and a failure slot to write into, so a case can check
// what the helper reported. The constructor points the record at this object's own members, so a
// copy would still point at the original's.
struct TFailed {
  bool Aborting = false;
  image::TIEFailure Failure;
  io::TIEProgressRec Progress;
  TFailed() {
    Progress.Aborting = &Aborting;
    Progress.Failure = &Failure;
  }
};

TEST(ReadRestOfStream, ReadsFromThePositionUnlessTheBudgetForbids) {
  struct Case {
    const char* Name;
    std::int64_t Start;
    std::int64_t MaxBufferBytes;
    bool Ok;
    std::vector<std::uint8_t> Expected;
  };
  const std::vector<std::uint8_t> file = {1, 2, 3, 4, 5, 6};
  // With six bytes, starting at 2 leaves four, which a budget of 0 or of exactly 4 both let
  // through. Starting at 6 leaves nothing and still succeeds. Starting at 1 leaves five, over the
  // budget of 4, so nothing is read and the result is OverLimit.
  const Case cases[] = {
      {"the rest after the position", 2, 0, true, {3, 4, 5, 6}},
      {"a rest exactly at the budget", 2, 4, true, {3, 4, 5, 6}},
      {"nothing left at the end", 6, 0, true, {}},
      {"a rest over the budget is not read", 1, 4, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    io::TIEMemoryStream stream{std::span<const std::uint8_t>(file)};
    stream.SetPosition(c.Start);
    image::TIELimits limits;
    limits.MaxBufferBytes = c.MaxBufferBytes;
    std::vector<std::uint8_t> data;
    TFailed failed;
    EXPECT_EQ(ReadRestOfStream(stream, limits, data, &failed.Progress), c.Ok);
    EXPECT_EQ(data, c.Expected);
    // A refusal both sets Aborting and records the failure, with the text for the codec-memory
    // breach.
    EXPECT_EQ(failed.Aborting, !c.Ok);
    EXPECT_EQ(failed.Failure.Kind, c.Ok ? TIEFailureKind::None : TIEFailureKind::OverLimit);
    EXPECT_EQ(failed.Failure.Text, c.Ok ? "" : image::LimitBreachText(image::TIELimitBreach::CodecMemory));
    // A probe passes no progress and only learns the answer.
    stream.SetPosition(c.Start);
    // The first read moved the stream and filled the vector, so both are reset before the run
    // without progress.
    data.clear();
    EXPECT_EQ(ReadRestOfStream(stream, limits, data, nullptr), c.Ok);
  }
}

TEST(IsolatedRunSucceeded, EachEndGetsItsKindAndText) {
  using TEnd = TIsolatedOutcome::TEnd;
  struct Case {
    const char* Name;
    TEnd End;
    int Code;
    bool WithCpuBudget;
    TIEFailureKind Kind;
    std::string Text;
  };
  // A zero exit is the only success. A nonzero exit gives the Failed text followed by what the
  // child printed. NotStarted is MissingCodec. TimedOut and Crashed are InvalidData, and a crash
  // text carries the signal number.
  const Case cases[] = {
      {"exited with 0", TEnd::Exited, 0, false, TIEFailureKind::None, ""},
      {"exited with a status", TEnd::Exited, 3, false, TIEFailureKind::InvalidData, "failed: printed"},
      {"not started", TEnd::NotStarted, 0, false, TIEFailureKind::MissingCodec, "not started"},
      {"timed out", TEnd::TimedOut, 0, false, TIEFailureKind::InvalidData, "timed out"},
      {"crashed", TEnd::Crashed, SIGSEGV, true, TIEFailureKind::InvalidData,
       "crashed (signal " + std::to_string(SIGSEGV) + "): printed"},
      {"out of its CPU time", TEnd::Crashed, SIGPROF, true, TIEFailureKind::InvalidData, "over budget"},
      {"SIGPROF without a budget of its own", TEnd::Crashed, SIGPROF, false, TIEFailureKind::InvalidData,
       "crashed (signal " + std::to_string(SIGPROF) + "): printed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIsolatedOutcome outcome;
    outcome.End = c.End;
    outcome.Code = c.Code;
    TIsolatedTexts texts;
    texts.NotStarted = "not started";
    texts.TimedOut = "timed out";
    texts.Crashed = "crashed";
    // Only when OverCpuBudget has text does SIGPROF count as running out of CPU time; without it,
    // SIGPROF is reported like any other crash signal.
    if (c.WithCpuBudget) texts.OverCpuBudget = "over budget";
    texts.Failed = "failed";
    texts.Said = ": printed";
    TFailed failed;
    // The return value must be true exactly when no failure kind was recorded.
    EXPECT_EQ(IsolatedRunSucceeded(outcome, texts, failed.Progress), c.Kind == TIEFailureKind::None);
    EXPECT_EQ(failed.Aborting, c.Kind != TIEFailureKind::None);
    EXPECT_EQ(failed.Failure.Kind, c.Kind);
    EXPECT_EQ(failed.Failure.Text, c.Text);
  }
}

}  // namespace
}  // namespace tintavo::formats
