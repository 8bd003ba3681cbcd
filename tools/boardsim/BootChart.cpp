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

// Room for time that passes: a log scale, 100 ms taking about 70 px.
double Gap(uint64_t Us) { return Us == 0 ? 0 : 18 + 26 * std::log10(1 + (double)Us / 1000.0); }

std::string Number(double V) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f", V);
  return Text;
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
      {"BMC attempts", "#6a1b9a"}, {"stalls", "#8d6e63"}, {"debug output", "#00838f"},
      {"S3", "#283593"},           {"post codes", "#d84315"}};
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
constexpr double kTickSize = 9, kStallSize = 9, kPostSize = 8, kTextSize = 11;

// One boot laid out: where each of its spans lies across, and which labels
// have room.
struct Band {
  const BootStory *Story;
  std::vector<std::pair<double, double>> PhaseX, ActivityX; // per span: start and end
  struct Tick {
    double X;
    std::string Label;
    bool Shown;
  };
  std::vector<Tick> Ticks; // where time passed: x and the time reached
  std::vector<bool> Labelled; // per activity: its label is shown
  double EndX = 0, Right = 0; // the end's bar; the right edge of everything drawn
  std::vector<std::string> Title; // the band's title, in lines
};

std::string ActivityLabel(const BootStory::Span &A) {
  return A.EndUs > A.StartUs ? Millis(A.EndUs - A.StartUs) : A.Label;
}

Band LayOut(const BootStory &S) {
  Band B{&S, std::vector<std::pair<double, double>>(S.Phases.size()),
         std::vector<std::pair<double, double>>(S.Activities.size()), {}, std::vector<bool>(S.Activities.size()), 0, 0,
         {}};
  // The phases and activities in trace order; each moves the pen along.
  struct Item {
    size_t Order;
    bool Phase;
    size_t Index;
  };
  std::vector<Item> Items;
  for (size_t I = 0; I < S.Phases.size(); I++) {
    Items.push_back({S.Phases[I].Order, true, I});
  }
  for (size_t I = 0; I < S.Activities.size(); I++) {
    Items.push_back({S.Activities[I].Order, false, I});
  }
  std::sort(Items.begin(), Items.end(), [](const Item &A, const Item &B) { return A.Order < B.Order; });

  double X = kLeft + 4;
  uint64_t Now = 0;
  const BootStory::Span *Previous = nullptr;
  auto PassTo = [&](uint64_t Us) {
    if (Us > Now) {
      X += Gap(Us - Now);
      Now = Us;
      B.Ticks.push_back({X, Millis(Us), false});
    }
  };
  for (const Item &I : Items) {
    const BootStory::Span &Span = I.Phase ? S.Phases[I.Index] : S.Activities[I.Index];
    PassTo(Span.StartUs);
    double Start = X;
    if (!I.Phase && Span.EndUs > Span.StartUs) {
      PassTo(Span.EndUs); // a stall: the time it takes
    }
    if (I.Phase) {
      X += TextWidth(Span.Label, kTextSize) + 12; // room for the phase's name
      B.PhaseX[I.Index] = {Start, X};
    } else {
      // A run of marks in one row at one time (the characters of a debug
      // line on the post-code port) packs closer.
      bool Run = Previous != nullptr && Previous->Row == Span.Row && Previous->StartUs == Span.StartUs &&
                 Span.EndUs == Span.StartUs && Previous->EndUs == Previous->StartUs;
      if (Run) {
        X -= kStep * 2 / 3;
        Start = X;
      }
      B.ActivityX[I.Index] = {Start, X};
      X += kStep;
    }
    Previous = I.Phase ? nullptr : &Span;
  }
  PassTo(S.EndUs);
  X += kStep;
  // Each phase runs until the next one starts, the last until the end.
  for (size_t I = 0; I < B.PhaseX.size(); I++) {
    B.PhaseX[I].second = I + 1 < B.PhaseX.size() ? B.PhaseX[I + 1].first : X;
  }
  B.EndX = X;
  B.Right = X + 8 + TextWidth(S.End, kTextSize, true);

  // The times reached, from the last (the end of the boot) back, each where
  // it clears those kept; the others are dashed lines with a tooltip.
  LabelLine TickLine;
  for (size_t I = B.Ticks.size(); I-- > 0;) {
    double Right = B.Ticks[I].X - 2;
    B.Ticks[I].Shown = TickLine.Take({Right - TextWidth(B.Ticks[I].Label, kTickSize), Right});
  }
  // Stall lengths over their bars and post codes over their marks, each row
  // a line of its own.
  std::map<std::string, LabelLine> Lines;
  for (size_t I = 0; I < S.Activities.size(); I++) {
    const BootStory::Span &A = S.Activities[I];
    bool Stall = B.ActivityX[I].second > B.ActivityX[I].first;
    if (!Stall && A.Row != "post codes") {
      continue;
    }
    double Middle = Stall ? (B.ActivityX[I].first + B.ActivityX[I].second) / 2 : B.ActivityX[I].first + kStep / 2;
    double Half = TextWidth(ActivityLabel(A), Stall ? kStallSize : kPostSize) / 2;
    B.Labelled[I] = Lines[A.Row].Take({Middle - Half, Middle + Half});
    if (B.Labelled[I]) {
      B.Right = std::max(B.Right, Middle + Half);
    }
  }
  return B;
}

} // namespace

