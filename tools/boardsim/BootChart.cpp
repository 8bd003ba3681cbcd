// Drawing the boot chart.
#include "BootChart.h"
#include "BootStory.h"
#include "XmlText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace boardsim {

namespace {

constexpr double kLeft = 130;      // the row names
constexpr double kRowHeight = 22;
constexpr double kBandHeader = 26; // a band's title, one line of it
constexpr double kBandGap = 18;
constexpr double kStep = 9;        // between events at the same time
constexpr double kMargin = 10;     // around the text at the picture's edges
constexpr double kLabelGap = 3;    // between two labels in a line

// The font the chart names, with the advance of each printable ASCII
// character in units of 1/2048 em (DejaVu Sans, Book and Bold), so that the
// layout knows how much room text takes. Other fonts a renderer may fall
// back to are narrower.
constexpr const char *kFont = "DejaVu Sans, sans-serif";
constexpr uint16_t kAdvance[2][95] = {
    {651,  821,  942,  1716, 1303, 1946, 1597, 563,  799,  799,  1024, 1716, 651,  739,  651,  690,  1303, 1303, 1303,
     1303, 1303, 1303, 1303, 1303, 1303, 1303, 690,  690,  1716, 1716, 1716, 1087, 2048, 1401, 1405, 1430, 1577, 1294,
     1178, 1587, 1540, 604,  604,  1343, 1141, 1767, 1532, 1612, 1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403,
     1251, 1403, 799,  690,  799,  1716, 1024, 1024, 1255, 1300, 1126, 1300, 1260, 721,  1300, 1298, 569,  569,  1186,
     569,  1995, 1298, 1253, 1300, 1300, 842,  1067, 803,  1298, 1212, 1675, 1212, 1212, 1075, 1303, 690,  1303, 1716},
    {713,  934,  1067, 1716, 1425, 2052, 1786, 627,  936,  936,  1071, 1716, 778,  850,  778,  748,  1425, 1425, 1425,
     1425, 1425, 1425, 1425, 1425, 1425, 1425, 819,  819,  1716, 1716, 1716, 1188, 2048, 1585, 1561, 1503, 1700, 1399,
     1399, 1681, 1714, 762,  762,  1587, 1305, 2038, 1714, 1741, 1501, 1741, 1577, 1475, 1397, 1663, 1585, 2259, 1579,
     1483, 1485, 936,  748,  936,  1716, 1024, 1024, 1382, 1466, 1214, 1466, 1389, 891,  1466, 1458, 702,  702,  1362,
     702,  2134, 1458, 1407, 1466, 1466, 1010, 1219, 979,  1458, 1335, 1892, 1321, 1335, 1192, 1458, 748,  1458, 1716}};

// How wide Text is at Size px; a character outside ASCII counts a whole em
// (the widest the font has).
double TextWidth(const std::string &Text, double Size, bool Bold = false) {
  double Units = 0;
  for (unsigned char C : Text) {
    if (C >= 0x20 && C < 0x7F) {
      Units += kAdvance[Bold][C - 0x20];
    } else if ((C & 0xC0) != 0x80) {
      Units += 2048;
    }
  }
  return Units * Size / 2048;
}

// Text broken into lines no wider than Room: at spaces, and within a word
// only where the word alone is wider.
std::vector<std::string> Wrap(const std::string &Text, double Room, double Size, bool Bold = false) {
  std::vector<std::string> Lines(1);
  auto Fits = [&](const std::string &Line) { return TextWidth(Line, Size, Bold) <= Room; };
  size_t At = 0;
  while (At < Text.size()) {
    size_t Space = Text.find(' ', At);
    std::string Word = Text.substr(At, Space == std::string::npos ? std::string::npos : Space - At);
    At = Space == std::string::npos ? Text.size() : Space + 1;
    std::string &Line = Lines.back();
    if (Line.empty() || Fits(Line + " " + Word)) {
      Line += (Line.empty() ? "" : " ") + Word;
    } else {
      Lines.push_back(Word);
    }
    // A word wider than a line: cut it, never inside a UTF-8 sequence.
    while (!Fits(Lines.back())) {
      std::string &Long = Lines.back();
      size_t Cut = Long.size() - 1;
      while (Cut > 1 && (!Fits(Long.substr(0, Cut)) || ((unsigned char)Long[Cut] & 0xC0) == 0x80)) {
        Cut--;
      }
      if (Cut <= 1) {
        break; // narrower than a character: leave it
      }
      std::string Rest = Long.substr(Cut);
      Long.resize(Cut);
      Lines.push_back(Rest);
    }
  }
  return Lines;
}

// The time axis: the boot's clock at a fixed scale, and any stretch longer
// than kBreakNs in which nothing starts or ends cut down to that length plus
// a break mark. The same length of time takes the same room on every row.
constexpr double kPxPerUs = 2.0;
constexpr uint64_t kBreakNs = 25000;
constexpr double kBreakPx = 16;
constexpr double kLineWidth = 960; // the axis wraps into lines this wide
constexpr double kAxisLeft = kLeft + 6;

std::string Number(double V) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f", V);
  return Text;
}

