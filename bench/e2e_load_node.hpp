#pragma once
// The node of one benchmark round, in a process of its own so that its CPU
// time and peak memory are the node's alone.
//
// It loads the plugin as a node does and talks to the driver in lines:
//   node -> driver (stdout): "ready" once on_load succeeded, or "failed <text>";
//   driver -> node (stdin):  "probe": one status of the probe slot
//                            (kProbeSlot), so the driver can see that every
//                            subscription is in place; any number of times;
//                            "start": the synthetic workload runs for the
//                            duration from several threads;
//   node -> driver:          "done <json>" with what was sent (below);
//   driver -> node:          "stop" (or end of input): the plugin is unloaded
//                            and the process exits.
// The plugin's log goes to the process's standard error, where the node
// writes kUnloadMarker as a line of its own before unloading, so that what
// the plugin logged while it streamed can be told from its shutdown.
//
// Every event is taken from the workload in order, so the events sent are
// exactly events 0 .. sent-1. For the sampled ones (e2e_load_keys.hpp) the
// time just before the call is written to `samples_out`.
//
// "done" JSON: sent, elapsed_s, errors, first_error, cpu_run_s (user+sys of
// the process during the run), samples; call_ns: the time of each plugin call
// on the calling thread (e2e_load_call_timer.hpp); context_switches: the
// process's voluntary and involuntary switches during the run (every thread,
// ended ones included: the pacing of the sender threads too);
// plugin_context_switches: those of the plugin's own threads alone; rss_kib: [seconds since the start, resident KiB]
// every `rss_interval_secs` during the run.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zov::bench {

// A slot far below the workload's, used only by probes.
inline constexpr uint64_t kProbeSlot = 1;
inline constexpr const char* kUnloadMarker = "-- bench: unloading the plugin";

struct NodeRoleOptions {
  std::string plugin;
  std::string config;
  std::size_t threads = 4;
  uint64_t seed = 1;
  double duration_secs = 10;
  double rate = 0;  // events/s; 0: as fast as the plugin takes them
  uint32_t transactions_per_mille = 450;  // the workload's mix
  double rss_interval_secs = 0.25;
  uint64_t sample_every = 8;
  std::string samples_out;
  std::string cpus;  // the CPUs of the node's threads (the plugin moves its own); empty: any
};

// User and system CPU seconds of this process so far, every thread's.
double process_cpu_secs();

// The process's exit status: 0 after a run, 1 when the plugin could not be loaded.
int run_node_role(const NodeRoleOptions& options);

}  // namespace zov::bench
