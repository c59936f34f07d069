/*
 * Turns argv into a TParsedCommandLine. TParser walks the arguments once: Option handles each
 * option and may take the next argument as its value, and everything else is collected as an
 * operand. Operands then reads the subcommand and its positional arguments, and CheckOptions
 * rejects options that do not fit that subcommand. Any failure stores a message in Error and marks
 * the result Error. Options may come before or after the subcommand, and "--" makes everything
 * after it an operand.
 */
#include "tools/command_line.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace tintavo::tools {
namespace {

// Accepts only text that from_chars consumes completely. "12" gives 12, while "12x", "", " 12",
// "+12" and any value out of T's range give nullopt.
template <class T>
std::optional<T> ParseInteger(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Larger than any thumbnail a desktop asks for (they use 128 to 1024).
constexpr int kMaxThumbnailSize = 16384;

// A leading dash marks an option unless the whole argument parses as a number. So "-3" stays an
// operand (a negative pick or stats coordinate), "-h" and "--x" are options, and a lone "-" is an
// operand.
bool IsOption(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-' && !ParseInteger<long long>(arg).has_value();
}

// What OUT's name asks decode to write, if it names a kind the tool writes.
std::optional<TOutputKind> OutputKindOf(const std::string& out) {
  // Only the last four characters count, all lower case or all upper case: "out.PNG" is Png, but
  // "out.Png" is not.
  if (out.size() < 4) return std::nullopt;
  const std::string_view ext = std::string_view(out).substr(out.size() - 4);
  if (ext == ".png" || ext == ".PNG") return TOutputKind::Png;
  if (ext == ".pam" || ext == ".PAM") return TOutputKind::Pam;
  return std::nullopt;
}

// One option split at its first '=': "--index=2" gives Name --index and Value 2. HasValue
// separates "--index=" (an empty value given) from "--index" (the value comes from the next
// argument).
struct TOptionValue {
  std::string_view Name;
  std::string_view Value;
  bool HasValue = false;
};

class TParser {
 public:
  // defaultMaxPixels stands unless a --max-pixels option replaces it.
  TParser(int argc, const char* const* argv, std::int64_t defaultMaxPixels) : argc_(argc), argv_(argv) {
    result_.Command.MaxPixels = defaultMaxPixels;
  }

  TParsedCommandLine Parse() {
    std::vector<std::string_view> operands;
    bool optionsEnded = false;
    // next_ is a member because Value advances it when an option takes the following argument as
    // its value.
    for (next_ = 1; next_ < argc_;) {
      const std::string_view arg = argv_[next_++];
      if (!optionsEnded && arg == "--") {
        optionsEnded = true;
      } else if (!optionsEnded && IsOption(arg)) {
        // The first bad option ends parsing at once; its message is already in Error.
        if (!Option(arg)) return Finish();
      } else {
        operands.push_back(arg);
      }
    }
    // Help returns without checking operands or option combinations. An option that failed
    // anywhere in the line has already returned Error.
    if (result_.Kind == TParsedCommandLine::TKind::Help) return result_;
    // The order matters: CheckOptions reads the Subcommand that Operands sets.
    if (!Operands(operands) || !CheckOptions()) return Finish();
    result_.Kind = TParsedCommandLine::TKind::Run;
    return result_;
  }

 private:
  TParsedCommandLine Finish() {
    result_.Kind = TParsedCommandLine::TKind::Error;
    return result_;
  }

  bool Fail(std::string message) {
    result_.Error = std::move(message);
    return false;
  }

  // `--name value` or `--name=value`.
  std::optional<std::string_view> Value(const TOptionValue& option) {
    if (option.HasValue) return option.Value;
    if (next_ >= argc_) {
      Fail(std::string(option.Name) + " needs a value");
      return std::nullopt;
    }
    // Without '=', the next argument is taken whatever it looks like: "--index --json" makes
    // --json the value, which then fails to parse as a number.
    return std::string_view(argv_[next_++]);
  }

  bool Option(std::string_view arg) {
    TOptionValue option{arg, {}, false};
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos)
      option = {arg.substr(0, eq), arg.substr(eq + 1), true};
    const std::string_view name = option.Name;
    TCommand& c = result_.Command;
    // Handles switches that take no value. It refuses "--name=...", records pick-only switches in
    // seenPickOption_ for CheckOptions, and sets the target.
    const auto flag = [&](bool& target, bool pickOnly) {
      if (option.HasValue) return Fail(std::string(name) + " takes no value");
      seenPickOption_ = seenPickOption_ || pickOnly;
      target = true;
      return true;
    };
    // Help is only recorded here; Parse keeps reading, so later options are still checked.
    if (name == "-h" || name == "--help") {
      result_.Kind = TParsedCommandLine::TKind::Help;
      return true;
    }
    if (name == "--json") {
      // Both pick and stats print JSON; which one asked is known once the
      // subcommand is read.
      jsonAsked_ = true;
      return flag(c.Pick.Json, false);
    }
    if (name == "--spaces") return flag(c.Pick.Spaces, true);
    if (name == "--compare") return flag(c.Pick.Compare, true);
    if (name == "--native") return flag(c.Pick.Native, true);
    if (name == "--stored-orientation") return flag(c.StoredOrientation, false);
    // Any name not handled above and not one of the four value options is rejected here, before
    // Value can consume an argument.
    if (name != "--index" && name != "--max-pixels" && name != "--format" && name != "--sample")
      return Fail("unknown option " + std::string(name));
    const auto value = Value(option);
    if (!value) return false;
    if (name == "--index") {
      const auto index = ParseInteger<int>(*value);
      // Negative indexes are refused; 0 is the first image.
      if (!index || *index < 0) return Fail("--index needs a whole number from 0: " + std::string(*value));
      c.Index = *index;
    } else if (name == "--max-pixels") {
      const auto pixels = ParseInteger<std::int64_t>(*value);
      if (!pixels || *pixels <= 0) return Fail("--max-pixels needs a positive number: " + std::string(*value));
      c.MaxPixels = *pixels;
    } else if (name == "--format") {
      if (*value != "hex" && *value != "rgb" && *value != "decimal")
        return Fail("--format is hex, rgb or decimal, not " + std::string(*value));
      c.Pick.Format = std::string(*value);
      seenPickOption_ = true;
    } else {
      const auto sample = ParseInteger<int>(*value);
      if (!sample || (*sample != 1 && *sample != 3 && *sample != 5))
        return Fail("--sample is 1, 3 or 5, not " + std::string(*value));
      c.Pick.Sample = *sample;
      seenPickOption_ = true;
    }
    return true;
  }

  // count excludes the subcommand, so operands[1] is FILE for every subcommand that passes its
  // count check.
  bool Operands(const std::vector<std::string_view>& operands) {
    if (operands.empty()) return Fail("a subcommand is required: info, decode, pick, stats or thumbnail");
    TCommand& c = result_.Command;
    const std::string_view sub = operands[0];
    const std::size_t count = operands.size() - 1;
    if (sub == "info") {
      c.Subcommand = TSubcommand::Info;
      if (count != 1) return Fail("info takes one FILE");
    } else if (sub == "decode") {
      c.Subcommand = TSubcommand::Decode;
      if (count != 2) return Fail("decode takes FILE and OUT");
      c.Out = std::string(operands[2]);
      const auto kind = OutputKindOf(c.Out);
      if (!kind) return Fail("OUT must end in .png or .pam");
      c.OutKind = *kind;
    } else if (sub == "pick") {
      c.Subcommand = TSubcommand::Pick;
      // pick needs FILE plus an even number of coordinates, at least two. "pick a.png 1 2 3 4" has
      // count 5 and gives Points 1, 2, 3, 4 in x, y order.
      if (count < 3) return Fail("pick takes FILE and at least one X Y pair");
      if ((count - 1) % 2 != 0) return Fail("pick takes X Y pairs");
      for (std::size_t i = 2; i < operands.size(); ++i) {
        const auto v = ParseInteger<int>(operands[i]);
        if (!v) return Fail("X and Y are whole numbers, not " + std::string(operands[i]));
        c.Points.push_back(*v);
      }
    } else if (sub == "stats") {
      c.Subcommand = TSubcommand::Stats;
      if (count != 5) return Fail("stats takes FILE X Y W H");
      int v[4] = {};
      for (std::size_t i = 0; i < 4; ++i) {
        const auto n = ParseInteger<int>(operands[2 + i]);
        if (!n) return Fail("X, Y, W and H are whole numbers, not " + std::string(operands[2 + i]));
        v[i] = *n;
      }
      // X and Y may be negative; only the width and height must be positive.
      if (v[2] <= 0 || v[3] <= 0) return Fail("W and H are at least 1");
      c.Region = {v[0], v[1], v[2], v[3]};
    } else if (sub == "thumbnail") {
      c.Subcommand = TSubcommand::Thumbnail;
      if (count != 3) return Fail("thumbnail takes FILE, OUT and SIZE");
      // OUT is always PNG, whatever its name: file managers pass a
      // temporary name of their own.
      c.Out = std::string(operands[2]);
      const auto size = ParseInteger<int>(operands[3]);
      if (!size || *size < 1 || *size > kMaxThumbnailSize)
        return Fail("SIZE is a whole number from 1 to " + std::to_string(kMaxThumbnailSize) + ", not " +
                    std::string(operands[3]));
      c.ThumbnailSize = *size;
    } else {
      return Fail("unknown subcommand " + std::string(sub) + ": use info, decode, pick, stats or thumbnail");
    }
    // Every branch that reaches this line has checked that count is at least 1, so operands[1]
    // exists.
    c.File = std::string(operands[1]);
    return true;
  }

  bool CheckOptions() {
    const TCommand& c = result_.Command;
    // This check runs before the --json rule, so a pick-only switch on another subcommand gets the
    // pick message.
    if (seenPickOption_ && c.Subcommand != TSubcommand::Pick)
      return Fail("--format, --sample, --native, --spaces and --compare belong to pick");
    if (jsonAsked_ && c.Subcommand != TSubcommand::Pick && c.Subcommand != TSubcommand::Stats)
      return Fail("--json and the other options of pick belong to pick (--json to stats too)");
    // --json was parsed into Pick.Json before the subcommand was known; for stats it moves to
    // StatsJson. The pick checks below are skipped, since the check above already refused every
    // other pick option.
    if (c.Subcommand == TSubcommand::Stats) {
      result_.Command.StatsJson = c.Pick.Json;
      result_.Command.Pick.Json = false;
      return true;
    }
    // Points holds the x, y pairs flat, so two points are four values.
    if (c.Pick.Compare && c.Points.size() != 4) return Fail("--compare takes exactly two X Y pairs");
    if (c.Pick.Json && !c.Pick.Format.empty()) return Fail("--json and --format exclude each other");
    // An Index of 0 cannot tell "--index 0" from no option, so an explicit --index 0 passes.
    if (c.Subcommand == TSubcommand::Thumbnail && (c.Index != 0 || c.StoredOrientation))
      return Fail("thumbnail shows the first image upright: --index and --stored-orientation do not apply");
    return true;
  }

  int argc_;
  const char* const* argv_;
  int next_ = 1;
  // Set by any option that only pick accepts; checked in CheckOptions once the subcommand is
  // known.
  bool seenPickOption_ = false;
  // Set by --json, which both pick and stats accept.
  bool jsonAsked_ = false;
  TParsedCommandLine result_;
};

}  // namespace