// A time on the clock: microseconds below a millisecond, else milliseconds,
// as precise as the time is.
std::string ClockText(uint64_t Ns) {
  char Text[48];
  if (Ns < 1000000) {
    std::snprintf(Text, sizeof Text, "%.3f", (double)Ns / 1000.0);
  } else {
    std::snprintf(Text, sizeof Text, "%.6f", (double)Ns / 1000000.0);
  }
  std::string T = Text;
  while (T.back() == '0') {
    T.pop_back();
  }
  if (T.back() == '.') {
    T.pop_back();
  }
  return T + (Ns < 1000000 ? " us" : " ms");
}

// Whole milliseconds as such ("100 ms"), others to the microsecond.
std::string Millis(uint64_t Us) {
  char Text[32];
  if (Us % 1000 == 0) {
    std::snprintf(Text, sizeof Text, "%llu ms", (unsigned long long)(Us / 1000));
  } else {
    std::snprintf(Text, sizeof Text, "%.3f ms", (double)Us / 1000.0);
  }
  return Text;
}

using text::Xml;

const char *PhaseColour(const std::string &Phase) {
  if (Phase == "PEI") {
    return "#90caf9";
  }
  if (Phase == "DXE start-up") {
    return "#a5d6a7";
  }
  return "#ffe082";
}

const char *RowColour(const std::string &Row) {
  static const std::map<std::string, const char *> Colours = {
      {"PCI scan", "#1565c0"},    {"Setup items", "#558b2f"}, {"tokens", "#4e342e"},
      {"MAC lists", "#00695c"},   {"BMC attempts", "#6a1b9a"}, {"stalls", "#8d6e63"},
      {"waits", "#9e9e9e"},       {"long polls", "#ad1457"},   {"debug output", "#00838f"},
      {"S3", "#283593"},          {"post codes", "#d84315"},   {"end", "#c62828"}};
  auto It = Colours.find(Row);
  return It == Colours.end() ? "#555555" : It->second;
}

const char *EndColour(const std::string &End) {
  if (End == "completed") {
    return "#2e7d32";
  }
  if (End == "reset") {
    return "#ef6c00";
  }
  return "#c62828";
}

// A label that is shown: where its box lies across.
struct Box {
  double Left, Right;
};

// Labels in one line, kept only where they clear the ones kept before: the
// first of a crowd is shown, the rest leave their text to the tooltip.
class LabelLine {
public:
  bool Take(Box B) {
    for (const Box &Kept : Taken) {
      if (B.Left < Kept.Right + kLabelGap && Kept.Left < B.Right + kLabelGap) {
        return false;
      }
    }
    Taken.push_back(B);
    return true;
  }

private:
  std::vector<Box> Taken;
};

// Sizes of the labels, in px.
constexpr double kTickSize = 9, kSpanSize = 9, kMarkSize = 8, kTextSize = 11;

// The axis of one boot: where each time of interest lies along it.
class Axis {
public:
  Axis(std::vector<uint64_t> Times) {
    std::sort(Times.begin(), Times.end());
    Times.erase(std::unique(Times.begin(), Times.end()), Times.end());
    double X = 0;
    for (size_t I = 0; I < Times.size(); I++) {
      if (I > 0) {
        uint64_t Step = Times[I] - Times[I - 1];
        if (Step > kBreakNs) {
          Breaks.push_back({X + kBreakNs / 2.0 / 1000.0 * kPxPerUs, Times[I]});
          X += kBreakNs / 1000.0 * kPxPerUs + kBreakPx;
        } else {
          X += (double)Step / 1000.0 * kPxPerUs;
        }
      }
      At[Times[I]] = X;
    }
    Length = X;
  }
  double Of(uint64_t Ns) const {
    auto It = At.find(Ns);
    return It == At.end() ? 0 : It->second;
  }
  struct Break {
    double X;         // the middle of the cut
    uint64_t Reached; // the time after it
  };
  std::vector<Break> Breaks;
  double Length = 0;

private:
  std::map<uint64_t, double> At;
};

