// What a restart does with the jobs an earlier run left unfinished, so that a stop (power cut, update,
// Ctrl+C, a crash) loses no order and never prints or books one twice.
#pragma once

#include <functional>
#include <string>

#include "core/lifecycle.h"
#include "core/print_follower.h"

namespace tintora {

/// Settles and requeues what an earlier run left, in this order:
/// - every job whose hand-off is still open (the spooler had it) goes to follower, which settles it from
///   the spooler on its first look: printed -> "COMPLETED" and booked once, still printing -> followed,
///   aborted, canceled or unknown -> "FAILED";
/// - every job whose hand-off was begun but got no spooler job id goes to follower too, which looks for
///   its titled spooler job: found -> followed as above, not there or there without its document ->
///   "FAILED" as interrupted, no answer -> waiting for the print system until it answers;
/// - a "PRINTING" job without an open hand-off was interrupted before the spooler had it: "FAILED", a log
///   line saying so, and the post (printing it now could print it twice);
/// - "QUEUED" jobs re-enter the queue oldest first (created_at, then insertion order).
/// Every status change and queue step is lifecycle's.
/// Main thread, at start-up, before the print engine and the follower start. Throws what the database
/// throws.
void recover_print_jobs(Lifecycle& lifecycle, PrintFollower& follower);

}  // namespace tintora
