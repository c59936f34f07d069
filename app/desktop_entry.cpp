// Writes the desktop entry (and the thumbnailer entry) from its template at
// build time, with the MIME types of every format the program reads as their
// descriptors name them, so that a new format reaches file managers without
// a second list to keep.
// Usage: desktop_entry TEMPLATE OUT
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "io/format_descriptor.h"

namespace {

std::string MimeTypeList() {
  std::string list;
  std::set<std::string> seen;
  for (const tintavo::io::TIEFormatDescriptor* format : tintavo::io::FormatDescriptors()) {
    if (!tintavo::io::HasReader(*format)) continue;
    std::stringstream types(format->MimeTypes);
    for (std::string type; std::getline(types, type, ';');)
      if (!type.empty() && seen.insert(type).second) list += type + ";";
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: desktop_entry TEMPLATE OUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  std::string entry = text.str();
  const std::string key = "@MIME_TYPES@";
  const std::size_t at = entry.find(key);
  if (!in || at == std::string::npos) {
    std::cerr << argv[1] << ": no " << key << " in the template\n";
    return 1;
  }
  entry.replace(at, key.size(), MimeTypeList());
  std::ofstream out(argv[2]);
  out << entry;
  return out ? 0 : 1;
}
