// Micro-benchmarks of what the metrics cost a node thread per call: counting
// one published event and timing the call (two clock reads, one histogram
// observation), from 1 to 8 threads at once, next to prometheus-cpp's own
// Counter::Increment and Histogram::Observe (which takes a mutex) doing the
// same, and next to the off handle that a plugin without `metrics_address` uses.
//
//   build/bench/bench_metrics --benchmark_out=metrics.json

#include <benchmark/benchmark.h>

#include <chrono>

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "metrics/plugin_metrics.hpp"

namespace {

using zov::metrics::EventKind;
using zov::metrics::Metrics;
using zov::metrics::NodeCall;
using zov::metrics::NodeCallTimer;

// One set per process, shared by the threads of a run as by the node's threads.
const Metrics& live() {
  static const Metrics metrics = Metrics::create();
  return metrics;
}

void BM_NodeCall_Off(benchmark::State& state) {
  const Metrics off;
  for (auto _ : state) {
    NodeCallTimer timer(off, NodeCall::UpdateAccount);
    off.on_published(EventKind::Account);
  }
}
BENCHMARK(BM_NodeCall_Off)->ThreadRange(1, 8)->UseRealTime();

void BM_NodeCall_Striped(benchmark::State& state) {
  const Metrics& metrics = live();
  for (auto _ : state) {
    NodeCallTimer timer(metrics, NodeCall::UpdateAccount);
    metrics.on_published(EventKind::Account);
  }
}
BENCHMARK(BM_NodeCall_Striped)->ThreadRange(1, 8)->UseRealTime();

struct PrometheusSeries {
  prometheus::Registry registry;
  prometheus::Counter& published =
      prometheus::BuildCounter().Name("published_total").Help("h").Register(registry).Add({});
  prometheus::Histogram& duration = prometheus::BuildHistogram().Name("duration_seconds").Help("h").Register(registry).Add(
      {}, prometheus::Histogram::BucketBoundaries{1e-6, 2.5e-6, 5e-6, 1e-5, 2.5e-5, 5e-5, 1e-4, 2.5e-4, 5e-4, 1e-3,
                                                  2.5e-3, 5e-3, 1e-2, 2.5e-2, 5e-2, 0.1});
};

void BM_NodeCall_PrometheusCpp(benchmark::State& state) {
  static PrometheusSeries series;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    series.published.Increment();
    series.duration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_NodeCall_PrometheusCpp)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
