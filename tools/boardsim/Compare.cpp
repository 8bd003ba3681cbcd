// Two builds of the images compared over a suite of boards.
#include "Compare.h"
#include "Commands.h"
#include "Disassembly.h"
#include "HexText.h"
#include "Snapshot.h"
#include "TextDiff.h"

#include "emu/Dwarf.h"
#include "emu/Profile.h"
#include "sim/Board.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

namespace boardsim {

namespace {

namespace fs = std::filesystem;

// Where each event of a boot was made: the image instruction that was
// executing when the board recorded it (an access, or the call of a
// service), with the call sites that led there; or the board itself.
class EventSites : public emu::ExecutionObserver {
public:
  struct Site {
    bool InImage = false;
    emu::Which Image = emu::Which::Dxe;
    uint64_t Rva = 0;
    std::vector<uint64_t> Callers; // call sites, innermost first
  };

  // Collects each image's function start addresses, PEI in slot 0 and DXE in slot 1, and sorts
  // them so that Executed can use binary_search to test whether an instruction begins a function.
  // An image without debug info keeps an empty list, so no frames or callers are ever recorded for
  // it.
  EventSites(const emu::DebugInfo *Pei, const emu::DebugInfo *Dxe) {
    const emu::DebugInfo *Infos[2] = {Pei, Dxe};
    for (int Index = 0; Index < 2; Index++) {
      if (Infos[Index] != nullptr) {
        for (const emu::DebugInfo::Function &F : Infos[Index]->Functions) {
          Starts[Index].push_back(F.Low);
        }
        std::sort(Starts[Index].begin(), Starts[Index].end());
      }
    }
  }

  void CallStarts(emu::Which Image, const std::string &, unsigned Depth) override {
    // What the board recorded before a call from outside is its own; inside
    // a service, it is the service the image called.
    Flush(Depth == 0 ? nullptr : &Last);
    // A call from outside starts with an empty stack and a Last whose InImage is false. The first
    // function entered then gets kNoSite as its call site, and events logged before its first
    // instruction go to the board.
    if (Depth == 0) {
      Stack.clear();
      Last = {};
      Last.Image = Image;
    }
  }
  // Events logged between the last instruction of a call and its end go to that instruction. At
  // depth 0 the state is then dropped, so nothing carries over into the next outside call.
  void CallEnds(emu::Which, unsigned Depth) override {
    Flush(&Last);
    if (Depth == 0) {
      Stack.clear();
      Last = {};
    }
  }
  void Executed(emu::Which Image, uint64_t Rva, uint64_t StackPointer) override {
    // Whatever the board logged since the previous instruction was caused by that instruction (an
    // access, or a service it called), so it gets Last before Last moves on.
    Flush(&Last);
    // The stack grows down, so a frame whose entry stack pointer lies below the current one has
    // returned. Example: frames entered at SP 0x7f00 and 0x7e80; executing at SP 0x7f00 pops the
    // second frame and keeps the first, because 0x7f00 is not above 0x7f00.
    while (!Stack.empty() && StackPointer > Stack.back().EntrySp) {
      Stack.pop_back();
    }
    const std::vector<uint64_t> &S = Starts[Image == emu::Which::Pei ? 0 : 1];
    // At a function start a frame is pushed. Its call site is the previous instruction when that
    // ran in the same image, which is the call that led here; otherwise it is kNoSite.
    if (std::binary_search(S.begin(), S.end(), Rva)) {
      if (!Stack.empty() && Stack.back().EntrySp == StackPointer) {
        // a tail call, or a loop back to the start: the frame stays
      } else {
        Stack.push_back({StackPointer, Last.InImage && Last.Image == Image ? Last.Rva : kNoSite});
      }
    }
    // The current instruction becomes Last, the site for anything the board logs before the next
    // report.
    Last.InImage = true;
    Last.Image = Image;
    Last.Rva = Rva;
  }

  // The sites of a board's events, one per event (the board's own past the
  // last the images made).
  std::vector<Site> Take(const sim::Board &B) {
    // Moves B's sites out and forgets them. Padding to the log's size gives each event logged
    // after the last flush a default Site, that is, the board's own. Example: 4 sites and 6 events
    // make events 4 and 5 board events.
    std::vector<Site> Out = std::move(Sites[&B]);
    Sites.erase(&B);
    Out.resize(B.Log.All().size());
    return Out;
  }
  void Clear() { Sites.clear(); }

private:
  // Marks a frame that was entered from outside the image, which adds no caller.
  static constexpr uint64_t kNoSite = ~0ull;
  struct Frame {
    uint64_t EntrySp;
    uint64_t CallSite; // kNoSite: entered from the board
  };

