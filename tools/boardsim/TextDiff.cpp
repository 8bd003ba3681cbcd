// Myers' diff ("An O(ND) Difference Algorithm and Its Variations", 1986),
// the linear-space version: find the middle snake of an optimal path by
// searching from both ends at once, then solve the two halves on each side.
#include "TextDiff.h"

#include <algorithm>
#include <unordered_map>

namespace boardsim {

namespace {

class Myers {
public:
  Myers(const std::vector<int> &OldIds, const std::vector<int> &NewIds, size_t Cost)
      : A(OldIds), B(NewIds), MaxCost((long)Cost), Removed(A.size()), Added(B.size()) {}

  void Compare(long A0, long A1, long B0, long B1) {
    while (A0 < A1 && B0 < B1 && A[A0] == B[B0]) {
      A0++, B0++;
    }
    while (A0 < A1 && B0 < B1 && A[A1 - 1] == B[B1 - 1]) {
      A1--, B1--;
    }
    if (A0 == A1 || B0 == B1) {
      ReplaceAll(A0, A1, B0, B1);
      return;
    }
    long X = 0, Y = 0;
    if (!MiddleSnake(A0, A1, B0, B1, X, Y) || (X == A0 && Y == B0) || (X == A1 && Y == B1)) {
      ReplaceAll(A0, A1, B0, B1);
      return;
    }
    Compare(A0, X, B0, Y);
    Compare(X, A1, Y, B1);
  }

  std::vector<DiffOp> Script() const {
    std::vector<DiffOp> Out;
    size_t I = 0, J = 0;
    while (I < A.size() || J < B.size()) {
      if (I < A.size() && Removed[I]) {
        Out.push_back({DiffOp::Kind::Remove, I++});
      } else if (J < B.size() && Added[J]) {
        Out.push_back({DiffOp::Kind::Add, J++});
      } else {
        Out.push_back({DiffOp::Kind::Same, I++});
        J++;
      }
    }
    return Out;
  }

private:
  void ReplaceAll(long A0, long A1, long B0, long B1) {
    std::fill(Removed.begin() + A0, Removed.begin() + A1, true);
    std::fill(Added.begin() + B0, Added.begin() + B1, true);
  }

  // Finds a point (X, Y) on an optimal path through the box that splits it
  // into two smaller problems. False when the edit distance exceeds MaxCost.
  bool MiddleSnake(long A0, long A1, long B0, long B1, long &X, long &Y) {
    const long N = A1 - A0, M = B1 - B0, Delta = N - M;
    const bool Odd = (Delta & 1) != 0;
    const long Max = std::min((N + M + 1) / 2, MaxCost);
    const long Offset = Max + 1;
    // Forward[k]: furthest x on diagonal k = x - y from the start.
    // Backward[k]: furthest distance back from the end on diagonal k = (N - x) - (M - y).
    std::vector<long> Forward(2 * Max + 3, 0), Backward(2 * Max + 3, 0);
    for (long D = 0; D <= Max; D++) {
      for (long K = -D; K <= D; K += 2) {
        long Px = K == -D || (K != D && Forward[Offset + K - 1] < Forward[Offset + K + 1]) ? Forward[Offset + K + 1]
                                                                                           : Forward[Offset + K - 1] + 1;
        long Py = Px - K;
        while (Px < N && Py < M && A[A0 + Px] == B[B0 + Py]) {
          Px++, Py++;
        }
        Forward[Offset + K] = Px;
        long Reverse = Delta - K; // the same diagonal seen from the end
        if (Odd && Reverse >= -(D - 1) && Reverse <= D - 1 && Px + Backward[Offset + Reverse] >= N) {
          X = A0 + Px;
          Y = B0 + Py;
          return true;
        }
      }
      for (long K = -D; K <= D; K += 2) {
        long Px = K == -D || (K != D && Backward[Offset + K - 1] < Backward[Offset + K + 1])
                      ? Backward[Offset + K + 1]
                      : Backward[Offset + K - 1] + 1;
        long Py = Px - K;
        while (Px < N && Py < M && A[A1 - 1 - Px] == B[B1 - 1 - Py]) {
          Px++, Py++;
        }
        Backward[Offset + K] = Px;
        long Ahead = Delta - K;
        if (!Odd && Ahead >= -D && Ahead <= D && Px + Forward[Offset + Ahead] >= N) {
          X = A1 - Px;
          Y = B1 - Py;
          return true;
        }
      }
    }
    return false;
  }

