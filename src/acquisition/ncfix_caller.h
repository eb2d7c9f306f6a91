// What the three NCFIX managers share at their edges: the caller's records they change while
// they run (the request's aiding list, snap and integration lengths, the thresholds and the
// frequency offset), saved at entry and written back on every exit, and the carving of the
// work area and the profile buffer from the caller's pad.
#pragma once
#include "acquisition/ncfix_work.h"
#include "common/types.h"
#include "records/aiding_list.h"
#include "records/ncfix_thresholds.h"
#include "records/snap_request.h"

// Saves the caller's records at construction and writes them back at the end of its scope,
// whichever way the manager leaves: a pass may change them freely.
class TQkNcfixCallerGuard {
 public:
  TQkNcfixCallerGuard(TQkSnapRequest* request, TQkNcfixThresholds* thresholds, float* offset)
      : request_(request),
        thresholds_(thresholds),
        offset_(offset),
        aiding_(request->aiding),
        snapLength_(request->snapLength),
        requestedLength_(request->requestedLength),
        savedThresholds_(*thresholds),
        savedOffset_(*offset) {}
  ~TQkNcfixCallerGuard() { Restore(); }
  TQkNcfixCallerGuard(const TQkNcfixCallerGuard&) = delete;
  TQkNcfixCallerGuard& operator=(const TQkNcfixCallerGuard&) = delete;

  void Restore() const {
    request_->aiding = aiding_;
    request_->snapLength = snapLength_;
    request_->requestedLength = requestedLength_;
    *thresholds_ = savedThresholds_;
    *offset_ = savedOffset_;
  }
  // The caller's values as they were at entry.
  const TQkAidingList& Aiding() const { return aiding_; }
  u16 RequestedLength() const { return requestedLength_; }

 private:
  TQkSnapRequest* request_;
  TQkNcfixThresholds* thresholds_;
  float* offset_;
  TQkAidingList aiding_;
  u32 snapLength_;
  u16 requestedLength_;
  TQkNcfixThresholds savedThresholds_;
  float savedOffset_;
};

// Carves the work area (first: the matrix and accumulator locations are offsets from it) and
// the profile buffer for thresholds from the pad {*cursor, *remaining}. 0, or the pad's error
// (-108) with nothing carved.
int NcfixCarveWork(u8** cursor, u32* remaining, const TQkNcfixThresholds* thresholds, TQkNcfixWork** work,
                   u8** profile);
