// State-machine runner: conditions, actions, transitions and nesting on small tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/result_codes.h"
#include "common/state_machine.h"

namespace {

struct Trace {
  std::string actions;     // one letter per action called
  std::string conditions;  // "<letter><loop>/<previous> " per condition called
};

// A scripted row: its action returns the scripted results in turn (the last repeats).
struct Row {
  char name;
  u32 kind;
  std::vector<int> results;
  std::vector<int> conditionTargets;  // one condition per entry; kPass passes, else diverts there
  std::vector<TQkStateMachineTransition> transitions;
  size_t next = 0;
};

constexpr int kPass = 1000;

int Action(void* user, void* context, int) {
  Row* r = static_cast<Row*>(user);
  static_cast<Trace*>(context)->actions += r->name;
  const int v = r->results.empty() ? 0 : r->results[std::min(r->next, r->results.size() - 1)];
  ++r->next;
  return v;
}

void Record(void* user, void* context, int loop, int previous) {
  static_cast<Trace*>(context)->conditions += static_cast<Row*>(user)->name +
                                               std::to_string(loop) + "/" +
                                               std::to_string(previous) + " ";
}
int Pass(void* user, void* context, int loop, int previous) {
  Record(user, context, loop, previous);
  return 1;
}
int Divert(void* user, void* context, int loop, int previous) {
  Record(user, context, loop, previous);
  return 0;
}

// Owns the rows and the tables built from them.
struct Machine {
  std::vector<Row> rows;
  std::vector<std::vector<TQkStateMachineCondition>> conditions;
  std::vector<TQkStateMachineState> states;
  TQkStateMachine table{};

  Machine(std::vector<Row> r, const TQkStateMachine* nested = nullptr) : rows(std::move(r)) {
    conditions.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      Row& row = rows[i];
      for (int t : row.conditionTargets) {
        conditions[i].push_back(t == kPass ? TQkStateMachineCondition{Pass, -1}
                                           : TQkStateMachineCondition{Divert, static_cast<s16>(t)});
      }
      TQkStateMachineState s{};
      s.kind = row.kind;
      if (row.kind == EQkStateKindNested) {
        s.step.machine = nested;
      } else {
        s.step.action = Action;  // also set on kind-0 rows: it must not be called there
      }
      s.conditionCount = static_cast<u8>(conditions[i].size());
      s.conditions = conditions[i].data();
      s.transitionCount = static_cast<u8>(row.transitions.size());
      s.transitions = row.transitions.data();
      s.user = &row;
      s.name = "";
      states.push_back(s);
    }
    table = {"test", states.data(), static_cast<u16>(states.size())};
  }
};

// Ten rows a..j; row r returns r, row d (3) ends the machine on success, so the letters
// show the path. Row a gets the case's results and transitions.
std::vector<Row> Ladder(std::vector<int> aResults, std::vector<TQkStateMachineTransition> aTrans) {
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({static_cast<char>('a' + i), 1, {i}, {}, {}});
  rows[0] = {'a', 2, std::move(aResults), {}, std::move(aTrans)};
  rows[3].transitions = {{0, -1}};
  return rows;
}

struct Case {
  const char* name;
  std::vector<Row> rows;
  std::vector<Row> inner;  // the machine of the nested rows, when any
  s16 start;
  int result;
  const char* actions;
  const char* conditions;
};

}  // namespace

