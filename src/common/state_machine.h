// State-machine runner: every mode of the engine is a constant table of rows (actions or
// nested machines) with guard conditions and result-to-row transitions, walked by
// QkStateMachineRun on the calling thread. Owns `TQkStateMachine`, `TQkStateMachineState`,
// `TQkStateMachineCondition` and `TQkStateMachineTransition`; the runner keeps no state.
#pragma once
#include <cstddef>

#include "common/types.h"

struct TQkStateMachine;

// One step of a mode; `user` is the row's user pointer, `context` the runner's context.
using TQkStateMachineAction = int (*)(void* user, void* context, int previousResult);
// A guard: non-zero lets the row run, 0 diverts to the condition's target.
using TQkStateMachineConditionFunction = int (*)(void* user, void* context, int loopCount,
                                                 int previousResult);

// Row kinds: bit 0 or bit 1 = action (1 is used for rows without transitions, 2 for rows
// with them; both run alike); otherwise bit 2 = nested machine; none = a row without action.
enum EQkStateKind : u32 {
  EQkStateKindNone = 0,
  EQkStateKindAction = 1,
  EQkStateKindActionWithTransitions = 2,
  EQkStateKindNested = 4,
};

// Condition targets: -1 continues with the next row, 0 or more jumps there, any other
// negative value ends the machine.
inline constexpr s16 kQkStateNextRow = -1;
inline constexpr s16 kQkStateEnd = -2;
// A transition whose result is -39 matches every negative result; 0 matches every
// non-negative one.
inline constexpr s32 kQkStateAnyFailure = -39;

struct TQkStateMachineCondition {
  TQkStateMachineConditionFunction function;
  s16 target;
};

struct TQkStateMachineTransition {
  s32 result;
  s16 target;  // 0 or more: continue with that row; negative: end the machine
};

union TQkStateMachineStep {
  TQkStateMachineAction action;     // action rows
  const TQkStateMachine* machine;   // nested rows
};

struct TQkStateMachineState {
  u32 kind;
  TQkStateMachineStep step;
  u8 conditionCount;
  const TQkStateMachineCondition* conditions;
  u8 transitionCount;
  const TQkStateMachineTransition* transitions;
  void* user;        // first argument of the row's conditions and action
  const char* name;  // diagnostics only; empty for nested rows
};

struct TQkStateMachine {
  const char* name;
  const TQkStateMachineState* rows;
  u16 rowCount;
};

// The row count of a machine's table, for the machine's record.
template <size_t N>
constexpr u16 QkStateMachineRows(const TQkStateMachineState (&)[N]) {
  return static_cast<u16>(N);
}

// Runs `machine` from `startRow` and returns the last result: that of the last row run, or
// the previous result when a condition ended the machine. `context` is passed unchanged to
// every condition, action and nested machine. -1 for a null machine; 0 without running
// anything when startRow is negative or not below the row count. A negative result without
// a matching transition is not an error: the machine goes on with the next row.
int QkStateMachineRun(const TQkStateMachine* machine, void* context, s16 startRow);