struct Item {
  std::string Row; // "phase" or an activity row
  std::string Label, Tip;
  double X0, X1; // along the axis
  bool Mark;
};

// One boot laid out along its axis and cut into lines.
struct Band {
  const BootStory *Story;
  std::vector<std::string> Rows; // the rows this boot has: phases first
  std::vector<Item> Items;
  std::vector<Axis::Break> Breaks;
  double Length = 0, EndX = 0;
  uint64_t EndNs = 0;
  size_t Lines = 1;
  std::vector<std::string> Title;
};

Band LayOut(const BootStory &S, const BootClock &C) {
  Band B{&S, {"phases"}, {}, {}, 0, 0, C.EndNs, 1, {}};
  std::vector<uint64_t> Times{0, C.EndNs};
  std::vector<std::pair<uint64_t, uint64_t>> PhaseNs;
  for (size_t P = 0; P < S.Phases.size(); P++) {
    uint64_t Start = S.Phases[P].StartNs(C);
    PhaseNs.push_back({Start, C.EndNs});
    if (P > 0) {
      PhaseNs[P - 1].second = Start;
    }
    Times.push_back(Start);
  }
  for (const BootStory::Span &A : S.Activities) {
    Times.push_back(A.StartNs(C));
    Times.push_back(A.EndNs(C));
  }
  Axis Along(Times);
  B.Breaks = Along.Breaks;
  B.Length = Along.Length;
  B.EndX = Along.Of(C.EndNs);
  for (size_t P = 0; P < S.Phases.size(); P++) {
    B.Items.push_back({"phase", S.Phases[P].Label,
                       S.Phases[P].Label + ": " + ClockText(PhaseNs[P].first) + " to " + ClockText(PhaseNs[P].second),
                       Along.Of(PhaseNs[P].first), Along.Of(PhaseNs[P].second), false});
  }
  for (const char *const *Row = kStoryRows; Row != kStoryRows + kStoryRowCount; Row++) {
    bool Has = false;
    for (const BootStory::Span &A : S.Activities) {
      if (A.Row != *Row) {
        continue;
      }
      Has = true;
      uint64_t Start = A.StartNs(C), End = A.EndNs(C);
      bool Mark = A.Kind == BootStory::Span::Shape::Mark || End == Start;
      std::string Label = A.Label;
      if (A.Kind == BootStory::Span::Shape::Stall) {
        Label = Millis(A.EndUs - A.StartUs);
      }
      B.Items.push_back({*Row, Label, A.Label + " at " + ClockText(Start) + (End > Start ? " to " + ClockText(End) : ""),
                         Along.Of(Start), Along.Of(End), Mark});
    }
    if (Has) {
      B.Rows.push_back(*Row);
    }
  }
  B.Lines = (size_t)(B.EndX / kLineWidth) + 1;
  return B;
}

} // namespace

