// Reading phases and activities off a run's trace.
#include "BootStory.h"
#include "HexText.h"


namespace boardsim {

const char *const kStoryRows[] = {"BMC attempts", "stalls", "debug output", "S3", "post codes"};
const size_t kStoryRowCount = sizeof kStoryRows / sizeof kStoryRows[0];

namespace {

std::string Printable(const std::vector<uint8_t> &Bytes) {
  std::string Out;
  for (uint8_t C : Bytes) {
    if (C >= 0x20 && C < 0x7F) {
      Out += (char)C;
    }
  }
  return Out;
}

using text::Hex;

} // namespace

std::vector<BootStory> StoriesOf(const BootRun &Run) {
  std::vector<BootStory> Stories;
  for (size_t Index = 0; Index < Run.Boots.size(); Index++) {
    const sim::BootRecord &Boot = Run.Boots[Index];
    BootStory S;
    S.Number = Boot.Number;
    S.EndUs = Boot.TimeUs;
    S.End = sim::EndName(Boot.How);
    if (Boot.Halt) {
      S.EndDetail = "code " + Hex(Boot.Halt->Code);
    }
    unsigned Attempt = 0;
    size_t Order = 0;
    for (const sim::Event &E : Run.Boards[Index]->Log.All()) {
      Order++;
      size_t Before = S.Phases.size() + S.Activities.size();
      switch (E.Kind) {
      case sim::EventKind::Phase:
        if (!S.Phases.empty()) {
          S.Phases.back().EndUs = E.TimeUs;
        }
        S.Phases.push_back({"phase", E.Text, E.TimeUs, E.TimeUs});
        break;
      case sim::EventKind::Stall:
        S.Activities.push_back({"stalls", "stall " + std::to_string(E.Value) + " us", E.TimeUs - std::min(E.TimeUs, E.Value),
                                E.TimeUs});
        break;
      case sim::EventKind::PpiCall:
        if (E.Text.rfind("BmcTransportPpi", 0) == 0) {
          S.Activities.push_back({"BMC attempts", "attempt " + std::to_string(++Attempt), E.TimeUs, E.TimeUs});
        }
        break;
      case sim::EventKind::DebugText:
        S.Activities.push_back({"debug output", E.Text + ": " + Printable(E.Bytes), E.TimeUs, E.TimeUs});
        break;
      case sim::EventKind::SmmMessage:
        S.Activities.push_back({"S3", "S3 close: SMM message, " + std::to_string(E.Value) + " bytes", E.TimeUs, E.TimeUs});
        break;
      case sim::EventKind::NotifyRun:
        if (E.Text.rfind("QelS3", 0) == 0) {
          S.Activities.push_back({"S3", E.Text, E.TimeUs, E.TimeUs});
        }
        break;
      case sim::EventKind::PostCode:
        S.Activities.push_back({"post codes", Hex(E.Value), E.TimeUs, E.TimeUs});
        break;
      case sim::EventKind::ImageFault:
        S.EndDetail = E.Text;
        break;
      default: break;
      }
      if (S.Phases.size() + S.Activities.size() != Before) {
        (E.Kind == sim::EventKind::Phase ? S.Phases : S.Activities).back().Order = Order;
      }
    }
    if (!S.Phases.empty()) {
      S.Phases.back().EndUs = S.EndUs;
    }
    Stories.push_back(std::move(S));
  }
  return Stories;
}

} // namespace boardsim
