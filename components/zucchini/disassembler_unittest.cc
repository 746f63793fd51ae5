#include "components/zucchini/disassembler.h"

#include <vector>

#include "components/zucchini/disassembler_no_op.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

TEST(DisassemblerFactoryTest, NoOpKeepsWholeImage) {
  for (size_t size : {size_t{1}, size_t{4096}}) {
    std::vector<uint8_t> bytes(size, 0x5A);
    std::unique_ptr<Disassembler> d =
        MakeDisassemblerOfType(ByteView(bytes.data(), bytes.size()), kExeNoOp);
    ASSERT_TRUE(d);
    EXPECT_EQ(kExeNoOp, d->GetExeType());
    EXPECT_EQ("(Unknown)", d->GetExeTypeName());
    EXPECT_EQ(size, d->image().size());
    EXPECT_TRUE(d->GetReferenceGroups().empty());
  }
}

TEST(DisassemblerFactoryTest, UnknownAndUnsupportedCodesGiveNothing) {
  std::vector<uint8_t> bytes(64, 0);
  ByteView view(bytes.data(), bytes.size());
  // "NoOp" with its bytes reversed, the two known codes without a
  // disassembler, and 0.
  for (uint32_t code : {0x4E6F4F70u, uint32_t{kExeDex}, uint32_t{kExeZtf}, 0u})
    EXPECT_FALSE(MakeDisassemblerOfType(view, code)) << std::hex << code;
}

TEST(DisassemblerFactoryTest, RejectedBytesGiveNothing) {
  // Zeros are no PE image; the type comes from the patch, never from a
  // guess, so nothing else is tried.
  std::vector<uint8_t> bytes(4096, 0);
  ByteView view(bytes.data(), bytes.size());
  EXPECT_FALSE(MakeDisassemblerOfType(view, kExeWin32X86));
  EXPECT_FALSE(MakeDisassemblerOfType(view, kExeWin32X64));
}

TEST(ExecutableTypeTest, CodesAndVersions) {
  EXPECT_EQ(kExeNoOp, CastToExecutableType(0x704F6F4E));
  EXPECT_EQ(kExeZtf, CastToExecutableType(0x2046545A));
  EXPECT_FALSE(CastToExecutableType(0x704F6F4F));
  EXPECT_EQ(1, ExecutableTypeVersion(kExeElfArm64));
  EXPECT_EQ(1, ExecutableTypeVersion(kExeWin32X86));
  EXPECT_EQ(65535, ExecutableTypeVersion(kExeDex));
  EXPECT_EQ(65535, ExecutableTypeVersion(0x12345678));
}

}  // namespace
}  // namespace zucchini
