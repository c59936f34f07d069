#pragma once

#include <stdexcept>
#include <string>

namespace tintavo::io {

// The named exceptions of the loading path. Readers never catch them; they
// reach the caller of LoadFile, whose message display shows what() as is.
class EIEError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Cannot open file "%s". %s": the full path, then the system's error text.
class EFOpenError : public EIEError {
 public:
  EFOpenError(const std::string& fullPath, const std::string& systemText);
};

// A checked read that got fewer bytes than asked for.
class EReadError : public EIEError {
 public:
  EReadError() : EIEError("Stream read error") {}
};

// A metafile the player cannot use.
class EInvalidGraphic : public EIEError {
 public:
  EInvalidGraphic() : EIEError("Metafile is not valid") {}
};

class EUnsupportedPixelFormat : public EIEError {
 public:
  EUnsupportedPixelFormat() : EIEError("Unsupported pixel format") {}
};

// ": Out of memory in <where>".
class EIEOutOfMemory : public EIEError {
 public:
  explicit EIEOutOfMemory(const std::string& where) : EIEError(": Out of memory in " + where) {}
};

}  // namespace tintavo::io