std::string BootChartSvg(const BoardSource &Board, const BootRun &Run, const std::vector<BootClock> &Clocks,
                        unsigned Mips) {
  std::vector<BootStory> Stories = StoriesOf(Run);
  std::vector<Band> Bands;
  double Width = 520;
  for (const BootStory &S : Stories) {
    Bands.push_back(LayOut(S));
    Width = std::max(Width, Bands.back().Right + kMargin + 4);
  }
  // The titles wrap to the width the bands need.
  double Room = Width - 2 * kMargin;
  std::vector<std::string> Title = Wrap("Boot chart: " + Board.Description.Name, Room, 16, true);
  std::vector<std::string> Subtitle =
      Wrap(std::to_string(Stories.size()) + (Stories.size() == 1 ? " boot" : " boots") +
               "; time runs across: events at the same virtual time a step apart in trace order, time that passes "
               "on a log scale (marked with the time reached)",
           Room, kTextSize);
  const size_t Rows = 1 + kStoryRowCount;
  auto BandHeight = [&](const Band &B) { return kBandHeader + (B.Title.size() - 1) * 14 + Rows * kRowHeight + 16; };
  double Top = 22 + (Title.size() - 1) * 20.0 + 18 + (Subtitle.size() - 1) * 14.0 + 18;
  double Height = Top + 10;
  for (size_t Index = 0; Index < Bands.size(); Index++) {
    const BootStory &S = *Bands[Index].Story;
    Bands[Index].Title = Wrap("Boot " + std::to_string(S.Number) + ": " + S.End + " after " + Millis(S.EndUs) +
                                  (S.EndDetail.empty() ? "" : " (" + S.EndDetail + ")"),
                              Width - 8 - 2 * 6, kTextSize, true);
    Height += BandHeight(Bands[Index]) + kBandGap;
  }

  std::ostringstream Out;
  Out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Number(Width) << "\" height=\"" << Number(Height)
      << "\" viewBox=\"0 0 " << Number(Width) << " " << Number(Height) << "\" font-family=\"" << kFont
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
    double RowsTop = BandTop + kBandHeader + (B.Title.size() - 1) * 14;
    auto RowY = [&](size_t Row) { return RowsTop + Row * kRowHeight; };
    // Row names and guide lines.
    for (size_t Row = 0; Row < Rows; Row++) {
      std::string Name = Row == 0 ? "phases" : kStoryRows[Row - 1];
      Out << "<text x=\"10\" y=\"" << Number(RowY(Row) + 15) << "\" fill=\"#333333\">" << Xml(Name) << "</text>\n";
      Out << "<line x1=\"" << Number(kLeft) << "\" y1=\"" << Number(RowY(Row) + kRowHeight) << "\" x2=\""
          << Number(B.EndX) << "\" y2=\"" << Number(RowY(Row) + kRowHeight) << "\" stroke=\"#eeeeee\"/>\n";
    }
    // Where time passed: a dashed line and the time reached.
    for (const Band::Tick &T : B.Ticks) {
      Out << "<line x1=\"" << Number(T.X) << "\" y1=\"" << Number(RowsTop) << "\" x2=\"" << Number(T.X) << "\" y2=\""
          << Number(RowY(Rows)) << "\" stroke=\"#bbbbbb\" stroke-dasharray=\"2,3\"><title>" << T.Label
          << "</title></line>\n";
      if (T.Shown) {
        Out << "<text x=\"" << Number(T.X - 2) << "\" y=\"" << Number(RowY(Rows) + 12) << "\" font-size=\""
            << kTickSize << "\" fill=\"#777777\" text-anchor=\"end\">" << T.Label << "</text>\n";
      }
    }
    for (size_t I = 0; I < S.Phases.size(); I++) {
      auto [X0, X1] = B.PhaseX[I];
      const BootStory::Span &P = S.Phases[I];
      Out << "<rect x=\"" << Number(X0) << "\" y=\"" << Number(RowY(0) + 3) << "\" width=\"" << Number(X1 - X0)
          << "\" height=\"" << Number(kRowHeight - 6) << "\" fill=\"" << PhaseColour(P.Label)
          << "\" stroke=\"#666666\" stroke-width=\"0.5\"><title>" << Xml(P.Label) << ": " << Millis(P.StartUs) << " to "
          << Millis(P.EndUs) << "</title></rect>\n";
      Out << "<text x=\"" << Number(X0 + 5) << "\" y=\"" << Number(RowY(0) + 15) << "\">" << Xml(P.Label) << "</text>\n";
    }
    for (size_t I = 0; I < S.Activities.size(); I++) {
      auto [X0, X1] = B.ActivityX[I];
      const BootStory::Span &A = S.Activities[I];
      size_t Row = 1 + (size_t)(std::find_if(kStoryRows, kStoryRows + kStoryRowCount,
                                             [&](const char *R) { return A.Row == R; }) - kStoryRows);
      std::string Title = "<title>" + Xml(A.Label) + " at " + Millis(A.StartUs) + "</title>";
      if (X1 > X0) {
        Out << "<rect x=\"" << Number(X0) << "\" y=\"" << Number(RowY(Row) + 5) << "\" width=\"" << Number(X1 - X0)
            << "\" height=\"" << Number(kRowHeight - 10) << "\" fill=\"" << RowColour(A.Row) << "\" opacity=\"0.75\">"
            << Title << "</rect>\n";
        if (B.Labelled[I]) {
          Out << "<text x=\"" << Number((X0 + X1) / 2) << "\" y=\"" << Number(RowY(Row) + 4) << "\" font-size=\""
              << kStallSize << "\" text-anchor=\"middle\" fill=\"#444444\">" << Xml(ActivityLabel(A)) << "</text>\n";
        }
      } else {
        Out << "<circle cx=\"" << Number(X0 + kStep / 2) << "\" cy=\"" << Number(RowY(Row) + kRowHeight / 2)
            << "\" r=\"3\" fill=\"" << RowColour(A.Row) << "\">" << Title << "</circle>\n";
        if (B.Labelled[I]) {
          Out << "<text x=\"" << Number(X0 + kStep / 2) << "\" y=\"" << Number(RowY(Row) + 6) << "\" font-size=\""
              << kPostSize << "\" text-anchor=\"middle\">" << Xml(A.Label) << "</text>\n";
        }
      }
    }
    // The end, in colour.
    Out << "<rect x=\"" << Number(B.EndX) << "\" y=\"" << Number(RowsTop) << "\" width=\"4\" height=\""
        << Number(Rows * kRowHeight) << "\" fill=\"" << EndColour(S.End) << "\"/>\n";
    Out << "<text x=\"" << Number(B.EndX + 8) << "\" y=\"" << Number(RowY(0) + 15) << "\" fill=\"" << EndColour(S.End)
        << "\" font-weight=\"bold\">" << Xml(S.End) << "</text>\n";
    Out << "</g>\n";
  }
  Out << "</svg>\n";
  return Out.str();
}

} // namespace boardsim
