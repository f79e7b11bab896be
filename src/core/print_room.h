// A print room: one queue, its lifecycle, the print engine that empties it, the follower that settles what
// the engine handed off, and the settings that name its printers. The shop's rooms are built once at
// start-up and handed to the routes and the cloud poller; nothing else reaches a queue or an engine.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/lifecycle.h"
#include "core/print_engine.h"
#include "core/print_follower.h"
#include "core/queue_manager.h"

namespace tintora {

/// What a room's parts call outside it; tests put fakes in.
struct PrintRoomDeps {
  PostStatus post_status;      ///< the cloud notice of every transition
  TellCustomer tell_customer;  ///< the customer's notice when a job ends; empty: nobody is told
  PrintFollowerDeps follower = real_print_follower_deps();
  /// The engine's renderer, hand-off and pauses; follow and set_waiting are the room's own follower.
  PrintEngineDeps engine = real_print_engine_deps();
};

/// The real cloud post (update_cloud_status), print system and renderer.
PrintRoomDeps real_print_room_deps();

/// Lock order within a room: the engine's print lock, a job's transition lock, the queue's lock, then
/// db_lock; the follower's lock holds no other. Built and started on the main thread; every member is
/// safe from any thread afterwards. Lives as long as the process once started: its workers never stop.
class PrintRoom {
 public:
  explicit PrintRoom(PrintRoomDeps deps = real_print_room_deps(), RoomPrinters printers = {});
  PrintRoom(const PrintRoom&) = delete;
  PrintRoom& operator=(const PrintRoom&) = delete;

  QueueManager& queue() { return queue_; }
  Lifecycle& lifecycle() { return lifecycle_; }
  PrintFollower& follower() { return follower_; }
  PrintEngine& engine() { return engine_; }
  const RoomPrinters& printers() const { return printers_; }

  /// What an earlier run left of this room's jobs is settled and requeued (recover_print_jobs), before
  /// anything can queue a new job. Throws what the database throws.
  void recover();
  /// Starts the follower and the engine.
  void start();

 private:
  RoomPrinters printers_;
  QueueManager queue_;
  Lifecycle lifecycle_;
  PrintFollower follower_;
  PrintEngine engine_;
};

/// The shop's print rooms and which room a job belongs to; the routes and the poller reach a room only
/// through it. Today the shop has one room (the printers the console chooses), and every job is its.
class PrintRooms {
 public:
  explicit PrintRooms(PrintRoomDeps deps = real_print_room_deps());

  /// The room of job_id (an unknown identifier too: it is queued where it would print).
  PrintRoom& room_of(const std::string& job_id);
  /// Every room, in the order they were built.
  const std::vector<std::unique_ptr<PrintRoom>>& all() const { return rooms_; }

  /// Each printer's problems in words, of every room's follower.
  std::map<std::string, std::vector<std::string>> printer_problems();
  /// The jobs whose hand-off waits for the print system, in every room.
  std::set<std::string> waiting_jobs();

 private:
  std::vector<std::unique_ptr<PrintRoom>> rooms_;
};

}  // namespace tintora
