// The heap buffer registry: HOB walk, node allocation, lookups.
#include "support/DxeFixture.h"

#include "dxe/heap/HeapRegistry.h"
#include "sim/Hob.h"

#include <cstring>

using sim::EventKind;

namespace {

// Builds a header that passes every filter by default: pool kind 0, active byte 1 and the expected
// signature. The reserved bytes 0xAB and 0xCD let a test check that the whole header reached the
// node.
HeapBufferHeader Header(UINT32 Handle, UINT32 Size, UINT8 PoolKind = 0, UINT8 Active = 1,
                        UINT32 Signature = kHeapBufferSignature) {
  return HeapBufferHeader{Signature, Handle, Size, PoolKind, Active, {0xAB, 0xCD}};
}

// Fills bytes counting up from Seed and wrapping at 256, so Payload(5, 0x10) gives 10 11 12 13 14.
// Different seeds give each buffer contents that memcmp can tell apart.
std::vector<uint8_t> Payload(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = (uint8_t)(Seed + Index);
  }
  return Bytes;
}

class HeapRegistryTest : public DxeFixture {
protected:
  // Installs the built HOB list as a configuration table before SetUpHeapBufferList runs, so the
  // walk finds it. With EndList false the list gets no end-of-list entry.
  void Start(const std::vector<sim::HobEntry> &Hobs, bool EndList = true) {
    B.Dxe.AddConfigurationTable(gEfiHobListGuid, sim::BuildHobList(B.Ram, Hobs, EndList));
    SetUpHeapBufferList();
  }
  HeapBufferRequest Find(UINT32 Handle, UINT32 *Result = nullptr) {
    // Size 0xFFFF and Pointer 1 are sentinels, so a test can see whether FindHeapBuffer overwrote
    // both outputs.
    HeapBufferRequest Request{Handle, 0xFFFF, (VOID *)1};
    UINT32 Found = FindHeapBuffer(&Request);
    if (Result != nullptr) {
      *Result = Found;
    }
    return Request;
  }
  // Walks from the head's ForwardLink around to the head itself, giving handles in list order. The
  // cast treats each link as the start of its HeapBufferNode.
  std::vector<UINT32> Handles() const {
    std::vector<UINT32> Out;
    for (LIST_ENTRY *Link = mActiveHeapBufferList->ForwardLink; Link != mActiveHeapBufferList;
         Link = Link->ForwardLink) {
      Out.push_back(((HeapBufferNode *)Link)->Header.Handle);
    }
    return Out;
  }
};

TEST_F(HeapRegistryTest, CopiesValidBuffersInOrderAndFindsTheFirstOfAHandle) {
  EFI_GUID Other = gHeapBufferHobGuid;
  // Flipping one bit of Data1 makes a GUID that differs from the registry's, so this HOB must be
  // passed over.
  Other.Data1 ^= 1;
  sim::HobEntry Foreign = sim::HeapBufferHob(Header(0x77, 4), Payload(4, 1));
  Foreign.Name = Other;
  Start({
      sim::HeapBufferHob(Header(0xA014, 5), Payload(5, 0x10)),
      sim::HeapBufferHob(Header(0x55, 3, 0, 0), Payload(3, 0)),                       // inactive
      sim::HeapBufferHob(Header(0x56, 3, 0, 2), Payload(3, 0)),                       // active byte 2
      sim::HeapBufferHob(Header(0x57, 3, 0, 1, 0x50414549), Payload(3, 0)),           // wrong signature
      Foreign,                                                                        // another GUID
      sim::HeapBufferHob(Header(0xA014, 2), Payload(2, 0x80)),                        // same handle again
      sim::HeapBufferHob(Header(0x10, 0), {}),                                        // empty buffer
  });
  // Of seven HOBs only three survive: both 0xA014 buffers in HOB order and the empty 0x10.
  // Inactive, active byte 2, a wrong signature and a foreign GUID are each dropped.
  EXPECT_EQ(Handles(), (std::vector<UINT32>{0xA014, 0xA014, 0x10}));
  EXPECT_EQ(B.Dxe.Count(gHeapBufferListProtocolGuid), 1u);
  EXPECT_EQ(B.Dxe.Find(gHeapBufferListProtocolGuid), &mHeapBufferListInterface);
  EXPECT_EQ(mHeapBufferListInterface.Revision, 1u);

  // Starting at 9 shows that the lookup really wrote the result.
  UINT32 Result = 9;
  HeapBufferRequest First = Find(0xA014, &Result);
  EXPECT_EQ(Result, kHeapBufferFound);
  // Size 5 rather than 2 shows the lookup returns the earlier of the two 0xA014 buffers.
  ASSERT_EQ(First.Size, 5u);
  EXPECT_EQ(0, std::memcmp(First.Pointer, Payload(5, 0x10).data(), 5));
  // The payload starts 32 bytes into its node, so stepping back 32 bytes reaches the copied
  // header.
  auto *Node = (HeapBufferNode *)((UINT8 *)First.Pointer - 32);
  EXPECT_EQ(Node->Header.Reserved[0], 0xAB) << "the whole 16-byte header is copied";
  EXPECT_EQ(Node->Header.Reserved[1], 0xCD);

  HeapBufferRequest Empty = Find(0x10, &Result);
  EXPECT_EQ(Result, kHeapBufferFound);
  EXPECT_EQ(Empty.Size, 0u);
  // An empty buffer still gets a node, so its pointer is non-null even though its size is 0.
  EXPECT_NE(Empty.Pointer, nullptr);
}

