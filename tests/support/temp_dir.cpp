/*
 * Gives tests a scratch folder and whole-file reads. TempDir makes a unique folder under the
 * system temporary directory, Write stores byte files in it and returns their paths, and the
 * destructor removes the folder with its contents.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tintavo::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tintavo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the string's own buffer, so afterwards pattern holds the
  // created folder's name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  const auto file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file.string();
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
  return Write(name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, because the failed stream's iterator
  // equals the end iterator.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> FixtureBytes(const std::string& family, const std::string& name) {
  return ReadFileBytes(std::string(TINTAVO_FIXTURES) + "/" + family + "/" + name);
}

}  // namespace tintavo::test
