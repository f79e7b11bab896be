#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/mdns.h"
#include "platform/mutex.h"

namespace tintora {

namespace {

constexpr auto CONFIRM_TIMEOUT = std::chrono::seconds(10);

// One registration: the poll thread, the client and its entry group, and the states the poll thread
// reports. The poll thread calls the callbacks with its own lock held; the registering thread waits on
// `changed` without holding that lock.
struct Registration {
  std::string what;  // "'Tintora' (_http._tcp, port 5001)", for messages
  std::function<void(const std::string&)> on_lost;

  Mutex mutex;
  CondVar changed;
  AvahiClientState client_state GUARDED_BY(mutex) = AVAHI_CLIENT_CONNECTING;
  int client_error GUARDED_BY(mutex) = 0;
  std::optional<AvahiEntryGroupState> group_state GUARDED_BY(mutex);
  bool established GUARDED_BY(mutex) = false;

  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;  // owns the group

  ~Registration() {
    // Stopping joins the poll thread, so it comes first and needs the poll lock free; the client
    // goes before the poll it is attached to. Either pointer is still null when registration
    // throws early.
    if (poll) avahi_threaded_poll_stop(poll);  // no callback runs after this
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);
  }
};

// Keeps the poll thread out while in scope. It also unlocks when add_entries throws, which
// ~Registration relies on to stop the thread.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// Runs for the first time inside avahi_client_new, before r->client is assigned, so the error is
// read from the `client` argument.
void on_client_state(AvahiClient* client, AvahiClientState state, void* userdata) {
  auto* r = static_cast<Registration*>(userdata);
  MutexLock lock(r->mutex);
  r->client_state = state;
  if (state == AVAHI_CLIENT_FAILURE) {
    r->client_error = avahi_client_errno(client);
    // on_lost runs with r->mutex and the poll lock held, so a slow handler holds up this
    // registration's later callbacks.
    if (r->established && r->on_lost)
      r->on_lost("mDNS: lost the responder, " + r->what +
                 " is no longer announced: " + avahi_strerror(r->client_error));
  }
  r->changed.notify_all();
}

void on_group_state(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
  auto* r = static_cast<Registration*>(userdata);
  MutexLock lock(r->mutex);
  r->group_state = state;
  if (r->established && r->on_lost &&
      (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE))
    r->on_lost(
        "mDNS: " + r->what + " is no longer announced: " +
        avahi_strerror(state == AVAHI_ENTRY_GROUP_COLLISION ? AVAHI_ERR_COLLISION : AVAHI_ERR_FAILURE));
  r->changed.notify_all();
}

// Waits until the client runs: entries added before that would be dropped when it starts.
void wait_for_client(Registration& r, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(r.mutex);
  const auto settled = [&]() REQUIRES(r.mutex) {
    return r.client_state == AVAHI_CLIENT_S_RUNNING || r.client_state == AVAHI_CLIENT_FAILURE;
  };
  while (!settled() && r.changed.wait_until(r.mutex, deadline)) {
  }
  if (r.client_state == AVAHI_CLIENT_FAILURE)
    throw std::runtime_error("Cannot reach the mDNS responder: " +
                             std::string(avahi_strerror(r.client_error)));
  if (!settled()) throw std::runtime_error("The mDNS responder did not become ready within 10 s");
}

// The service points at the responder's own host name (host NULL): it answers on each interface with that
// interface's addresses, where one address record of ours would send every network to the same one.
void add_entries(Registration& r, const std::string& instance, int port) {
  PollLock lock(r.poll);
  AvahiEntryGroup* group = avahi_entry_group_new(r.client, on_group_state, &r);
  if (!group)
    throw std::runtime_error("Cannot create an mDNS entry group: " +
                             std::string(avahi_strerror(avahi_client_errno(r.client))));
  int rc = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                         instance.c_str(), "_http._tcp", nullptr, nullptr,
                                         static_cast<uint16_t>(port), static_cast<const char*>(nullptr));
  if (rc < 0) throw std::runtime_error("Cannot register mDNS service " + r.what + ": " + avahi_strerror(rc));
  rc = avahi_entry_group_commit(group);
  if (rc < 0) throw std::runtime_error("Cannot commit mDNS service " + r.what + ": " + avahi_strerror(rc));
}

void wait_for_group(Registration& r, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(r.mutex);
  const auto settled = [&]() REQUIRES(r.mutex) {
    // An empty group_state means no callback yet. A client failure also ends the wait, since no
    // confirmation can follow it.
    return r.client_state == AVAHI_CLIENT_FAILURE ||
           (r.group_state && *r.group_state != AVAHI_ENTRY_GROUP_UNCOMMITED &&
            *r.group_state != AVAHI_ENTRY_GROUP_REGISTERING);
  };
  while (!settled() && r.changed.wait_until(r.mutex, deadline)) {
  }
  if (r.client_state == AVAHI_CLIENT_FAILURE)
    throw std::runtime_error("Lost the mDNS responder while registering " + r.what + ": " +
                             avahi_strerror(r.client_error));
  if (!settled()) throw std::runtime_error("mDNS service " + r.what + " was not confirmed within 10 s");
  if (*r.group_state == AVAHI_ENTRY_GROUP_COLLISION)
    throw std::runtime_error("Cannot register mDNS service " + r.what + ": " +
                             avahi_strerror(AVAHI_ERR_COLLISION));
  if (*r.group_state == AVAHI_ENTRY_GROUP_FAILURE)
    throw std::runtime_error("Cannot register mDNS service " + r.what + ": " +
                             avahi_strerror(avahi_client_errno(r.client)));
  // Set under the same lock as the checks above, so no loss falls between: an earlier one throws,
  // a later one finds `established` and calls on_lost.
  r.established = true;
}

// Registrations live until the process ends. They are never freed: tearing them down during exit would
// race with the poll threads for nothing, since the responder drops them when the process goes.
Mutex kept_mutex;
std::vector<Registration*>& kept() {
  static auto* registrations = new std::vector<Registration*>;
  return *registrations;
}

}  // namespace

void register_mdns_service(const std::string& instance, int port, const std::vector<std::string>&,
                           const std::function<void(const std::string&)>& on_lost) {
  const auto deadline = std::chrono::steady_clock::now() + CONFIRM_TIMEOUT;
  auto r = std::make_unique<Registration>();
  r->on_lost = on_lost;
  r->what = "'" + instance + "' (_http._tcp, port " + std::to_string(port) + ")";
  if (port <= 0 || port > 65535) throw std::runtime_error("Invalid port for mDNS service " + r->what);

  r->poll = avahi_threaded_poll_new();
  if (!r->poll) throw std::runtime_error("Cannot start the mDNS poll thread");
  int error = 0;
  r->client = avahi_client_new(avahi_threaded_poll_get(r->poll), AvahiClientFlags(0), on_client_state,
                               r.get(), &error);
  if (!r->client)
    throw std::runtime_error("Cannot reach the mDNS responder: " + std::string(avahi_strerror(error)));
  if (avahi_threaded_poll_start(r->poll) < 0) throw std::runtime_error("Cannot start the mDNS poll thread");

  wait_for_client(*r, deadline);
  add_entries(*r, instance, port);
  wait_for_group(*r, deadline);

  MutexLock lock(kept_mutex);
  kept().push_back(r.release());
}

}  // namespace tintora