  // The events recorded since the last flush were made at At (nullptr: by
  // the board).
  void Flush(const Site *At) {
    // Sites are kept per board by its address, for whichever board Board::Current reports at the
    // moment of the flush.
    sim::Board &B = sim::Board::Current();
    std::vector<Site> &Of = Sites[&B];
    size_t Count = B.Log.All().size();
    // No events have been logged since the last flush, so there is nothing to attribute.
    if (Of.size() >= Count) {
      return;
    }
    Site S;
    // Callers are gathered innermost first by walking the stack from its top. Frames entered from
    // the board add none.
    if (At != nullptr && At->InImage) {
      S = *At;
      for (auto It = Stack.rbegin(); It != Stack.rend(); ++It) {
        if (It->CallSite != kNoSite) {
          S.Callers.push_back(It->CallSite);
        }
      }
    }
    // Only the new tail is filled; events already attributed keep their site. Example: 3 sites and
    // a log of 5 events give events 3 and 4 the site S.
    Of.resize(Count, S);
  }

  std::vector<uint64_t> Starts[2];
  // Open frames, keyed by the stack pointer at entry, with the innermost last.
  std::vector<Frame> Stack;
  Site Last;
  // Per-board sites, by index of the event in that board's log.
  std::map<const sim::Board *, std::vector<Site>> Sites;
};

// Hands each report of the processors to the profile and the sites.
class Both : public emu::ExecutionObserver {
public:
  // Keeps references, so A and B must outlive this object. Each report reaches First before
  // Second.
  Both(emu::ExecutionObserver &A, emu::ExecutionObserver &B) : First(A), Second(B) {}
  void CallStarts(emu::Which Image, const std::string &What, unsigned Depth) override {
    First.CallStarts(Image, What, Depth);
    Second.CallStarts(Image, What, Depth);
  }
  void CallEnds(emu::Which Image, unsigned Depth) override {
    First.CallEnds(Image, Depth);
    Second.CallEnds(Image, Depth);
  }
  void Executed(emu::Which Image, uint64_t Rva, uint64_t StackPointer) override {
    First.Executed(Image, Rva, StackPointer);
    Second.Executed(Image, Rva, StackPointer);
  }

private:
  emu::ExecutionObserver &First, &Second;
};

// One build: its images under the emulator, watched for the profile and the
// sites of the events, with what names their code.
struct Build {
  std::string PeiFile, DxeFile;
  std::optional<emu::DebugInfo> PeiInfo, DxeInfo;
  // Profiler and Sites are given pointers into this same object's PeiInfo and DxeInfo; Watcher
  // feeds both of them.
  std::unique_ptr<emu::Profile> Profiler;
  std::unique_ptr<EventSites> Sites;
  std::unique_ptr<Both> Watcher;
  BootOptions Way;
  // The images as laid out in memory, for the bytes of an instruction.
  std::vector<uint8_t> PeiMemory, DxeMemory;
  uint64_t PeiBase = 0, DxeBase = 0; // where RVA 0 lies in them

  // An empty Pei or Dxe path selects the image named by emu::DefaultImageOptions.
  Build(const std::string &Pei, const std::string &Dxe) {
    emu::ImageOptions Shipped = emu::DefaultImageOptions();
    PeiFile = Pei.empty() ? Shipped.PeiImage : Pei;
    DxeFile = Dxe.empty() ? Shipped.DxeImage : Dxe;
    // Without a debug twin the linker map still names functions; lines and
    // the profile's functions are then unknown.
    auto Read = [](const std::string &Image) -> std::optional<emu::DebugInfo> {
      // Any exception, whether the twin is missing or unreadable, leaves the image without debug
      // info instead of failing the build.
      try {
        return emu::DebugInfo::Read(emu::DebugTwinOf(Image));
      } catch (const std::exception &) { // none, or one that cannot be read
        return std::nullopt;
      }
    };
    PeiInfo = Read(PeiFile);
    DxeInfo = Read(DxeFile);
    const emu::DebugInfo *P = PeiInfo ? &*PeiInfo : nullptr, *D = DxeInfo ? &*DxeInfo : nullptr;
    Profiler = std::make_unique<emu::Profile>(P, D);
    Sites = std::make_unique<EventSites>(P, D);
    Watcher = std::make_unique<Both>(*Profiler, *Sites);
    // The boot options carry Watcher, so each boot run with Way reports to both the profile and
    // the sites.
    Way = ImageBoot(PeiFile, DxeFile, nullptr, Watcher.get());
    const emu::ImageSet &Set = *Way.Images;
    auto LayOut = [](const emu::Image &I, uint64_t At, std::vector<uint8_t> &Memory, uint64_t &Base) {
      // Memory starts zeroed, and LayOut writes the image into it as if it were placed at address
      // At.
      Memory.assign(I.MemorySize(), 0);
      I.LayOut(Memory.data(), At);
      Base = I.BaseFor(At) - At; // RVA 0 lies this far past the first byte (wraps when before it)
    };
    LayOut(Set.Pei, Set.Options.Layout.PeiImage, PeiMemory, PeiBase);
    LayOut(Set.Dxe, Set.Options.Layout.DxeImage, DxeMemory, DxeBase);
  }

  const emu::DebugInfo *Info(bool Pei) const {
    const std::optional<emu::DebugInfo> &I = Pei ? PeiInfo : DxeInfo;
    return I ? &*I : nullptr;
  }