// A new parser is built for each call, so no state carries over between calls.
TParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::int64_t defaultMaxPixels) {
  return TParser(argc, argv, defaultMaxPixels).Parse();
}

// The text is a string literal, so the returned pointer stays valid for the whole program.
const char* HelpText() {
  return "Tintavo command-line tool: load an image the way the window does.\n"
         "\n"
         "Usage:\n"
         "  tintavo-cli [--max-pixels N] [--stored-orientation] info FILE [--index N]\n"
         "  tintavo-cli [--max-pixels N] [--stored-orientation] decode FILE OUT.png|OUT.pam [--index N]\n"
         "  tintavo-cli [--max-pixels N] [--stored-orientation] pick FILE X Y [X Y ...] [--index N]\n"
         "              [--json | --format hex|rgb|decimal] [--sample 1|3|5] [--native] [--spaces]\n"
         "  tintavo-cli [--max-pixels N] [--stored-orientation] pick FILE X1 Y1 X2 Y2 --compare [...]\n"
         "  tintavo-cli [--max-pixels N] [--stored-orientation] stats FILE X Y W H [--index N] [--json]\n"
         "  tintavo-cli [--max-pixels N] thumbnail FILE OUT SIZE\n"
         "\n"
         "Subcommands:\n"
         "  info      print the parameters record as JSON\n"
         "  decode    write the loaded image as PNG or PAM\n"
         "  pick      print what the window shows for pixels, one line per X Y pair\n"
         "  stats     print the count, mean, median, minimum, maximum and standard deviation\n"
         "            of each channel over a rectangle, in the file's stored terms (DICOM: rescaled)\n"
         "  thumbnail write a PNG of the first image whose longer side is at most SIZE;\n"
         "            nothing is written when the load fails\n"
         "\n"
         "Options (before or after the subcommand):\n"
         "  --max-pixels N  largest picture a load may build, in pixels\n"
         "  --index N       image, page or frame (0 = first)\n"
         "  --stored-orientation\n"
         "                  keep the rows in the order the file stores them; by default a\n"
         "                  picture with an orientation tag is turned upright, as the window shows it\n"
         "  --json          pick: one JSON object per point with its position, hex, sRGB\n"
         "  --format F      pick: print only hex (#RRGGBB), rgb (R, G, B) or decimal\n"
         "  --sample 3|5    pick: mean of the 3 x 3 or 5 x 5 pixels round each point inside the image\n"
         "  --native        pick: add the values in the file's own terms (16-bit, gray, index, CMYK ...)\n"
         "  --spaces        pick: add HSL, HSV, L*a*b*, LCh (D50), OKLab, OKLCH and CMYK ink\n"
         "  --compare       pick: after the two points, their Delta E 2000 and 76 and WCAG contrast\n"
         "  --json          stats: one JSON object\n"
         "  -h, --help      print this text\n"
         "\n"
         "Exit status: 0 success, 1 load failed, 2 usage error, 3 exception.\n";
}

}  // namespace tintavo::tools