TEST_F(HeapRegistryTest, LookupOfAMissingHandleClearsTheOutputs) {
  Start({});
  UINT32 Result = 9;
  HeapBufferRequest Request = Find(0xA014, &Result);
  EXPECT_EQ(Result, kHeapBufferNotFound);
  EXPECT_EQ(Request.Size, 0u);
  EXPECT_EQ(Request.Pointer, nullptr);
}

TEST_F(HeapRegistryTest, PoolKindEightGoesToRuntimeData) {
  Start({sim::HeapBufferHob(Header(1, 8, 8), Payload(8, 0)), sim::HeapBufferHob(Header(2, 8, 7), Payload(8, 0)),
         sim::HeapBufferHob(Header(3, 8, 9), Payload(8, 0)), sim::HeapBufferHob(Header(4, 8, 0), Payload(8, 0))});
  std::vector<uint64_t> Types;
  for (const auto &E : Of(EventKind::PoolAllocated)) {
    Types.push_back(E.Value);
    // Each node takes payload plus 32 bytes: 8 + 32 = 40.
    EXPECT_EQ(E.B, 8u + 32u) << "a node is the payload plus 32 bytes";
  }
  // Only pool kind 8 selects runtime data; kinds 7, 9 and 0 all fall back to boot services data.
  EXPECT_EQ(Types, (std::vector<uint64_t>{EfiRuntimeServicesData, EfiBootServicesData, EfiBootServicesData,
                                          EfiBootServicesData}));
}

TEST_F(HeapRegistryTest, NoHobListRegistersNothing) {
  // With no HOB list installed, setup still installs the protocol once but registers no buffer.
  SetUpHeapBufferList();
  EXPECT_EQ(mHobList, nullptr);
  EXPECT_TRUE(Handles().empty());
  EXPECT_EQ(B.Dxe.Count(gHeapBufferListProtocolGuid), 1u);
}

TEST_F(HeapRegistryTest, AZeroLengthHobEndsTheWalk) {
  sim::HobEntry Broken = sim::HeapBufferHob(Header(2, 4), Payload(4, 0));
  Broken.Length = 0;
  Start({sim::HeapBufferHob(Header(1, 4), Payload(4, 0)), Broken, sim::HeapBufferHob(Header(3, 4), Payload(4, 0))});
  // Handle 3 follows the zero-length HOB and is never reached.
  EXPECT_EQ(Handles(), std::vector<UINT32>{1});
}

TEST_F(HeapRegistryTest, AnUnterminatedListEndsWhereTheHobsEnd) {
  Start({sim::HeapBufferHob(Header(1, 4), Payload(4, 0))}, /*EndList=*/false);
  EXPECT_EQ(Handles(), std::vector<UINT32>{1});
}

