/*
 * Cross-checks the format descriptor list against the handler table and the registry. Each
 * descriptor's type code must appear once and have a handler row whose reader presence matches. A
 * registry entry must exist unless the descriptor lacks a full name, or is marked to register only
 * with a reader and has none; an entry that exists must copy the name and extensions and set
 * InternalFormat exactly when a reader exists.
 */
#include <gtest/gtest.h>

#include <set>

#include "io/format_descriptor.h"
#include "io/format_table.h"
#include "io/registry.h"

namespace tintavo::io {
namespace {

// One descriptor per type code, and every part of the program finds it.
TEST(FormatList, EachTypeHasOneDescriptorThatTheFrontAndRegistryUse) {
  std::set<int> codes;
  for (const TIEFormatDescriptor* format : FormatDescriptors()) {
    // insert reports false in .second when the code was already seen.
    EXPECT_TRUE(codes.insert(format->FileType).second) << "type " << format->FileType << " listed twice";
    const TIEFormatHandlers* row = FindFormatHandlers(format->FileType);
    ASSERT_NE(row, nullptr) << format->FileType;
    EXPECT_EQ(HasReader(*row), HasReader(*format)) << format->FileType;
    const TIEFileFormatInfo* entry = FindByCode(format->FileType);
    if (format->FullName == nullptr || (format->RegisterOnlyWithReader && !HasReader(*format))) {
      EXPECT_EQ(entry, nullptr) << format->FileType;
    } else {
      ASSERT_NE(entry, nullptr) << format->FileType;
      EXPECT_EQ(entry->FullName, format->FullName);
      EXPECT_EQ(entry->Extensions, format->Extensions);
      EXPECT_EQ(entry->InternalFormat, HasReader(*format));
    }
  }
}

}  // namespace
}  // namespace tintavo::io