TEST(JobsStateMachine, Table) {
  const TQkStateMachineTransition failTo9{-22, 9}, anyFailTo3{-39, 3}, okTo3{0, 3};
  const std::vector<Case> cases = {
      {"-22 takes its own entry", Ladder({-22}, {failTo9, anyFailTo3}), {}, 0, 9, "aj", ""},
      {"-5 takes the wildcard", Ladder({-5}, {failTo9, anyFailTo3}), {}, 0, 3, "ad", ""},
      {"4 matches no entry", Ladder({4}, {failTo9, anyFailTo3}), {}, 0, 3, "abcd", ""},
      {"0 matches entry 0", Ladder({0}, {okTo3}), {}, 0, 3, "ad", ""},
      {"17 matches entry 0", Ladder({17}, {okTo3}), {}, 0, 3, "ad", ""},
      {"-1 passes entry 0", Ladder({-1}, {okTo3}), {}, 0, 3, "abcd", ""},
      {"-39 matches itself", Ladder({-39}, {anyFailTo3}), {}, 0, 3, "ad", ""},
      {"entry 1 takes only 1", Ladder({1}, {{1, 3}}), {}, 0, 3, "ad", ""},
      {"entry 1 ignores 2", Ladder({2}, {{1, 3}}), {}, 0, 3, "abcd", ""},
      {"negative transition target ends with the result",
       Ladder({-7}, {{-39, -1}}), {}, 0, -7, "a", ""},
      {"jump past the table returns the result", Ladder({6}, {{0, 40}}), {}, 0, 6, "a", ""},
      {"start at a later row", Ladder({0}, {}), {}, 2, 3, "cd", ""},
      {"start at the row count", Ladder({0}, {}), {}, 10, 0, "", ""},
      {"start at -1", Ladder({0}, {}), {}, -1, 0, "", ""},
      // Row a jumps to b (loop 1); b's condition diverts to the next row (loop reset to 0),
      // so c's guard sees 0 and the previous result 5 passes through the skipped row.
      {"condition -1 skips the row",
       {{'a', 2, {5}, {}, {{0, 1}}}, {'b', 1, {8}, {-1}, {}}, {'c', 1, {7}, {kPass}, {}}},
       {}, 0, 7, "ac", "b1/5 c0/5 "},
      {"condition 2 jumps there",
       {{'a', 1, {5}, {2}, {}}, {'b', 1, {8}, {}, {}}, {'c', 1, {7}, {kPass}, {}}},
       {}, 0, 7, "c", "a0/0 c1/0 "},
      {"condition -2 ends with the previous result",
       {{'a', 1, {5}, {}, {}}, {'b', 1, {8}, {kPass, -2}, {}}, {'c', 1, {7}, {}, {}}},
       {}, 0, 5, "a", "b0/5 b0/5 "},
      {"self-loop counts its passes",
       {{'a', 2, {1, 1, 1, 0}, {kPass}, {{1, 0}}}, {'b', 1, {4}, {kPass}, {}}},
       {}, 0, 4, "aaaab", "a0/0 a1/1 a2/1 a3/1 b0/0 "},
      {"nested result takes the outer transitions",
       {{'n', EQkStateKindNested, {}, {}, {{-39, 2}}}, {'b', 1, {8}, {}, {}}, {'c', 1, {7}, {}, {}}},
       {{'x', 1, {3}, {}, {}}, {'y', 1, {-5}, {}, {}}}, 0, 7, "xyc", ""},
      {"kind 0 gives 0 without calling",
       {{'a', 0, {9}, {}, {{0, 2}}}, {'b', 1, {8}, {}, {}}, {'c', 1, {-3}, {kPass}, {}}},
       {}, 0, -3, "c", "c1/0 "},
  };
  for (const Case& c : cases) {
    Machine inner(c.inner);
    Machine outer(c.rows, &inner.table);
    Trace trace;
    EXPECT_EQ(QkStateMachineRun(&outer.table, &trace, c.start), c.result) << c.name;
    EXPECT_EQ(trace.actions, c.actions) << c.name;
    EXPECT_EQ(trace.conditions, c.conditions) << c.name;
  }
}

TEST(JobsStateMachine, NullMachineAndRows) {
  EXPECT_EQ(QkStateMachineRun(nullptr, nullptr, 0), EQkInvalidArgument);
  const TQkStateMachine noRows{"empty", nullptr, 0};
  EXPECT_EQ(QkStateMachineRun(&noRows, nullptr, 0), 0);
  // A row table that claims rows but has none is refused rather than read.
  const TQkStateMachine missing{"missing", nullptr, 3};
  EXPECT_EQ(QkStateMachineRun(&missing, nullptr, 0), EQkInvalidArgument);
}

// A constant table, as the modes write them.
namespace {
int ReturnMinus22(void*, void*, int) { return EQkExitMode; }
int ReturnPrevPlus1(void*, void*, int previous) { return previous + 1; }
constexpr TQkStateMachineTransition kExitToEnd[] = {{-22, 2}, {-39, 1}};
constexpr TQkStateMachineState kRows[] = {
    {EQkStateKindActionWithTransitions, {.action = ReturnMinus22}, 0, nullptr, 2, kExitToEnd,
     nullptr, "Step"},
    {EQkStateKindAction, {.action = ReturnPrevPlus1}, 0, nullptr, 0, nullptr, nullptr, "Recover"},
    {EQkStateKindAction, {.action = ReturnPrevPlus1}, 0, nullptr, 0, nullptr, nullptr, "Terminate"},
};
constexpr TQkStateMachine kMachine{"Const", kRows, 3};
}  // namespace

TEST(JobsStateMachine, ConstantTable) {
  // -22 goes to the termination row, which sees it as its previous result.
  EXPECT_EQ(QkStateMachineRun(&kMachine, nullptr, 0), -21);
}