  // The function and source line of code at Rva.
  void Name(bool Pei, uint64_t Rva, std::string &Function, std::string &File, uint32_t &Line) const {
    if (const emu::DebugInfo *I = Info(Pei)) {
      if (const emu::DebugInfo::Function *F = I->FunctionAt(Rva)) {
        Function = F->Name;
      }
      // Requires Rows to be ordered by Address. upper_bound finds the first row starting past Rva,
      // so the row before it is the last one starting at or below Rva. It counts only when Rva
      // lies below its End and its file index is in range; otherwise File and Line stay as they
      // were passed in.
      auto Row = std::upper_bound(I->Rows.begin(), I->Rows.end(), Rva,
                                  [](uint64_t A, const emu::DebugInfo::Row &R) { return A < R.Address; });
      if (Row != I->Rows.begin() && Rva < (--Row)->End && Row->File < I->Files.size()) {
        File = SourceName(I->Files[Row->File]);
        Line = Row->Line;
      }
    }
    // Without a function from the debug info, the image's linker map describes Rva. Function is
    // only ever set, never cleared, so callers pass empty strings.
    if (Function.empty()) {
      Function = (Pei ? Way.Images->PeiMap : Way.Images->DxeMap).Describe(Rva);
    }
  }

  CodePlace Place(const EventSites::Site &S) const {
    CodePlace P;
    if (!S.InImage) {
      return P;
    }
    bool Pei = S.Image == emu::Which::Pei;
    P.InImage = true;
    P.Image = Pei ? "PEI" : "DXE";
    P.Rva = S.Rva;
    const std::vector<uint8_t> &Memory = Pei ? PeiMemory : DxeMemory;
    // This is the offset into the laid-out copy. With a wrapped Base the sum wraps back into
    // range, and an Rva lying before the first byte wraps to a large value that the size check
    // rejects. Example: Base 0x400 and Rva 0x10 give offset 0x410.
    uint64_t Offset = S.Rva + (Pei ? PeiBase : DxeBase);
    if (Offset < Memory.size()) {
      // Reads at most 15 bytes, the longest x86 instruction, and fewer near the end of the image.
      Instruction I = Disassemble(Memory.data() + Offset, std::min<size_t>(15, Memory.size() - Offset), S.Rva, !Pei);
      P.Instruction = I.Text;
      P.Bytes = I.Bytes;
    }
    Name(Pei, S.Rva, P.Function, P.File, P.Line);
    // Each caller is named with the same lookup as the place itself, in the same image.
    for (uint64_t Site : S.Callers) {
      CodePlace::Call C;
      C.Rva = Site;
      Name(Pei, Site, C.Function, C.File, C.Line);
      P.CalledFrom.push_back(C);
    }
    return P;
  }
};

// Expands the paths. A directory gives its *.json files; anything else, even a path that does not
// exist, is kept as given and fails later, when it is loaded. A directory with no board files adds
// a Bad entry, so those entries come before every compared board.
std::vector<std::string> BoardFiles(const std::vector<std::string> &Paths, std::vector<BoardComparison> &Bad) {
  std::vector<std::string> Files;
  for (const std::string &Path : Paths) {
    std::error_code Error;
    if (!fs::is_directory(Path, Error)) {
      Files.push_back(Path);
      continue;
    }
    std::vector<std::string> In = BoardFilesIn(Path);
    if (In.empty()) {
      BoardComparison B;
      B.Board = Path;
      B.How = BoardComparison::Result::Bad;
      B.Note = "no board files (*.json) in this directory";
      Bad.push_back(B);
    }
    Files.insert(Files.end(), In.begin(), In.end());
  }
  return Files;
}

// The event a log line shows, as the index of a boot and of the event in it.
bool EventOf(const LogLine &Line, const BootRun &Run, size_t &Boot, size_t &Index) {
  // Source points into one boot's event vector. A log line without one maps to no event.
  if (Line.Source == nullptr) {
    return false;
  }
  for (Boot = 0; Boot < Run.Boards.size(); Boot++) {
    const std::vector<sim::Event> &All = Run.Boards[Boot]->Log.All();
    // The pointer range test finds the boot whose log holds the event, which depends on the logs
    // not having moved since the lines were made. On failure, Boot ends equal to the number of
    // boards.
    if (!All.empty() && Line.Source >= &All.front() && Line.Source <= &All.back()) {
      Index = (size_t)(Line.Source - &All.front());
      return true;
    }
  }
  return false;
}

// The figures and sites of one board's run with one build.
struct Booted {
  BootRun Run;
  std::vector<LogLine> Log;
  std::vector<std::vector<EventSites::Site>> Sites; // per boot
  // Figures for this run alone, since they are taken right after the boot.
  emu::Profile::Figures Profile;
};

Booted BootWith(Build &B, const BoardSource &Board) {
  Booted Out;
  // Sites left over from an earlier board are dropped before the boot so that they cannot mix in.
  B.Sites->Clear();
  Out.Run = BootBoard(Board.Description, B.Way);
  if (Out.Run.Boots.empty()) {
    // A run with no boot at all is reported as a board-file error at $.maxBoots, which
    // CompareBuilds turns into a bad board.
    throw sim::DescriptionError(Board.Label, "$.maxBoots", "at least one boot");
  }
  Out.Profile = B.Profiler->Take();
  // Sites are taken in the order of Run.Boards, so Sites[i] belongs to boot i, which is what
  // EventOf's Boot indexes.
  for (const sim::Board *Each : Out.Run.Boards) {
    Out.Sites.push_back(B.Sites->Take(*Each));
  }
  Out.Log = SnapshotLog(Board, Out.Run);
  return Out;
}

// Line is a zero-based index into Run.Log. Any step that finds no event gives an empty CodePlace,
// which every report shows as made by the board.
CodePlace PlaceOfLine(const Build &B, const Booted &Run, size_t Line) {
  size_t Boot = 0, Index = 0;
  if (Line >= Run.Log.size() || !EventOf(Run.Log[Line], Run.Run, Boot, Index) || Boot >= Run.Sites.size() ||
      Index >= Run.Sites[Boot].size()) {
    return {};
  }
  return B.Place(Run.Sites[Boot][Index]);
}

// Merges exclusive costs per (image, function); a function present on one side only keeps, on the
// other side, the value a new FunctionCost starts with. Unchanged functions are dropped, and the
// rest are ordered by the size of their change. Example: base 100 and new 70 (30) rank after base
// 5 and new 50 (45).
void CompareFunctions(const emu::Profile::Figures &Base, const emu::Profile::Figures &New, size_t Most,
                      BoardComparison &Out) {
  Out.BaseInstructions = Base.Total;
  Out.NewInstructions = New.Total;
  std::map<std::pair<std::string, std::string>, BoardComparison::FunctionCost> Costs;
  for (const emu::Profile::Cost &C : Base.Functions) {
    auto &F = Costs[{C.Image, C.Function}];
    F.Image = C.Image;
    F.Function = C.Function;
    F.Base = C.Exclusive;
  }
  for (const emu::Profile::Cost &C : New.Functions) {
    auto &F = Costs[{C.Image, C.Function}];
    F.Image = C.Image;
    F.Function = C.Function;
    F.New = C.Exclusive;
  }
  std::vector<BoardComparison::FunctionCost> Changed;
  for (const auto &[Key, F] : Costs) {
    if (F.Base != F.New) {
      Changed.push_back(F);
    }
  }
  // Takes the absolute difference by subtracting the smaller value, which avoids unsigned wrap.
  // The stable sort keeps ties in map order, by image and then by function.
  auto Size = [](const BoardComparison::FunctionCost &F) { return F.Base > F.New ? F.Base - F.New : F.New - F.Base; };
  std::stable_sort(Changed.begin(), Changed.end(), [&](const auto &A, const auto &B) { return Size(A) > Size(B); });
  // Keeps the Most largest changes and counts the rest; a Most of 0 leaves every change out.
  if (Changed.size() > Most) {
    Out.FunctionsLeftOut = Changed.size() - Most;
    Changed.resize(Most);
  }
  Out.Functions = std::move(Changed);
}

BoardComparison CompareBoard(const std::string &File, Build &Base, Build &New, const CompareOptions &Options) {
  BoardComparison Out;
  Out.Board = File;
  BoardSource Board = LoadBoard(File);
  // The same loaded board is booted with the base build first, then the new one.
  Booted Old = BootWith(Base, Board);
  Booted Now = BootWith(New, Board);
  CompareFunctions(Old.Profile, Now.Profile, Options.MostFunctions, Out);
  std::vector<std::string> OldLines = PlainLines(Old.Log);
  // The base log takes the place of a stored snapshot for FirstDifference, which is why its
  // end-of-snapshot wording is renamed below.
  std::optional<LogDifference> D = FirstDifference(OldLines, Now.Log);
  if (!D) {
    return Out;
  }
  Out.How = BoardComparison::Result::Changed;
  Out.Line = D->Line;
  Out.Boot = D->Boot;
  Out.Event = D->Event;
  Out.BaseLine = D->Stored == "(the snapshot ends)" ? "(the log ends)" : D->Stored;
  Out.NewLine = D->Seen;
  // D->Line counts from 1 and the log index from 0. A D->Line of 0 would wrap to a huge index,
  // which PlaceOfLine answers with an empty place.
  Out.BasePlace = PlaceOfLine(Base, Old, D->Line - 1);
  Out.NewPlace = PlaceOfLine(New, Now, D->Line - 1);
  Out.Diff = UnifiedDiff(OldLines, PlainLines(Now.Log), File + " (base)", File + " (new)");
  // The diff is cut to DiffLines, and the count of lines dropped is kept for the reports.
  if (Out.Diff.size() > Options.DiffLines) {
    Out.DiffLeftOut = Out.Diff.size() - Options.DiffLines;
    Out.Diff.resize(Options.DiffLines);
  }
  return Out;
}

// A count of bytes of a size report; a number too long for one counts as 0
// (the report is then no report of an image).
uint64_t Bytes(const std::string &Digits) {
  // Up to 18 digits always fit in 64 bits, so stoull cannot overflow here. Every caller passes a
  // non-empty run of digits only, so it cannot throw either.
  return Digits.size() > 18 ? 0 : std::stoull(Digits);
}

// The size report built beside an image (cmake/ImageSizeReport.cmake): bytes
// per subsystem, code and data together. Empty when there is none.
std::map<std::string, uint64_t> SizeReport(const std::string &Image) {
  std::map<std::string, uint64_t> Rows;
  std::error_code Error;
  // On error, file_size returns the largest value, so a missing file already fails the size test.
  // Anything over 1 MiB counts as no report.
  if (fs::file_size(Image + ".sizes", Error) > (1u << 20) || Error) {
    return Rows; // none, or far larger than a report of an image
  }
  std::ifstream In(Image + ".sizes");
  std::string Line;
  bool Table = false;
  while (std::getline(In, Line)) {
    // The last row: "headers, relocations, alignment" and its bytes.
    if (Table && Line.find("headers, relocations, alignment") != std::string::npos) {
      // Takes the digits after the last non-digit. Example: "headers, relocations, alignment
      // 4096" keeps 4096. A line that ends in a non-digit adds nothing.
      size_t Digits = Line.find_last_not_of("0123456789");
      if (Digits != std::string::npos && Digits + 1 < Line.size()) {
        Rows["(headers, relocations, alignment)"] = Bytes(Line.substr(Digits + 1));
      }
      continue;
    }
    std::istringstream Words(Line);
    std::vector<std::string> W;
    for (std::string Word; Words >> Word;) {
      W.push_back(Word);
    }
    // A row starting with the word subsystem opens the table; every line before it is ignored.
    if (W.size() >= 2 && W[0] == "subsystem") {
      Table = true;
      continue;
    }
    if (!Table || W.size() < 2 || W.back().find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Only rows of exactly four words count, keyed by their first word. A subsystem that appears
    // twice keeps its later bytes.
    if (W.size() == 4) {
      Rows[W[0]] = Bytes(W.back());
    }
  }
  return Rows;
}

// Returns 0 when the file cannot be sized, so a missing image shows as 0 bytes instead of stopping
// the comparison.
uint64_t FileSize(const std::string &Path) {
  std::error_code Error;
  uint64_t Size = fs::file_size(Path, Error);
  return Error ? 0 : Size;
}

void CompareSizes(const std::string &Base, const std::string &New, Comparison &C) {
  std::string Name = fs::path(New).filename().string();
  // The whole file always gets a row, changed or not. Both sides are labelled with the new image's
  // file name.
  C.Sizes.push_back({Name, "(file)", FileSize(Base), FileSize(New)});
  std::map<std::string, uint64_t> Old = SizeReport(Base), Now = SizeReport(New);
  for (const auto &[Which, Rows] : {std::pair{Base, &Old}, std::pair{New, &Now}}) {
    if (Rows->empty()) {
      C.SizeNotes.push_back(Which + ": no size report beside it (" + Which + ".sizes)");
    }
  }
  // Subsystems are compared only when both reports exist; the notes above already say which one is
  // missing.
  if (Old.empty() || Now.empty()) {
    return;
  }
  // A subsystem found in one report only counts as 0 on the other side, because a new pair starts
  // zeroed. Only rows that differ are listed.
  std::map<std::string, std::pair<uint64_t, uint64_t>> Both;
  for (const auto &[Subsystem, Bytes] : Old) {
    Both[Subsystem].first = Bytes;
  }
  for (const auto &[Subsystem, Bytes] : Now) {
    Both[Subsystem].second = Bytes;
  }
  for (const auto &[Subsystem, Bytes] : Both) {
    if (Bytes.first != Bytes.second) {
      C.Sizes.push_back({Name, Subsystem, Bytes.first, Bytes.second});
    }
  }
}

std::string Signed(uint64_t Base, uint64_t New) {
  // Subtracts the smaller value from the larger, so no unsigned wrap occurs. Example: 10 and 7
  // give "-3"; equal values give "+0".
  return New >= Base ? "+" + std::to_string(New - Base) : "-" + std::to_string(Base - New);
}

std::string Change(uint64_t Base, uint64_t New) {
  // Example: Base 10 and New 7 give "10 -> 7 (-3)".
  return std::to_string(Base) + " -> " + std::to_string(New) + " (" + Signed(Base, New) + ")";
}

std::string Where(const std::string &Function, const std::string &File, uint32_t Line) {
  std::string Text = Function.empty() ? "(no function)" : Function;
  // A Line of 0 means the line is unknown, so the file is left out as well.
  if (Line != 0) {
    Text += " (" + File + ":" + std::to_string(Line) + ")";
  }
  return Text;
}

// A place as lines of text: the instruction, its function and line, the
// calls that led there.
std::vector<std::string> PlaceLines(const CodePlace &P) {
  if (!P.InImage) {
    return {"made by the board itself, not by an instruction of the images"};
  }
  std::vector<std::string> Out;
  // An instruction that could not be read shows its bytes alone, with no disassembly before them.
  std::string Instruction = P.Image + " " + text::Hex(P.Rva) + ": " +
                            (P.Instruction.empty() ? "" : P.Instruction + "  ") + "[" + P.Bytes + "]";
  Out.push_back(Instruction);
  Out.push_back("in " + Where(P.Function, P.File, P.Line));
  for (const CodePlace::Call &C : P.CalledFrom) {
    Out.push_back("called from " + Where(C.Function, C.File, C.Line));
  }
  return Out;
}

// The first frame of a place in the firmware's own code, past the seam's
// functions (arch/) that make every access: where to look first.
std::string FirmwareFrame(const CodePlace &P) {
  // rfind at position 0 is a starts-with test. It matches because SourceName shortens paths to
  // begin at arch/, dxe/, pei/ or include/.
  if (P.File.rfind("arch/", 0) != 0) {
    return Where(P.Function, P.File, P.Line);
  }
  for (const CodePlace::Call &C : P.CalledFrom) {
    if (C.File.rfind("arch/", 0) != 0) {
      return Where(C.Function, C.File, C.Line);
    }
  }
  // When every frame lies under arch/, the place itself is shown.
  return Where(P.Function, P.File, P.Line);
}

nlohmann::json PlaceJson(const CodePlace &P) {
  if (!P.InImage) {
    return {{"madeBy", "board"}};
  }
  nlohmann::json Calls = nlohmann::json::array();
  for (const CodePlace::Call &C : P.CalledFrom) {
    Calls.push_back({{"rva", C.Rva}, {"function", C.Function}, {"file", C.File}, {"line", C.Line}});
  }
  return {{"madeBy", "image"},  {"image", P.Image},       {"rva", P.Rva},   {"instruction", P.Instruction},
          {"bytes", P.Bytes},   {"function", P.Function}, {"file", P.File}, {"line", P.Line},
          {"calledFrom", Calls}};
}

size_t Count(const Comparison &C, BoardComparison::Result R) {
  return (size_t)std::count_if(C.Boards.begin(), C.Boards.end(), [&](const BoardComparison &B) { return B.How == R; });
}

std::string Totals(const Comparison &C) {
  // Example: "3 boards: 2 same, 1 changed", with ", 1 bad" added only when there are bad boards.
  std::string Text = std::to_string(C.Boards.size()) + (C.Boards.size() == 1 ? " board: " : " boards: ") +
                     std::to_string(Count(C, BoardComparison::Result::Same)) + " same, " +
                     std::to_string(Count(C, BoardComparison::Result::Changed)) + " changed";
  if (size_t Bad = Count(C, BoardComparison::Result::Bad)) {
    Text += ", " + std::to_string(Bad) + " bad";
  }
  return Text;
}

} // namespace

std::string SourceName(const std::string &Path) {
  std::vector<std::string> Parts;
  for (const fs::path &Part : fs::path(Path)) {
    Parts.push_back(Part.string());
  }
  // Scans from the last component backwards, so the deepest marker wins. The final component is
  // never a marker, so a file named pei stays a file name. Example: /src/fw/dxe/pci/Scan.c becomes
  // dxe/pci/Scan.c.
  for (size_t Index = Parts.size(); Index-- > 0;) {
    const std::string &P = Parts[Index];
    if (Index + 1 < Parts.size() && (P == "dxe" || P == "pei" || P == "arch" || P == "include")) {
      std::string Out;
      for (size_t Rest = Index; Rest < Parts.size(); Rest++) {
        Out += (Out.empty() ? "" : "/") + Parts[Rest];
      }
      return Out;
    }
  }
  // With no marker, only the file name is kept; an empty path comes back as given.
  return Parts.empty() ? Path : Parts.back();
}

bool Comparison::Changed() const {
  return std::any_of(Boards.begin(), Boards.end(),
                     [](const BoardComparison &B) { return B.How == BoardComparison::Result::Changed; });
}

bool Comparison::Bad() const {
  return std::any_of(Boards.begin(), Boards.end(),
                     [](const BoardComparison &B) { return B.How == BoardComparison::Result::Bad; });
}

Comparison CompareBuilds(const std::vector<std::string> &Paths, const CompareOptions &Options) {
  Build Base(Options.BasePei, Options.BaseDxe);
  Build New(Options.NewPei, Options.NewDxe);
  Comparison C;
  C.BasePei = Base.PeiFile;
  C.BaseDxe = Base.DxeFile;
  C.NewPei = New.PeiFile;
  C.NewDxe = New.DxeFile;
  // BoardFiles adds the bad directories to C.Boards first, so they lead every report.
  for (const std::string &File : BoardFiles(Paths, C.Boards)) {
    try {
      C.Boards.push_back(CompareBoard(File, Base, New, Options));
    } catch (const sim::DescriptionError &Error) {
      BoardComparison B;
      B.Board = File;
      B.How = BoardComparison::Result::Bad;
      B.Note = "at " + Error.Path + ": expected " + Error.Expected;
      C.Boards.push_back(B);
    }
  }
  // Sizes are compared after all boards, PEI first and then DXE, each with its own file row.
  CompareSizes(C.BasePei, C.NewPei, C);
  CompareSizes(C.BaseDxe, C.NewDxe, C);
  return C;
}

std::string CompareText(const Comparison &C) {
  std::ostringstream Out;
  Out << "base: " << C.BasePei << ", " << C.BaseDxe << "\n";
  Out << "new:  " << C.NewPei << ", " << C.NewDxe << "\n\n";
  for (const BoardComparison &B : C.Boards) {
    if (B.How == BoardComparison::Result::Bad) {
      Out << "BAD     " << B.Board << "\n        " << B.Note << "\n";
      continue;
    }
    if (B.How == BoardComparison::Result::Same) {
      Out << "same    " << B.Board;
      if (B.BaseInstructions != B.NewInstructions) {
        Out << " (instructions executed " << Change(B.BaseInstructions, B.NewInstructions) << ")";
      }
      Out << "\n";
      continue;
    }
    Out << "CHANGED " << B.Board << "\n";
    Out << "        first difference: line " << B.Line << ", boot " << B.Boot;
    // An event number of 0 is not printed.
    if (B.Event != 0) {
      Out << ", event " << B.Event;
    }
    Out << "\n          base: " << B.BaseLine << "\n          new:  " << B.NewLine << "\n";
    Out << "        where it starts in the code:\n";
    // The label "new " carries a trailing space so that its lines align with those of "base".
    for (const auto &[Name, Place] : {std::pair{"base", &B.BasePlace}, std::pair{"new ", &B.NewPlace}}) {
      std::vector<std::string> Lines = PlaceLines(*Place);
      for (size_t Index = 0; Index < Lines.size(); Index++) {
        Out << "          " << (Index == 0 ? std::string(Name) + ": " : "      ") << Lines[Index] << "\n";
      }
    }
    Out << "        log diff:\n";
    for (const std::string &Line : B.Diff) {
      Out << "          " << Line << "\n";
    }
    if (B.DiffLeftOut != 0) {
      Out << "          ... " << B.DiffLeftOut << " more lines of the diff\n";
    }
    Out << "        instructions executed: " << Change(B.BaseInstructions, B.NewInstructions) << "\n";
    for (const BoardComparison::FunctionCost &F : B.Functions) {
      Out << "          " << F.Image << " " << F.Function << ": " << Change(F.Base, F.New) << "\n";
    }
    if (B.FunctionsLeftOut != 0) {
      Out << "          ... " << B.FunctionsLeftOut << " more functions\n";
    }
  }
  Out << "\nimage size (bytes, base -> new):\n";
  for (const SizeChange &S : C.Sizes) {
    Out << "  " << S.Image << " " << S.Subsystem << ": " << Change(S.Base, S.New) << "\n";
  }
  for (const std::string &Note : C.SizeNotes) {
    Out << "  " << Note << "\n";
  }
  Out << "\n" << Totals(C) << "\n";
  return Out.str();
}

std::string CompareMarkdown(const Comparison &C) {
  // Table cells hold text whose | and backquotes would break the table.
  auto Cell = [](std::string Text) {
    std::string Out;
    for (char Ch : Text) {
      if (Ch == '|') {
        Out += "\\|";
      } else if (Ch == '`') {
        Out += "'";
      } else {
        Out += Ch;
      }
    }
    return Out;
  };
  std::ostringstream Out;
  Out << "## What the change does, board by board\n\n" << Totals(C) << ".\n\n";
  // The boards that changed (or could not be read) in a table; the many
  // that stayed the same in a list a reader opens when he wants it.
  std::string SameBoards;
  bool Table = false;
  for (const BoardComparison &B : C.Boards) {
    if (B.How == BoardComparison::Result::Same) {
      SameBoards += "- `" + Cell(B.Board) + "`";
      if (B.BaseInstructions != B.NewInstructions) {
        SameBoards += " (instructions executed " + Change(B.BaseInstructions, B.NewInstructions) + ")";
      }
      SameBoards += "\n";
      continue;
    }
    // The table header is written only once the first board that is not the same appears, so a
    // suite where every board is the same has no empty table.
    if (!Table) {
      Out << "| board | result | first difference (new) | where it starts (new) |\n|---|---|---|---|\n";
      Table = true;
    }
    Out << "| `" << Cell(B.Board) << "` | ";
    if (B.How == BoardComparison::Result::Bad) {
      Out << "bad board file | " << Cell(B.Note) << " | |\n";
    } else {
      // Points at the first frame outside arch/ in the new build; a place not in the images is
      // shown as the board.
      std::string Where = B.NewPlace.InImage ? FirmwareFrame(B.NewPlace) : "the board";
      Out << "**changed** | line " << B.Line << ": `" << Cell(B.NewLine) << "` | " << Cell(Where) << " |\n";
    }
  }
  // The list of boards that stayed the same goes inside a collapsed block, with its own count
  // taken over all boards.
  if (!SameBoards.empty()) {
    size_t Same = Count(C, BoardComparison::Result::Same);
    Out << (Table ? "\n" : "") << "<details><summary>The same with both builds: " << Same
        << (Same == 1 ? " board" : " boards") << "</summary>\n\n" << SameBoards << "\n</details>\n";
  }
  // A second pass gives each changed board its own section, in the same order as the table.
  for (const BoardComparison &B : C.Boards) {
    if (B.How != BoardComparison::Result::Changed) {
      continue;
    }
    Out << "\n### `" << B.Board << "`\n\n";
    Out << "First difference at line " << B.Line << ", boot " << B.Boot;
    if (B.Event != 0) {
      Out << ", event " << B.Event;
    }
    Out << ".\n\n```\nbase: " << B.BaseLine << "\nnew:  " << B.NewLine << "\n```\n\n";
    for (const auto &[Name, Place] : {std::pair{"base", &B.BasePlace}, std::pair{"new", &B.NewPlace}}) {
      Out << "Where it starts in the " << Name << " build:\n\n```\n";
      for (const std::string &Line : PlaceLines(*Place)) {
        Out << Line << "\n";
      }
      Out << "```\n\n";
    }
    Out << "```diff\n";
    for (const std::string &Line : B.Diff) {
      Out << Line << "\n";
    }
    if (B.DiffLeftOut != 0) {
      Out << "... " << B.DiffLeftOut << " more lines of the diff\n";
    }
    Out << "```\n\n";
    Out << "Instructions executed: " << Change(B.BaseInstructions, B.NewInstructions) << ".\n";
    if (!B.Functions.empty()) {
      Out << "\n| image | function | base | new | change |\n|---|---|---:|---:|---:|\n";
      for (const BoardComparison::FunctionCost &F : B.Functions) {
        Out << "| " << F.Image << " | `" << Cell(F.Function) << "` | " << F.Base << " | " << F.New << " | "
            << Signed(F.Base, F.New) << " |\n";
      }
      if (B.FunctionsLeftOut != 0) {
        Out << "\n... and " << B.FunctionsLeftOut << " more functions.\n";
      }
    }
  }
  Out << "\n### Image size (bytes)\n\n| image | subsystem | base | new | change |\n|---|---|---:|---:|---:|\n";
  for (const SizeChange &S : C.Sizes) {
    Out << "| " << S.Image << " | " << Cell(S.Subsystem) << " | " << S.Base << " | " << S.New << " | "
        << Signed(S.Base, S.New) << " |\n";
  }
  for (const std::string &Note : C.SizeNotes) {
    Out << "\n" << Cell(Note) << "\n";
  }
  return Out.str();
}

nlohmann::json CompareJson(const Comparison &C) {
  nlohmann::json Boards = nlohmann::json::array();
  for (const BoardComparison &B : C.Boards) {
    // Indexed by the numeric value of Result, so this order must match the enum's order: Same,
    // Changed, Bad.
    static const char *const kResults[] = {"same", "changed", "bad board file"};
    nlohmann::json J = {{"board", B.Board}, {"result", kResults[(int)B.How]}};
    // A bad board carries only its name, its result and its note; there are no figures to report.
    if (B.How == BoardComparison::Result::Bad) {
      J["note"] = B.Note;
      Boards.push_back(J);
      continue;
    }
    J["instructions"] = {{"base", B.BaseInstructions}, {"new", B.NewInstructions}};
    nlohmann::json Functions = nlohmann::json::array();
    for (const BoardComparison::FunctionCost &F : B.Functions) {
      Functions.push_back({{"image", F.Image}, {"function", F.Function}, {"base", F.Base}, {"new", F.New}});
    }
    J["functions"] = Functions;
    J["functionsLeftOut"] = B.FunctionsLeftOut;
    // Boards that are the same get instruction and function figures, but no difference, places or
    // diff.
    if (B.How == BoardComparison::Result::Changed) {
      J["firstDifference"] = {{"line", B.Line}, {"boot", B.Boot}, {"event", B.Event},
                              {"base", B.BaseLine}, {"new", B.NewLine}};
      J["where"] = {{"base", PlaceJson(B.BasePlace)}, {"new", PlaceJson(B.NewPlace)}};
      J["diff"] = B.Diff;
      J["diffLeftOut"] = B.DiffLeftOut;
    }
    Boards.push_back(J);
  }
  nlohmann::json Sizes = nlohmann::json::array();
  for (const SizeChange &S : C.Sizes) {
    Sizes.push_back({{"image", S.Image}, {"subsystem", S.Subsystem}, {"base", S.Base}, {"new", S.New}});
  }
  return {{"base", {{"pei", C.BasePei}, {"dxe", C.BaseDxe}}},
          {"new", {{"pei", C.NewPei}, {"dxe", C.NewDxe}}},
          {"boards", Boards},
          {"sizes", Sizes},
          {"sizeNotes", C.SizeNotes},
          {"same", Count(C, BoardComparison::Result::Same)},
          {"changed", Count(C, BoardComparison::Result::Changed)},
          {"bad", Count(C, BoardComparison::Result::Bad)}};
}

} // namespace boardsim
