// What `tickmint fleet` does, written against LeaseBackend and LeaseClock so
// that it runs in tests on the fake store and the scripted clock.
//
// status reads the worker keys, the marks and the leases' time left, and
// says for each worker id of the range whether it is free, held, or cooling
// (free, but its mark is still ahead of this clock, so a new holder waits).
//
// release never deletes a key. It puts P/release/NN attached to the
// holder's own lease, in a transaction that checks the worker key is still
// the one it read; the holder finds the request at its next renewal, stops
// COMMAND as fencing does, writes its mark and revokes its lease, which also
// deletes the request. The id is free once that worker key is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lease_backend.h"
#include "lease_clock.h"
#include "lease_logic.h"

namespace tickmint::lease {

struct WorkerRow {
  enum class State { free, held, cooling };
  int worker = 0;
  State state = State::free;
  // Of a held id, from the holder's value; whatever it did not say stays empty.
  std::string host;
  std::optional<std::int64_t> pid;
  std::vector<std::string> command;
  std::string started;
  std::optional<Millis> ttl_left;
  std::optional<std::int64_t> mark_ms;
};

// What status shows of a prefix: its layout (nothing when no claim has
// recorded one) and a row per worker id of the range, in id order.
struct FleetView {
  std::optional<IdLayout> layout;
  std::vector<WorkerRow> rows;
};

// Reads the range of `plan` as the clock reads now, or with `whole_layout`
// every id of the layout recorded under the prefix (the plan's range when
// none is). One range read gets the layout, the worker keys and the marks;
// then each held id's lease is asked its time left. Every etcd call of it
// together takes at most `plan.timeout`, after which it throws BackendError.
FleetView read_fleet(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan,
                     bool whole_layout = false);

// One JSON array, an object per row.
std::string fleet_json(const std::vector<WorkerRow>& rows);
// A line that counts the held, cooling and free ids and names the layout,
// a table for people, then the count of free ids. Every text that came
// from etcd is shown with control characters escaped.
std::string fleet_table(const FleetView& view, const std::string& prefix);

struct ReleaseOutcome {
  enum class Result { already_free, released, timed_out };
  Result result;
  std::string holder;  // the holder's value when the request was made
  Millis waited{0};
};

// Asks the holder of `worker` to give it back and waits until it has, or
// until `timeout`. `request` is the value of the request key (who asks).
ReleaseOutcome release_worker(LeaseBackend& backend, LeaseClock& clock, const std::string& prefix,
                              int worker, const std::string& request, Millis timeout);

}  // namespace tickmint::lease
