// The fixed options that idgen_bench builds its generator from.
#pragma once

#include "nuvgen/core/generator_options.h"

namespace nuvgen {

// The drift-tolerant worker with worker id 1, 6 bits each of worker id and
// sequence, every tick from sequence 0 up to 63, and a drift budget of 2000
// ticks.
constexpr BenchOptions idgen_bench_options() {
  BenchOptions options;
  options.method = 1;
  options.base_time = kDefaultBaseTime;
  options.worker_id = 1;
  options.workerid_bitlength = 6;
  options.seq_bitlength = 6;
  options.max_seq_number = 0;  // all ones of the sequence bits: 63
  options.min_seq_number = 0;
  options.max_drift_ticks = 2000;
  return options;
}

}  // namespace nuvgen