std::string BootChartSvg(const BoardSource &Board, const BootRun &Run, const std::vector<BootClock> &Clocks,
                         unsigned Mips) {
  std::vector<BootStory> Stories = StoriesOf(Run);
  std::vector<Band> Bands;
  for (size_t I = 0; I < Stories.size(); I++) {
    Bands.push_back(LayOut(Stories[I], Clocks[I]));
  }
  // A whole number of pixels: the axis's lines, the row names, the end's name.
  double Width = std::ceil(kAxisLeft + kLineWidth + 90 + kMargin);
  double Room = Width - 2 * kMargin;
  std::vector<std::string> Title = Wrap("Boot chart: " + Board.Description.Name, Room, 16, true);
  std::string Clock = Mips == 0 ? "Virtual time only: the firmware compiled into boardsim takes no time for its work, so "
                                  "everything but the stalls and waits stands at the times they reach (--image puts "
                                  "the boot on the instruction clock)."
                                : "Time is virtual time plus the images' instructions at a nominal " +
                                      std::to_string(Mips) + " million a second (--clock-rate).";
  std::vector<std::string> Subtitle =
      Wrap(std::to_string(Stories.size()) + (Stories.size() == 1 ? " boot. " : " boots. ") + Clock +
               " The scale is " + Number(kPxPerUs) + " px a microsecond; a stretch longer than " +
               std::to_string(kBreakNs / 1000) + " us in which nothing starts or ends is cut (a zigzag, marked with "
               "the time reached); the axis wraps every " + std::to_string((int)kLineWidth) + " px.",
           Room, kTextSize);
  auto LineHeight = [&](const Band &B) { return B.Rows.size() * kRowHeight + 16; };
  auto BandHeight = [&](const Band &B) {
    return kBandHeader + (B.Title.size() - 1) * 14 + B.Lines * LineHeight(B) + 6;
  };
  double Top = 22 + (Title.size() - 1) * 20.0 + 18 + (Subtitle.size() - 1) * 14.0 + 18;
  double Height = Top + 10;
  for (Band &B : Bands) {
    const BootStory &S = *B.Story;
    B.Title = Wrap("Boot " + std::to_string(S.Number) + ": " + S.End + " after " + Millis(S.EndUs) +
                       " of virtual time" + (Mips == 0 ? "" : ", " + ClockText(B.EndNs) + " on the clock") +
                       (S.EndDetail.empty() ? "" : " (" + S.EndDetail + ")"),
                   Width - 8 - 2 * 6, kTextSize, true);
    Height += BandHeight(B) + kBandGap;
  }
  Height = std::ceil(Height);

  std::ostringstream Out;
  Out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << (int)Width << "\" height=\"" << (int)Height
      << "\" viewBox=\"0 0 " << (int)Width << " " << (int)Height << "\" font-family=\"" << kFont
      << "\" font-size=\"11\">\n";
  Out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  double Y = 22;
  for (const std::string &Line : Title) {
    Out << "<text x=\"10\" y=\"" << Number(Y) << "\" font-size=\"16\" font-weight=\"bold\">" << Xml(Line)
        << "</text>\n";
    Y += 20;
  }
  Y -= 2;
  for (const std::string &Line : Subtitle) {
    Out << "<text x=\"10\" y=\"" << Number(Y) << "\" fill=\"#555555\">" << Xml(Line) << "</text>\n";
    Y += 14;
  }

  Y = Top;
  for (const Band &B : Bands) {
    const BootStory &S = *B.Story;
    double BandTop = Y;
    Y += BandHeight(B) + kBandGap;
    Out << "<g>\n";
    Out << "<rect x=\"4\" y=\"" << Number(BandTop) << "\" width=\"" << Number(Width - 8) << "\" height=\""
        << Number(BandHeight(B)) << "\" fill=\"#fafafa\" stroke=\"#dddddd\"/>\n";
    for (size_t Line = 0; Line < B.Title.size(); Line++) {
      Out << "<text x=\"10\" y=\"" << Number(BandTop + 17 + Line * 14) << "\" font-weight=\"bold\">"
          << Xml(B.Title[Line]) << "</text>\n";
    }
    double LinesTop = BandTop + kBandHeader + (B.Title.size() - 1) * 14;
    for (size_t L = 0; L < B.Lines; L++) {
      double From = L * kLineWidth, To = From + kLineWidth; // the stretch of the axis on this line
      double RowsTop = LinesTop + L * LineHeight(B);
      auto RowY = [&](size_t Row) { return RowsTop + Row * kRowHeight; };
      auto X = [&](double Along) { return kAxisLeft + Along - From; };
      double LineEnd = std::min(To, B.EndX);
      for (size_t Row = 0; Row < B.Rows.size(); Row++) {
        Out << "<text x=\"10\" y=\"" << Number(RowY(Row) + 15) << "\" fill=\"#333333\">" << Xml(B.Rows[Row])
            << "</text>\n";
        Out << "<line x1=\"" << Number(kLeft) << "\" y1=\"" << Number(RowY(Row) + kRowHeight) << "\" x2=\""
            << Number(X(LineEnd)) << "\" y2=\"" << Number(RowY(Row) + kRowHeight) << "\" stroke=\"#eeeeee\"/>\n";
      }
      // Ticks: the line's start, and the time each cut reaches, each label
      // centred on its tick where it has room.
      LabelLine Ticks;
      double TickY = RowY(B.Rows.size()) + 12;
      auto Tick = [&](double Along, const std::string &Label, bool Cut) {
        double At = X(Along);
        Out << "<line x1=\"" << Number(At) << "\" y1=\"" << Number(RowsTop) << "\" x2=\"" << Number(At) << "\" y2=\""
            << Number(RowY(B.Rows.size())) << "\" stroke=\"#bbbbbb\" stroke-dasharray=\"2,3\"><title>" << Xml(Label)
            << "</title></line>\n";
        if (Cut) {
          double Y0 = RowY(B.Rows.size()) - 4;
          Out << "<polyline points=\"" << Number(At - 4) << "," << Number(Y0 - 3) << " " << Number(At) << ","
              << Number(Y0 + 3) << " " << Number(At + 4) << "," << Number(Y0 - 3)
              << "\" fill=\"none\" stroke=\"#777777\"/>\n";
        }
        double Half = TextWidth(Label, kTickSize) / 2;
        double Left = std::max(At - Half, kLeft), Right = Left + 2 * Half;
        if (Right <= Width - kMargin && Ticks.Take({Left, Right})) {
          Out << "<text x=\"" << Number((Left + Right) / 2) << "\" y=\"" << Number(TickY) << "\" font-size=\""
              << kTickSize << "\" fill=\"#777777\" text-anchor=\"middle\">" << Xml(Label) << "</text>\n";
        }
      };
      if (L == 0) {
        Tick(0, "0", false);
      }
      for (const Axis::Break &Cut : B.Breaks) {
        if (Cut.X >= From && Cut.X < To) {
          Tick(Cut.X, ClockText(Cut.Reached), true);
        }
      }
      // The items on this line, each row with its own line of labels.
      std::map<std::string, LabelLine> Labels;
      for (const Item &I : B.Items) {
        if (I.X1 < From || I.X0 >= To || (I.Mark && I.X0 >= To)) {
          continue;
        }
        size_t Row = (size_t)(std::find(B.Rows.begin(), B.Rows.end(), I.Row == "phase" ? "phases" : I.Row) -
                              B.Rows.begin());
        double X0 = X(std::max(I.X0, From)), X1 = X(std::min(I.X1, To));
        std::string Tip = "<title>" + Xml(I.Tip) + "</title>";
        if (I.Row == "phase") {
          Out << "<rect x=\"" << Number(X0) << "\" y=\"" << Number(RowY(Row) + 3) << "\" width=\""
              << Number(std::max(X1 - X0, 0.5)) << "\" height=\"" << Number(kRowHeight - 6) << "\" fill=\""
              << PhaseColour(I.Label) << "\" stroke=\"#666666\" stroke-width=\"0.5\">" << Tip << "</rect>\n";
          double W = TextWidth(I.Label, kTextSize);
          if (W + 8 <= X1 - X0 && Labels["phase"].Take({X0, X0 + W + 5})) {
            Out << "<text x=\"" << Number(X0 + 4) << "\" y=\"" << Number(RowY(Row) + 15) << "\">" << Xml(I.Label)
                << "</text>\n";
          }
          continue;
        }
        double Middle;
        if (!I.Mark) {
          Out << "<rect x=\"" << Number(X0) << "\" y=\"" << Number(RowY(Row) + 8) << "\" width=\""
              << Number(std::max(X1 - X0, 1.0)) << "\" height=\"" << Number(kRowHeight - 11) << "\" fill=\""
              << RowColour(I.Row) << "\" opacity=\"0.75\">" << Tip << "</rect>\n";
          Middle = (X0 + X1) / 2;
        } else {
          Out << "<circle cx=\"" << Number(X0) << "\" cy=\"" << Number(RowY(Row) + 14) << "\" r=\"3\" fill=\""
              << RowColour(I.Row) << "\">" << Tip << "</circle>\n";
          Middle = X0;
        }
        double Size = I.Mark ? kMarkSize : kSpanSize;
        double Half = TextWidth(I.Label, Size) / 2;
        double Left = std::max(Middle - Half, kLeft);
        if (Left + 2 * Half <= Width - kMargin && Labels[I.Row].Take({Left, Left + 2 * Half})) {
          Out << "<text x=\"" << Number(Left + Half) << "\" y=\"" << Number(RowY(Row) + 7) << "\" font-size=\""
              << Size << "\" text-anchor=\"middle\" fill=\"#444444\">" << Xml(I.Label) << "</text>\n";
        }
      }
      // The end, in colour, on the line it falls in.
      if (B.EndX >= From && (B.EndX < To || L + 1 == B.Lines)) {
        double At = X(B.EndX);
        Out << "<rect x=\"" << Number(At) << "\" y=\"" << Number(RowsTop) << "\" width=\"4\" height=\""
            << Number(B.Rows.size() * kRowHeight) << "\" fill=\"" << EndColour(S.End) << "\"/>\n";
        Out << "<text x=\"" << Number(At + 8) << "\" y=\"" << Number(RowY(0) + 15) << "\" fill=\"" << EndColour(S.End)
            << "\" font-weight=\"bold\">" << Xml(S.End) << "</text>\n";
      }
    }
    Out << "</g>\n";
  }
  Out << "</svg>\n";
  return Out.str();
}

} // namespace boardsim
