// Writes, at build time, the plugin's keys and MIME types from the format
// descriptors, so that they never need keeping:
//   plugin_lists metadata OUT.json
// (The thumbnailer entry is filled like the desktop entry, by desktop_entry.)
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "io/format_descriptor.h"
#include "qtplugin/claimed_formats.h"

namespace {

// Splits on ';' and drops empty items, so "A;;B;" gives {"A", "B"}; a null-free empty text gives
// no items.
std::vector<std::string> Split(const char* text) {
  std::vector<std::string> items;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ';');)
    if (!item.empty()) items.push_back(item);
  return items;
}

// Each byte goes through unsigned char before std::tolower, which keeps the call defined for bytes
// above 127.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Unique, in the descriptors' order.
void Append(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& item) {
  if (seen.insert(item).second) list.push_back(item);
}

// Joins the items quoted and comma-separated as they are: {"a", "b"} gives ["a", "b"], and no
// items give [].
std::string JsonList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? ", \"" : "\"") + items[i] + "\"";
  return text + "]";
}

// Keys start with the generic key, then each readable claimed format's lowercased extensions and
// its own extension; MIME types follow the same descriptor order, each value kept once. Returns 1
// when the file cannot be written.
int WriteMetadata(const char* out) {
  std::vector<std::string> keys, mimeTypes;
  std::set<std::string> seenKeys, seenTypes;
  Append(keys, seenKeys, tintavo::qtplugin::kGenericKey);
  for (const tintavo::io::TIEFormatDescriptor* format : tintavo::io::FormatDescriptors()) {
    if (!tintavo::io::HasReader(*format) || !tintavo::qtplugin::IsClaimed(format->FileType)) continue;
    for (const std::string& extension : Split(format->Extensions)) Append(keys, seenKeys, Lower(extension));
    // Only an own extension that starts with '.' is added, and without its dot.
    if (format->OwnExtension[0] == '.') Append(keys, seenKeys, format->OwnExtension + 1);
    for (const std::string& type : Split(format->MimeTypes)) Append(mimeTypes, seenTypes, type);
  }
  std::ofstream file(out);
  file << "{\n  \"Keys\": " << JsonList(keys) << ",\n  \"MimeTypes\": " << JsonList(mimeTypes) << "\n}\n";
  return file ? 0 : 1;
}

}  // namespace

// Only "metadata OUT.json" does anything; any other arguments print the usage and exit with 2.
int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "metadata" && argc == 3) return WriteMetadata(argv[2]);
  std::cerr << "usage: plugin_lists metadata OUT.json\n";
  return 2;
}