  const std::vector<int> &A, &B;
  long MaxCost;
  std::vector<bool> Removed, Added;
};

std::string Range(size_t Start, size_t Count) {
  // A range of no lines names the line before it, as diff and patch expect.
  return std::to_string(Count == 0 ? Start : Start + 1) + "," + std::to_string(Count);
}

} // namespace

std::vector<DiffOp> DiffLines(const std::vector<std::string> &Old, const std::vector<std::string> &New,
                              size_t MaxCost) {
  std::unordered_map<std::string, int> Ids;
  auto ToIds = [&](const std::vector<std::string> &Lines) {
    std::vector<int> Out;
    Out.reserve(Lines.size());
    for (const std::string &Line : Lines) {
      Out.push_back(Ids.emplace(Line, (int)Ids.size()).first->second);
    }
    return Out;
  };
  std::vector<int> A = ToIds(Old), B = ToIds(New);
  Myers Search(A, B, MaxCost == 0 ? 1 : MaxCost);
  Search.Compare(0, (long)A.size(), 0, (long)B.size());
  return Search.Script();
}

std::vector<std::string> UnifiedDiff(const std::vector<std::string> &Old, const std::vector<std::string> &New,
                                     const std::string &OldName, const std::string &NewName, size_t Context) {
  std::vector<DiffOp> Ops = DiffLines(Old, New);
  std::vector<std::string> Out;
  size_t First = 0;
  size_t Counted = 0, OldStart = 0, NewStart = 0; // old and new lines before Ops[Counted]
  while (First < Ops.size()) {
    while (First < Ops.size() && Ops[First].What == DiffOp::Kind::Same) {
      First++;
    }
    if (First == Ops.size()) {
      break;
    }
    // A hunk: changes whose gaps of unchanged lines are at most two contexts
    // long, with up to Context unchanged lines on each side.
    size_t End = First, Gap = 0;
    for (size_t Index = First; Index < Ops.size(); Index++) {
      if (Ops[Index].What != DiffOp::Kind::Same) {
        End = Index + 1;
        Gap = 0;
      } else if (++Gap > 2 * Context) {
        break;
      }
    }
    size_t Begin = First >= Context ? First - Context : 0;
    size_t Stop = std::min(Ops.size(), End + Context);
    for (; Counted < Begin; Counted++) {
      OldStart += Ops[Counted].What != DiffOp::Kind::Add;
      NewStart += Ops[Counted].What != DiffOp::Kind::Remove;
    }
    size_t OldCount = 0, NewCount = 0;
    std::vector<std::string> Body;
    for (size_t Index = Begin; Index < Stop; Index++) {
      const DiffOp &Op = Ops[Index];
      switch (Op.What) {
      case DiffOp::Kind::Same:
        Body.push_back(" " + Old[Op.Line]);
        OldCount++, NewCount++;
        break;
      case DiffOp::Kind::Remove:
        Body.push_back("-" + Old[Op.Line]);
        OldCount++;
        break;
      case DiffOp::Kind::Add:
        Body.push_back("+" + New[Op.Line]);
        NewCount++;
        break;
      }
    }
    if (Out.empty()) {
      Out.push_back("--- " + OldName);
      Out.push_back("+++ " + NewName);
    }
    Out.push_back("@@ -" + Range(OldStart, OldCount) + " +" + Range(NewStart, NewCount) + " @@");
    Out.insert(Out.end(), Body.begin(), Body.end());
    First = Stop;
  }
  return Out;
}

} // namespace boardsim
