// Row builders of the tracking modes' machine tables: an action row (kind 2 when it has
// transitions, else 1) and a nested-machine row, each with its conditions, transitions and
// user pointer, so a table reads as one line per row.
#pragma once
#include "common/state_machine.h"

namespace trackrows {

using C = TQkStateMachineCondition;
using T = TQkStateMachineTransition;

constexpr TQkStateMachineState Act(TQkStateMachineAction a, const char* name, const T* tr = nullptr,
                                   u8 nt = 0, const C* co = nullptr, u8 nc = 0,
                                   void* user = nullptr) {
  TQkStateMachineState s{};
  s.kind = nt != 0 ? EQkStateKindActionWithTransitions : EQkStateKindAction;
  s.step.action = a;
  s.conditionCount = nc;
  s.conditions = co;
  s.transitionCount = nt;
  s.transitions = tr;
  s.user = user;
  s.name = name;
  return s;
}

constexpr TQkStateMachineState Nest(const TQkStateMachine* m, const T* tr = nullptr, u8 nt = 0,
                                    const C* co = nullptr, u8 nc = 0) {
  TQkStateMachineState s{};
  s.kind = EQkStateKindNested;
  s.step.machine = m;
  s.conditionCount = nc;
  s.conditions = co;
  s.transitionCount = nt;
  s.transitions = tr;
  s.name = "";
  return s;
}

}  // namespace trackrows
