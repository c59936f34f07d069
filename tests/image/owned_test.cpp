#include "image/owned.h"

#include <gtest/gtest.h>

#include <memory>

namespace tintavo::image {
namespace {

// Stand-ins for a C library's release functions, in the shapes libraries
// use: the object, the owner's address, and an untyped handle.
struct TThing {
  int Id = 0;
};
int gReleased = 0;  // Id of the last object released, 0 for none
int gCalls = 0;

void ReleaseThing(TThing* thing) {
  ++gCalls;
  gReleased = thing->Id;
}
void ReleaseThingAndClear(TThing** thing) {
  ++gCalls;
  gReleased = (*thing)->Id;
  *thing = nullptr;
}
void ReleaseHandle(void* handle) {
  ++gCalls;
  gReleased = static_cast<TThing*>(handle)->Id;
}

class OwnedTest : public ::testing::Test {
 protected:
  void SetUp() override { gReleased = gCalls = 0; }
};

TEST_F(OwnedTest, ReleasesTheObjectOnceAtScopeExit) {
  TThing thing{7};
  {
    TOwned<TThing, ReleaseThing> owned(&thing);
    EXPECT_EQ(gCalls, 0);
  }
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(gReleased, 7);
}

TEST_F(OwnedTest, HandsReleaseFunctionsThatClearTheOwnerTheAddress) {
  TThing thing{8};
  { TOwned<TThing, ReleaseThingAndClear> owned(&thing); }
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(gReleased, 8);
}

// An untyped handle's address would convert to void* as well: the handle
// itself must go to the function.
TEST_F(OwnedTest, HandsAnUntypedHandleItself) {
  TThing thing{9};
  { TOwned<void, ReleaseHandle> owned(&thing); }
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(gReleased, 9);
}

// Shared owners call their deleter even for null; C release functions
// never see it.
TEST_F(OwnedTest, NeverReleasesNull) {
  { std::shared_ptr<TThing> shared(static_cast<TThing*>(nullptr), TFreeWith<ReleaseThing>{}); }
  { std::shared_ptr<TThing> shared(static_cast<TThing*>(nullptr), TFreeWith<ReleaseThingAndClear>{}); }
  { TOwned<TThing, ReleaseThing> owned; }
  EXPECT_EQ(gCalls, 0);
}

}  // namespace
}  // namespace tintavo::image