TEST_F(HeapRegistryTest, ABufferLargerThanItsHobIsNotRegistered) {
  // Size claims 64 bytes, the HOB carries 8: copying would read past the HOB.
  // The rest sit at the bound, which is the HOB's own length less the 40
  // bytes before the payload: exactly at it is taken, one byte past it not.
  Start({
      sim::HeapBufferHob(Header(1, 64), Payload(8, 0)),
      sim::HeapBufferHob(Header(2, 8), Payload(8, 0)),
      sim::HeapBufferHob(Header(3, 15), Payload(16, 0x30)),     // one byte inside a 56-byte HOB
      sim::HeapBufferHob(Header(4, 16), Payload(16, 0x30)),     // its last byte
      sim::HeapBufferHob(Header(5, 17), Payload(16, 0x30)),     // one byte outside
      sim::HeapBufferHob(Header(6, 0), {}),                     // a 40-byte HOB holds an empty buffer
      sim::HeapBufferHob(Header(7, 1), {}),                     // and nothing more
      sim::HeapBufferHob(Header(8, 0xFFD0), Payload(0xFFD0, 0)), // a 0xFFF8-byte HOB, filled
      sim::HeapBufferHob(Header(9, 0xFFD1), Payload(0xFFD0, 0)), // one byte more than it holds
  });
  // For handle 8, a payload of 0xFFD0 plus the 40 leading bytes makes a 0xFFF8-byte HOB, so a size
  // of 0xFFD0 just fits and 0xFFD1 does not.
  EXPECT_EQ(Handles(), (std::vector<UINT32>{2, 3, 4, 6, 8}));
  HeapBufferRequest Full = Find(4);
  ASSERT_EQ(Full.Size, 16u);
  EXPECT_EQ(0, std::memcmp(Full.Pointer, Payload(16, 0x30).data(), 16)) << "the payload's last byte is copied too";
}

class NodeAllocationFailure : public HeapRegistryTest,
                              public ::testing::WithParamInterface<std::tuple<UINT8, uint32_t, uint32_t>> {};

TEST_P(NodeAllocationFailure, IsFatalWithThePoolKindsCodeAndSkipsTheBuffer) {
  // Each parameter gives the header's pool kind, the pool type its node is allocated from, and the
  // fatal code expected when that allocation fails.
  auto [PoolKind, PoolType, Code] = GetParam();
  B.DebugAgentAnswer = 1;
  // Only the first allocation may fail here; the registered handle 2 shows the second one
  // succeeded.
  B.Dxe.Faults = {{"AllocatePool", {}, PoolType, 1, EFI_OUT_OF_RESOURCES}};
  Start({sim::HeapBufferHob(Header(1, 4, PoolKind), Payload(4, 0)),
         sim::HeapBufferHob(Header(2, 4, PoolKind), Payload(4, 0))});
  EXPECT_EQ(FatalCodes(), std::vector<uint32_t>{Code});
  EXPECT_EQ(Handles(), std::vector<UINT32>{2}) << "the failed buffer is skipped, the next one registered";
}

INSTANTIATE_TEST_SUITE_P(PoolKinds, NodeAllocationFailure,
                         ::testing::Values(std::make_tuple(UINT8(8), uint32_t(EfiRuntimeServicesData), 0x70177u),
                                           std::make_tuple(UINT8(0), uint32_t(EfiBootServicesData), 0x70180u)),
                         [](const auto &Info) {
                           // Names each instance from its pool type, so the two show as
                           // RuntimePool and BootPool.
                           return std::get<1>(Info.param) == EfiRuntimeServicesData ? std::string("RuntimePool")
                                                                                     : std::string("BootPool");
                         });

TEST_F(HeapRegistryTest, AddNodeReportsUnsupportedAndLinksNothingWhenTheHaltReturns) {
  B.DebugAgentAnswer = 1;
  B.Dxe.Faults = {{"AllocatePool", {}, {}, 0, EFI_OUT_OF_RESOURCES}};
  // Run without a HOB list, setup only prepares the empty list that AddHeapBufferNode would link
  // into.
  SetUpHeapBufferList();
  HeapBufferHeader H = Header(5, 4);
  // A sentinel pointer, checked below to show the failed call leaves the caller's output
  // unchanged.
  HeapBufferNode *Node = (HeapBufferNode *)0x1234;
  EXPECT_EQ(AddHeapBufferNode(&H, &Node), EFI_UNSUPPORTED);
  EXPECT_EQ(Node, (HeapBufferNode *)0x1234);
  EXPECT_TRUE(Handles().empty());
}

} // namespace
