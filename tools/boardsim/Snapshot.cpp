// Boards' snapshots: the stored log and where a boot parts from it.
#include "Snapshot.h"

#include <algorithm>
#include <filesystem>

namespace boardsim {

std::vector<LogLine> SnapshotLog(const BoardSource &Board, const BootRun &Run) {
  LogOptions Options;
  // Only Comparable is set, so the log stays quiet and keeps its time column, while events are
  // reconciled so that the compiled-in firmware and the images give the same lines.
  Options.Comparable = true;
  return ReadableLog(Board, Run, Options);
}

std::string SnapshotText(const std::vector<LogLine> &Lines) {
  std::string Text;
  for (const LogLine &Line : Lines) {
    // Every line, the last included, ends with a line feed, so SplitLines on this text gives back
    // the same lines with no empty one at the end.
    Text += Line.Text + "\n";
  }
  return Text;
}

std::string SnapshotPathOf(const std::string &BoardFile) {
  if (BoardFile == "-") {
    return "";
  }
  std::filesystem::path File(BoardFile);
  // For example "boards/x.json" gives "boards/snapshots/x.log".
  return (File.parent_path() / "snapshots" / File.stem()).string() + ".log";
}

std::vector<std::string> SnapshotsWithoutBoards(const std::string &Directory) {
  namespace fs = std::filesystem;
  std::vector<std::string> Stale;
  std::error_code Error;
  // A missing snapshots folder or any error ends the loop, leaving what was found so far.
  for (fs::directory_iterator It(fs::path(Directory) / "snapshots", Error), End; !Error && It != End;
       It.increment(Error)) {
    // "DIR/snapshots/a.log" is matched with "DIR/a.json".
    fs::path Board = fs::path(Directory) / It->path().stem();
    Board += ".json";
    if (It->path().extension() == ".log" && !fs::exists(Board, Error)) {
      Stale.push_back(It->path().string());
    }
  }
  std::sort(Stale.begin(), Stale.end());
  return Stale;
}

std::vector<LinePlace> PlacesOf(const std::vector<LogLine> &Log) {
  std::vector<LinePlace> Places;
  LinePlace Now;
  static const std::string kBootHeading = "=== Boot ";
  for (const LogLine &Line : Log) {
    if (Line.Kind == LogLine::Style::Boot && Line.Text.rfind(kBootHeading, 0) == 0) {
      // For "=== Boot 3 ===", stoul reads "3 ===" and stops at the space, giving 3.
      Now.Boot = (unsigned)std::stoul(Line.Text.substr(kBootHeading.size()));
      Now.Event = 0;
    }
    // Lines before the first heading belong to boot 0, and lines without an event get event 0.
    LinePlace Here{Now.Boot, 0};
    if (Line.Source != nullptr) {
      Here.Event = ++Now.Event;
    }
    Places.push_back(Here);
  }
  return Places;
}

std::optional<LogDifference> FirstDifference(const std::vector<std::string> &Stored, const std::vector<LogLine> &Log) {
  size_t At = 0;
  while (At < Stored.size() && At < Log.size() && Stored[At] == Log[At].Text) {
    At++;
  }
  // The logs match only when both end at the same line.
  if (At == Stored.size() && At == Log.size()) {
    return std::nullopt;
  }
  LogDifference D;
  D.Line = At + 1;
  D.Stored = At < Stored.size() ? Stored[At] : "(the snapshot ends)";
  D.Seen = At < Log.size() ? Log[At].Text : "(the log ends)";
  std::vector<LinePlace> Places = PlacesOf(Log);
  if (At < Places.size()) {
    D.Boot = Places[At].Boot;
    D.Event = Places[At].Event;
  } else if (!Places.empty()) {
    D.Boot = Places.back().Boot;
  }
  return D;
}

std::vector<std::string> SplitLines(const std::string &Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  // An empty text gives no lines.
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) {
      Lines.push_back(Text.substr(Start));
      break;
    }
    Lines.push_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
  return Lines;
}

} // namespace boardsim
