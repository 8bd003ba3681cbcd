// The image runner lays out the board's tables from member lists of its own;
// each list must cover the board's native record exactly, or the copy would
// read past the record or leave members out.
#include "emu/Services.h"

#include "BoardPpis.h"
#include "sim/SetupItems.h"
#include "uefi/Pcd.h"
#include "uefi/Pei.h"
#include "uefi/Smm.h"
#include "uefi/SystemTable.h"

#include <gtest/gtest.h>

namespace {

uint64_t NativeSize(const emu::Shape &S) { return S.HeaderBytes + 8 * S.Members.size() + (S.TrailingGuid ? 16 : 0); }

struct NativeRecord {
  const char *Name;
  const emu::Shape &Shape;
  size_t Size;
};

class ServiceShapeTest : public ::testing::TestWithParam<NativeRecord> {};

TEST_P(ServiceShapeTest, CoversTheBoardsRecordExactly) { EXPECT_EQ(NativeSize(GetParam().Shape), GetParam().Size); }

using K = sim::BoardInterface;
INSTANTIATE_TEST_SUITE_P(
    Records, ServiceShapeTest,
    ::testing::Values(NativeRecord{"BootServices", emu::BootServicesShape(), sizeof(EFI_BOOT_SERVICES)},
                      NativeRecord{"PeiServices", emu::PeiServicesShape(), sizeof(EFI_PEI_SERVICES)},
                      NativeRecord{"PcdProtocol", emu::ShapeOf(K::PcdProtocol), sizeof(PCD_PROTOCOL)},
                      NativeRecord{"PcdPpi", emu::ShapeOf(K::PcdPpi), sizeof(PCD_PPI)},
                      NativeRecord{"SetupItemControl", emu::ShapeOf(K::SetupItemControlProtocol),
                                   sizeof(sim::SetupItemControl::Interface)},
                      NativeRecord{"SmmCommunication", emu::ShapeOf(K::SmmCommunicationProtocol),
                                   sizeof(EFI_SMM_COMMUNICATION_PROTOCOL)},
                      NativeRecord{"ReadOnlyVariable2", emu::ShapeOf(K::ReadOnlyVariable2Ppi),
                                   sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI)},
                      NativeRecord{"Stall", emu::ShapeOf(K::StallPpi), sizeof(EFI_PEI_STALL_PPI)},
                      NativeRecord{"Smbus2", emu::ShapeOf(K::Smbus2Ppi), sizeof(EFI_PEI_SMBUS2_PPI)},
                      NativeRecord{"BmcTransport", emu::ShapeOf(K::BmcTransportPpi), sizeof(BmcTransportPpi)},
                      NativeRecord{"BoardI2c", emu::ShapeOf(K::BoardI2cPpi), sizeof(BoardI2cPpi)},
                      NativeRecord{"ChannelTable", emu::ShapeOf(K::ChannelTablePpi), sizeof(ChannelTablePpi)},
                      NativeRecord{"ChannelProgram", emu::ShapeOf(K::ChannelProgramPpi), sizeof(ChannelProgramPpi)}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A status keeps its meaning across the widths: errors keep their error bit
// and code, warnings and success pass unchanged.
TEST(ServiceStatusTest, NarrowsAndWidensByTheErrorBit) {
  EXPECT_EQ(emu::NarrowStatus(EFI_DEVICE_ERROR), 0x80000007u);
  EXPECT_EQ(emu::WidenStatus(0x80000007u), EFI_DEVICE_ERROR);
  EXPECT_EQ(emu::NarrowStatus(EFI_WARN_UNKNOWN_GLYPH), 1u);
  EXPECT_EQ(emu::WidenStatus(emu::NarrowStatus(EFI_SUCCESS)), EFI_SUCCESS);
}

} // namespace
