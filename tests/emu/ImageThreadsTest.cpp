// Boots on more than one thread: the image way runs two boards at once, each
// thread with an image set (and so processors) of its own; a processor used
// from another thread than the one that made it is refused with a message.
#include "ImageRunnerFixture.h"

#include <stdexcept>
#include <thread>

namespace {

sim::BoardDescription DefaultBoard() { return sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/default.json"); }

// What a boot shows, without the addresses of the board's RAM (boards alive
// at once lie in different arena slots).
std::vector<std::string> Shape(const emutest::BootRun &Run) {
  std::vector<std::string> Out;
  for (const auto &Trace : Run.Raw) {
    for (const sim::Event &E : Trace) {
      Out.push_back(std::to_string((int)E.Kind) + " " + std::to_string(E.TimeUs) + " " + std::to_string(E.Count));
    }
  }
  return Out;
}

TEST(ImageThreads, TwoThreadsBootTwoBoardsAtOnce) {
  const sim::BoardDescription Board = DefaultBoard();
  emutest::BootRun Alone = emutest::Boot(Board, &emutest::Shipped());
  ASSERT_EQ(Alone.Boots.back().How, sim::BootRecord::End::Completed);
  std::vector<emutest::BootRun> Runs(2 * 3);
  auto Worker = [&](int First) {
    emu::ImageSet Images(emutest::BuiltImages());
    for (int Index = First; Index < First + 3; Index++) {
      Runs[Index] = emutest::Boot(Board, &Images);
    }
  };
  std::thread Other(Worker, 3);
  Worker(0);
  Other.join();
  for (const emutest::BootRun &Run : Runs) {
    ASSERT_FALSE(Run.Boots.empty());
    EXPECT_EQ(Run.Boots.back().How, sim::BootRecord::End::Completed);
    EXPECT_EQ(Shape(Run), Shape(Alone));
  }
}

TEST(ImageThreads, AProcessorServesTheThreadThatMadeIt) {
  emu::ImageSet Images(emutest::BuiltImages());
  const sim::BoardDescription Board = DefaultBoard();
  ASSERT_EQ(emutest::Boot(Board, &Images).Boots.back().How, sim::BootRecord::End::Completed);
  std::string Refused;
  std::thread Other([&] {
    try {
      emutest::Boot(Board, &Images);
    } catch (const std::logic_error &Error) {
      Refused = Error.what();
    }
  });
  Other.join();
  EXPECT_NE(Refused.find("an image processor is used by a thread other than the one that made it"), std::string::npos)
      << Refused;
  EXPECT_EQ(emutest::Boot(Board, &Images).Boots.back().How, sim::BootRecord::End::Completed)
      << "the processors still serve their own thread";
}

} // namespace
