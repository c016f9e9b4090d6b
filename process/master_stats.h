#ifndef VORN_PROCESS_MASTER_STATS_H
#define VORN_PROCESS_MASTER_STATS_H

// What an operator may ask the master about itself: counters kept beside the
// service and process records (processes started and reaped, abnormal exits,
// connections served, throttle deadlines, reloads), and the two renderings
// of that state (JSON and the OpenMetrics text format). The hooks are called
// by the master's own modules from its event loop; master process only.

#include <ctime>
#include <string>

#include "process/master.h"

namespace vorn {

// Service lifecycle: a started service gets fresh counters, a stopped one
// loses them. Between master_stats_stopping and master_stats_service_gone
// the throttle that holds a service while its processes go is not logged.
void master_stats_service_new(MASTER_SERV* serv);
void master_stats_stopping(MASTER_SERV* serv);
void master_stats_service_gone(MASTER_SERV* serv);

// Process events.
void master_stats_spawned(MASTER_PROC* proc);
void master_stats_taken(MASTER_PROC* proc);                    // one connection
void master_stats_reaped(MASTER_PROC* proc, int wait_status);  // before it is freed

// Throttle state changes; each is logged with the service name.
void master_stats_throttled(MASTER_SERV* serv);
void master_stats_unthrottled(MASTER_SERV* serv);

// Around a reload: begin remembers the services in force, end counts the
// generation and logs the names added and removed.
void master_stats_reload_begin();
void master_stats_reload_end();

// Configuration generation: the number of reloads so far.
long master_stats_generation();

// The state of the master and its services at time now.
std::string master_stats_json(time_t now);
std::string master_stats_openmetrics(time_t now);
// A table for people: one line per service, one indented line per process.
std::string master_stats_text(time_t now);

// Forgets everything (for tests that build services by hand).
void master_stats_reset_for_testing();

}  // namespace vorn

#endif
