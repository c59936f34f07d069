#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tintavo::test {

// A scratch folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Writes `bytes` to a file of that name inside the folder; returns its path.
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);

// The bytes of tests/fixtures/<family>/<name>; empty when it cannot be read.
std::vector<std::uint8_t> FixtureBytes(const std::string& family, const std::string& name);

}  // namespace tintavo::test
