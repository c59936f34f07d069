#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tintavo::tools {

enum class TSubcommand { Info, Decode, Pick, Stats, Thumbnail };
enum class TOutputKind { Png, Pam };

struct TPickOptions {
  bool Json = false;
  bool Native = false;
  std::string Format;  // "", "hex", "rgb" or "decimal"
  int Sample = 1;
  // Adds the colour in HSL, HSV, L*a*b*, LCh, OKLab, OKLCH (and CMYK ink).
  bool Spaces = false;
  // Two points: a line with their colour differences and contrast after them.
  bool Compare = false;
};

// X Y W H of the stats subcommand.
struct TRegionOperand {
  int X = 0, Y = 0, Width = 0, Height = 0;
};

// What one run of the tool is asked to do.
struct TCommand {
  TSubcommand Subcommand = TSubcommand::Info;
  std::string File;
  std::string Out;
  TOutputKind OutKind = TOutputKind::Png;  // from OUT's name
  int Index = 0;
  std::vector<int> Points;  // X Y pairs, for pick
  int ThumbnailSize = 0;    // the longest side, for thumbnail
  TPickOptions Pick;
  TRegionOperand Region;  // for stats
  bool StatsJson = false;
  std::int64_t MaxPixels = 0;
  // Rows as the file stores them, not turned upright by its orientation tag.
  bool StoredOrientation = false;
};

// The outcome of reading the arguments: a command to run, a request for the
// help text, or a usage error with its message.
struct TParsedCommandLine {
  enum class TKind { Run, Help, Error } Kind = TKind::Error;
  TCommand Command;
  std::string Error;
};

// Options may come before or after the subcommand and its operands, as
// `--name value` or `--name=value`; `--` ends the options. An operand that
// reads as a negative number ("-3") is an operand, not an option.
TParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::int64_t defaultMaxPixels);

// The help text, ending in a newline.
const char* HelpText();

}  // namespace tintavo::tools
