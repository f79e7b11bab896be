/*
 * Keeps two in-memory tables, one of recent miss times and one of sign-in attempts, and turns them
 * into a wait in whole seconds, where 0 means go ahead. Lookups ask first through lookup_refusal
 * and report a failure afterwards through note_lookup_miss, so asking alone costs a client
 * nothing. Sign-ins ask and count in one locked call, begin_attempt, and succeeded then wipes the
 * record.
 */
#include "app/throttle.h"

#include <algorithm>

namespace tintora {
namespace {

// Rounds up, so a client that waits the stated time is not refused again for a leftover fraction:
// 500 ms gives 1.
int whole_seconds(ThrottleClock::duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(std::max<long long>(1, s));
}

}  // namespace

MissThrottle::MissThrottle(int max_misses, std::chrono::seconds window, std::size_t max_clients)
    : max_misses_(max_misses), window_(window), max_clients_(max_clients) {}

int MissThrottle::wait_seconds(const std::string& client, ThrottleClock::time_point now) {
  MutexLock lock(mutex_);
  const auto it = misses_.find(client);
  if (it == misses_.end()) return 0;
  auto& times = it->second;
  while (!times.empty() && times.front() + window_ <= now) times.pop_front();
  if (times.empty()) {
    misses_.erase(it);
    return 0;
  }
  if (static_cast<int>(times.size()) < max_misses_) return 0;
  // The list holds at most max_misses_ times, so the count drops below the limit when the front
  // one expires. With limit 3, window 60 and misses at 0, 10 and 20, asking at 20 gives 0 + 60 -
  // 20 = 40.
  return whole_seconds(times.front() + window_ - now);
}

void MissThrottle::record_miss(const std::string& client, ThrottleClock::time_point now) {
  MutexLock lock(mutex_);
  // Only a client new to the table needs a slot, and this must run before operator[] below inserts
  // it.
  if (misses_.find(client) == misses_.end()) make_room(now);
  auto& times = misses_[client];
  times.push_back(now);
  // Only the last max_misses count, so one client's record stays small.
  while (static_cast<int>(times.size()) > max_misses_) times.pop_front();
}

void MissThrottle::make_room(ThrottleClock::time_point now) {
  if (misses_.size() < max_clients_) return;
  for (auto it = misses_.begin(); it != misses_.end();)
    it = it->second.empty() || it->second.back() + window_ <= now ? misses_.erase(it) : std::next(it);
  if (misses_.size() >= max_clients_) misses_.erase(misses_.begin());
}

void MissThrottle::clear() {
  MutexLock lock(mutex_);
  misses_.clear();
}

LoginThrottle::LoginThrottle(std::chrono::seconds max_delay, std::chrono::seconds forget_after,
                             std::size_t max_clients)
    : max_delay_(max_delay), forget_after_(forget_after), max_clients_(max_clients) {}

std::chrono::seconds LoginThrottle::delay_after(int attempts) const {
  if (attempts < FREE) return std::chrono::seconds(0);
  // Capping the shift keeps it within 64 bits. Attempt 3 gives 1 s, attempt 5 gives 4 s, and
  // attempt 8 gives 32 s, cut to 30 s when that is max_delay_.
  const int doublings = std::min(attempts - FREE, 30);
  return std::min(std::chrono::seconds(1LL << doublings), max_delay_);
}

int LoginThrottle::begin_attempt(const std::string& client, ThrottleClock::time_point now) {
  MutexLock lock(mutex_);
  auto it = clients_.find(client);
  if (it != clients_.end() && it->second.last + forget_after_ <= now) {
    clients_.erase(it);
    it = clients_.end();
  }
  if (it == clients_.end()) {
    if (clients_.size() >= max_clients_) {
      for (auto i = clients_.begin(); i != clients_.end();)
        i = i->second.last + forget_after_ <= now ? clients_.erase(i) : std::next(i);
      if (clients_.size() >= max_clients_) clients_.erase(clients_.begin());
    }
    it = clients_.emplace(client, Entry{}).first;
  }
  Entry& e = it->second;
  // A refused attempt returns before the entry changes, so asking too early neither lengthens the
  // delay nor renews last.
  if (now < e.next_allowed) return whole_seconds(e.next_allowed - now);
  // Counted before the check, so attempts sent at the same moment cannot all pass as the first one.
  e.attempts = std::min(e.attempts + 1, 1000);
  e.next_allowed = now + delay_after(e.attempts);
  e.last = now;
  return 0;
}

void LoginThrottle::succeeded(const std::string& client) {
  MutexLock lock(mutex_);
  clients_.erase(client);
}

void LoginThrottle::clear() {
  MutexLock lock(mutex_);
  clients_.clear();
}

MissThrottle lookup_throttle(10, std::chrono::seconds(60));
LoginThrottle login_throttle(std::chrono::seconds(30), std::chrono::seconds(15 * 60));
std::function<ThrottleClock::time_point()> throttle_now = [] { return ThrottleClock::now(); };

std::optional<Response> lookup_refusal(const Request& req, bool json) {
  const int wait = lookup_throttle.wait_seconds(req.remote_addr, throttle_now());
  if (wait == 0) return std::nullopt;
  Response r = json ? json_response({{"error", "Too many requests"}}, 429)
                    : text_response("Too many requests: try again in a minute", 429);
  r.set_header("Retry-After", std::to_string(wait));
  return r;
}

void note_lookup_miss(const Request& req) {
  lookup_throttle.record_miss(req.remote_addr, throttle_now());
}

}  // namespace tintora
