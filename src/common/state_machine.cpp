// Table walker for the engine's mode machines; nesting recurses on the calling thread.
#include "common/state_machine.h"

#include <climits>

#include "common/result_codes.h"

namespace {

// An entry of 0 takes 0 and every positive result, -39 takes every negative one, and any other
// entry needs an exact match: a result of 5 matches 5 or 0 but not 4. The first match wins, so
// specific entries must stand before these two.
bool TransitionMatches(s32 entry, int result) {
  if (entry == result) return true;
  if (entry == 0 && result >= 0) return true;
  return entry == kQkStateAnyFailure && result < 0;
}

// A machine that loops forever must not overflow the loop count.
int NextLoop(int loopCount) { return loopCount == INT_MAX ? INT_MAX : loopCount + 1; }

// The kind bits decide which member of the step union is read. A nested machine starts with its
// own loop count and a previous result of 0, and its final result becomes this row's.
int RunRow(const TQkStateMachineState& row, void* context, int previousResult) {
  if ((row.kind & (EQkStateKindAction | EQkStateKindActionWithTransitions)) != 0) {
    // A null action is a known step with nothing to do.
    return row.step.action != nullptr ? row.step.action(row.user, context, previousResult) : 0;
  }
  if ((row.kind & EQkStateKindNested) != 0) {
    return row.step.machine != nullptr ? QkStateMachineRun(row.step.machine, context, 0) : 0;
  }
  // This 0 becomes the previous result, replacing even an earlier failure.
  return 0;
}

}  // namespace

int QkStateMachineRun(const TQkStateMachine* machine, void* context, s16 startRow) {
  if (machine == nullptr) return EQkInvalidArgument;
  // Tested before the rows pointer, so an empty table with null rows ends with 0.
  if (startRow < 0 || startRow >= machine->rowCount) return EQkOk;
  if (machine->rows == nullptr) return EQkInvalidArgument;

  int row = startRow;
  int previous = 0;
  int loopCount = 0;
  while (row < machine->rowCount) {
    const TQkStateMachineState& state = machine->rows[row];

    bool diverted = false;
    const u8 conditions = state.conditions != nullptr ? state.conditionCount : 0;
    for (u8 i = 0; i < conditions; ++i) {
      const TQkStateMachineCondition& c = state.conditions[i];
      if (c.function == nullptr || c.function(state.user, context, loopCount, previous) != 0) {
        continue;
      }
      if (c.target == kQkStateNextRow) {
        row += 1;
        loopCount = 0;
      } else if (c.target >= 0) {
        row = c.target;
        loopCount = NextLoop(loopCount);
      } else {
        return previous;
      }
      diverted = true;
      break;
    }
    // The target row's own conditions are checked before it runs.
    if (diverted) continue;

    const int result = RunRow(state, context, previous);

    bool matched = false;
    const u8 transitions = state.transitions != nullptr ? state.transitionCount : 0;
    for (u8 i = 0; i < transitions; ++i) {
      const TQkStateMachineTransition& t = state.transitions[i];
      if (!TransitionMatches(t.result, result)) continue;
      loopCount = NextLoop(loopCount);
      // Here -1 ends the machine, unlike in a condition, where it means the next row.
      if (t.target < 0) return result;
      row = t.target;
      matched = true;
      break;
    }
    if (!matched) {
      row += 1;
      // Only unbroken jumps add up: a row that retries itself sees 0, 1, 2, and falling through
      // starts again at 0.
      loopCount = 0;
    }
    previous = result;
  }
  return previous;
}
