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
constexpr double kBandHeader = 26; // a band's title
constexpr double kBandGap = 18;
constexpr double kStep = 9;        // between events at the same time
constexpr double kCharWidth = 6.6; // of the 11 px sans-serif labels, roughly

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

// One boot laid out: where each of its spans lies across.
struct Band {
  const BootStory *Story;
  std::vector<std::pair<double, double>> PhaseX, ActivityX; // per span: start and end
  std::vector<std::pair<double, std::string>> Ticks;       // where time passed: x and the time reached
  double EndX = 0, Width = 0;
};

Band LayOut(const BootStory &S) {
  Band B{&S, std::vector<std::pair<double, double>>(S.Phases.size()),
         std::vector<std::pair<double, double>>(S.Activities.size()), {}, 0, 0};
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
      B.Ticks.push_back({X, Millis(Us)});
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
      X += Span.Label.size() * kCharWidth + 12; // room for the phase's name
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
  B.Width = X + 14 + (S.End.size() + 2) * kCharWidth;
  return B;
}

} // namespace

std::string BootChartSvg(const BoardSource &Board, const BootRun &Run) {
  std::vector<BootStory> Stories = StoriesOf(Run);
  std::vector<Band> Bands;
  double Width = 520;
  for (const BootStory &S : Stories) {
    Bands.push_back(LayOut(S));
    Width = std::max(Width, Bands.back().Width + 10);
  }
  const size_t Rows = 1 + kStoryRowCount;
  double BandHeight = kBandHeader + Rows * kRowHeight + 16;
  double Top = 58;
  double Height = Top + Bands.size() * (BandHeight + kBandGap) + 10;

  std::ostringstream Out;
  Out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Number(Width) << "\" height=\"" << Number(Height)
      << "\" viewBox=\"0 0 " << Number(Width) << " " << Number(Height) << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  Out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  Out << "<text x=\"10\" y=\"22\" font-size=\"16\" font-weight=\"bold\">Boot chart: " << Xml(Board.Description.Name)
      << "</text>\n";
  Out << "<text x=\"10\" y=\"40\" fill=\"#555555\">" << Stories.size() << (Stories.size() == 1 ? " boot" : " boots")
      << "; time runs across: events at the same virtual time a step apart in trace order, time that passes on a "
         "log scale (marked with the time reached)</text>\n";

  for (size_t Index = 0; Index < Bands.size(); Index++) {
    const Band &B = Bands[Index];
    const BootStory &S = *B.Story;
    double Y = Top + Index * (BandHeight + kBandGap);
    Out << "<g>\n";
    Out << "<rect x=\"4\" y=\"" << Number(Y) << "\" width=\"" << Number(Width - 8) << "\" height=\""
        << Number(BandHeight) << "\" fill=\"#fafafa\" stroke=\"#dddddd\"/>\n";
    Out << "<text x=\"10\" y=\"" << Number(Y + 17) << "\" font-weight=\"bold\">Boot " << S.Number << ": "
        << Xml(S.End) << " after " << Millis(S.EndUs) << (S.EndDetail.empty() ? "" : " (" + Xml(S.EndDetail) + ")")
        << "</text>\n";
    double RowsTop = Y + kBandHeader;
    auto RowY = [&](size_t Row) { return RowsTop + Row * kRowHeight; };
    // Row names and guide lines.
    for (size_t Row = 0; Row < Rows; Row++) {
      std::string Name = Row == 0 ? "phases" : kStoryRows[Row - 1];
      Out << "<text x=\"10\" y=\"" << Number(RowY(Row) + 15) << "\" fill=\"#333333\">" << Xml(Name) << "</text>\n";
      Out << "<line x1=\"" << Number(kLeft) << "\" y1=\"" << Number(RowY(Row) + kRowHeight) << "\" x2=\""
          << Number(B.EndX) << "\" y2=\"" << Number(RowY(Row) + kRowHeight) << "\" stroke=\"#eeeeee\"/>\n";
    }
    // Where time passed: a dashed line and the time reached.
    for (const auto &[X, Label] : B.Ticks) {
      Out << "<line x1=\"" << Number(X) << "\" y1=\"" << Number(RowsTop) << "\" x2=\"" << Number(X) << "\" y2=\""
          << Number(RowY(Rows)) << "\" stroke=\"#bbbbbb\" stroke-dasharray=\"2,3\"/>\n";
      Out << "<text x=\"" << Number(X - 2) << "\" y=\"" << Number(RowY(Rows) + 12)
          << "\" font-size=\"9\" fill=\"#777777\" text-anchor=\"end\">" << Label << "</text>\n";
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
    double LabelEnd = 0; // where the last post-code label ends: labels never overlap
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
        Out << "<text x=\"" << Number((X0 + X1) / 2) << "\" y=\"" << Number(RowY(Row) + 4)
            << "\" font-size=\"9\" text-anchor=\"middle\" fill=\"#444444\">" << Millis(A.EndUs - A.StartUs) << "</text>\n";
      } else {
        Out << "<circle cx=\"" << Number(X0 + kStep / 2) << "\" cy=\"" << Number(RowY(Row) + kRowHeight / 2)
            << "\" r=\"3\" fill=\"" << RowColour(A.Row) << "\">" << Title << "</circle>\n";
        double LabelWidth = A.Label.size() * 5 + 4;
        if (A.Row == "post codes" && X0 + kStep / 2 - LabelWidth / 2 >= LabelEnd) {
          LabelEnd = X0 + kStep / 2 + LabelWidth / 2;
          Out << "<text x=\"" << Number(X0 + kStep / 2) << "\" y=\"" << Number(RowY(Row) + 6)
              << "\" font-size=\"8\" text-anchor=\"middle\">" << Xml(A.Label) << "</text>\n";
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
