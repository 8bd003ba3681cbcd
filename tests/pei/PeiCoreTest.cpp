// The virtual board's PEI core behaves as the module relies on: callbacks on
// installation (also for a PPI installed before the registration), lookup by
// instance, descriptor lists checked before anything is installed, and the
// Setup variable read with the size rules of GetVariable.
#include "PeiFixture.h"

namespace {

class PeiCoreTest : public PeiFixture {};

// This is a global because RecordNotify is a plain function pointer with no place to hold test
// state; the test that uses it clears it first.
std::vector<std::string> gNotified;

// Each test PPI here is a pointer to a const char *, so one dereference of the PPI pointer gives
// its name.
EFI_STATUS EFIAPI RecordNotify(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  gNotified.push_back(*(const char **)Ppi);
  return EFI_SUCCESS;
}

const EFI_GUID kTestGuid = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Registering after an install runs the callback at once for the instance already present, then
// again for each later install.
TEST_F(PeiCoreTest, CallbackRunsForEachInstallAndForOneAlreadyInstalled) {
  gNotified.clear();
  const char *First = "first";
  const char *Second = "second";
  B.Pei.InstallInterface(kTestGuid, &First);
  EFI_PEI_NOTIFY_DESCRIPTOR Notify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      &kTestGuid, RecordNotify};
  EXPECT_EQ(B.Pei.Services.NotifyPpi(B.Pei.PeiServices(), &Notify), EFI_SUCCESS);
  EXPECT_EQ(gNotified, std::vector<std::string>{"first"});
  B.Pei.InstallInterface(kTestGuid, &Second);
  EXPECT_EQ(gNotified, (std::vector<std::string>{"first", "second"}));
}

// Instance 1 is the second install, so indices count from 0 in install order; index 2 is past the
// end and gives EFI_NOT_FOUND, and a null descriptor pointer is accepted.
TEST_F(PeiCoreTest, LocateFindsEachInstanceInInstallationOrder) {
  int One = 1, Two = 2;
  B.Pei.InstallInterface(kTestGuid, &One);
  B.Pei.InstallInterface(kTestGuid, &Two);
  VOID *Ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  EXPECT_EQ(B.Pei.Services.LocatePpi(B.Pei.PeiServices(), &kTestGuid, 1, &Descriptor, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &Two);
  EXPECT_EQ(Descriptor->Ppi, &Two);
  EXPECT_EQ(B.Pei.Services.LocatePpi(B.Pei.PeiServices(), &kTestGuid, 2, nullptr, &Ppi), EFI_NOT_FOUND);
}

TEST_F(PeiCoreTest, BadDescriptorListsInstallNothing) {
  int Value = 0;
  // The first entry lacks the terminate bit and the second lacks the PPI flag, so the list is
  // refused and neither entry is installed.
  EFI_PEI_PPI_DESCRIPTOR NoPpiFlag[2] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kTestGuid, &Value},
                                         {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kTestGuid, &Value}};
  EXPECT_EQ(B.Pei.Services.InstallPpi(B.Pei.PeiServices(), NoPpiFlag), EFI_INVALID_PARAMETER);
  // A list that never says it ends is refused rather than walked forever.
  std::vector<EFI_PEI_PPI_DESCRIPTOR> Endless(100, {EFI_PEI_PPI_DESCRIPTOR_PPI, &kTestGuid, &Value});
  EXPECT_EQ(B.Pei.Services.InstallPpi(B.Pei.PeiServices(), Endless.data()), EFI_INVALID_PARAMETER);
  // The count stays 0 after both refusals, so a bad list installs nothing, not even its valid
  // leading entries.
  EXPECT_EQ(B.Pei.Count(kTestGuid), 0u);
}

// A 4028-byte buffer against a 5000-byte variable gets EFI_BUFFER_TOO_SMALL with Size set to 5000;
// a second call with that size succeeds, and a name one character short is not found.
TEST_F(PeiCoreTest, GetVariableReportsTheSizeItNeeds) {
  Describe(R"({"setup": {"size": 5000, "bytes": {"4999": 7}}})");
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI &Variable = B.Pei.Platform.Variable;
  std::vector<uint8_t> Buffer(5000);
  UINTN Size = 4028;
  EXPECT_EQ(Variable.GetVariable(&Variable, u"Setup", &gSetupVariableGuid, nullptr, &Size, Buffer.data()),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5000u);
  UINT32 Attributes = 0;
  EXPECT_EQ(Variable.GetVariable(&Variable, u"Setup", &gSetupVariableGuid, &Attributes, &Size, Buffer.data()),
            EFI_SUCCESS);
  EXPECT_EQ(Buffer[4999], 7);
  EXPECT_EQ(Variable.GetVariable(&Variable, u"Setu", &gSetupVariableGuid, nullptr, &Size, Buffer.data()),
            EFI_NOT_FOUND);
}

TEST_F(PeiCoreTest, PeiSectionErrorsNameThePath) {
  // Returns the Path of the thrown DescriptionError, a $-rooted JSON path with array indices in
  // brackets, or "no error" if parsing succeeds.
  auto Error = [](const std::string &Pei) {
    try {
      sim::ParseBoardDescription("b.json", "{\"pei\": " + Pei + "}");
    } catch (const sim::DescriptionError &E) {
      return E.Path;
    }
    return std::string("no error");
  };
  EXPECT_EQ(Error(R"({"sequence": ["boardI2cPpi", "i2c"]})"), "$.pei.sequence[1]");
  EXPECT_EQ(Error(R"({"straps": {"a": 256}})"), "$.pei.straps.a");
  EXPECT_EQ(Error(R"({"setup": {"size": 10, "bytes": {"10": 1}}})"), "$.pei.setup.bytes.10");
  EXPECT_EQ(Error(R"({"bmc": {"failStatus": "EFI_BROKEN"}})"), "$.pei.bmc.failStatus");
  EXPECT_EQ(Error(R"({"faults": [{"service": "FreePool"}]})"), "$.pei.faults[0].service");
  EXPECT_EQ(Error(R"({"straps": {"c": 1}})"), "$.pei.straps.c");
}

} // namespace
