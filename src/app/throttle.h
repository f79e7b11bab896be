// Per-client throttles: misses of job-id lookups (so identifiers cannot be found by guessing) and failed
// sign-ins (so the password cannot be). Clients are keyed by their IP address. Each keeps a bounded table:
// past max_clients, clients with nothing recent are forgotten first, then any. Thread-safe: one Mutex per
// throttle guards its table (a leaf lock: nothing is called while holding it).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"
#include "web/request.h"
#include "web/response.h"

namespace tintora {

using ThrottleClock = std::chrono::steady_clock;

/// A client that missed max_misses times within window is refused until its oldest recent miss is older
/// than window; while refused, hits are refused too, so a guesser cannot tell them apart.
class MissThrottle {
 public:
  MissThrottle(int max_misses, std::chrono::seconds window, std::size_t max_clients = 4096);
  /// Whole seconds (at least 1) until client may look up again, or 0 when it may now.
  int wait_seconds(const std::string& client, ThrottleClock::time_point now) EXCLUDES(mutex_);
  void record_miss(const std::string& client, ThrottleClock::time_point now) EXCLUDES(mutex_);
  void clear() EXCLUDES(mutex_);

 private:
  void make_room(ThrottleClock::time_point now) REQUIRES(mutex_);

  const int max_misses_;
  const std::chrono::seconds window_;
  const std::size_t max_clients_;
  Mutex mutex_;  ///< a leaf
  std::unordered_map<std::string, std::deque<ThrottleClock::time_point>> misses_ GUARDED_BY(mutex_);
};

/// Sign-in attempts: the first FREE attempts are checked at once; each later one only after a delay that
/// doubles from one second up to max_delay, so the owner's right password waits at most max_delay.
/// A success forgets the client; so do forget_after without an attempt.
class LoginThrottle {
 public:
  static constexpr int FREE = 3;
  LoginThrottle(std::chrono::seconds max_delay, std::chrono::seconds forget_after,
                std::size_t max_clients = 4096);
  /// 0: check this attempt now (it is counted); otherwise the whole seconds to wait, and the attempt
  /// must not be checked.
  int begin_attempt(const std::string& client, ThrottleClock::time_point now) EXCLUDES(mutex_);
  void succeeded(const std::string& client) EXCLUDES(mutex_);
  void clear() EXCLUDES(mutex_);

 private:
  struct Entry {
    int attempts = 0;
    ThrottleClock::time_point next_allowed{};
    ThrottleClock::time_point last{};
  };
  std::chrono::seconds delay_after(int attempts) const;

  const std::chrono::seconds max_delay_;
  const std::chrono::seconds forget_after_;
  const std::size_t max_clients_;
  Mutex mutex_;  ///< a leaf
  std::unordered_map<std::string, Entry> clients_ GUARDED_BY(mutex_);
};

/// The process-wide throttles: lookups of a job by its identifier from customer routes (10 misses a
/// minute), and sign-ins (delays up to 30 s, forgotten after 15 quiet minutes).
extern MissThrottle lookup_throttle;
extern LoginThrottle login_throttle;
/// The clock the routes read; tests may set another and put back ThrottleClock::now.
extern std::function<ThrottleClock::time_point()> throttle_now;

/// 429 {"error": "Too many requests"} (json) or the text, with Retry-After, when the request's client is
/// refused by lookup_throttle; no value when it may look up.
std::optional<Response> lookup_refusal(const Request& req, bool json);
/// Counts a lookup of req's client that found no job.
void note_lookup_miss(const Request& req);

}  // namespace tintora
