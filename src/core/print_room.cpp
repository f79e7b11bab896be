/*
 * Wires a queue, lifecycle, follower and engine into one room, and answers shop-wide questions by
 * merging the rooms' answers. The engine reaches the follower through two callbacks.
 */
#include "core/print_room.h"

#include <utility>

#include "base/logging.h"
#include "cloud/cloud_sync.h"
#include "core/print_recovery.h"

namespace tintora {
namespace {

// The engine hands its jobs to the room's own follower.
PrintEngineDeps with_follower(PrintEngineDeps deps, PrintFollower& follower) {
  // Replaces any callback already in deps. The reference stays valid because follower_ is declared
  // before engine_, so it is destroyed after it.
  deps.follow = [&follower](FollowedJob job) { follower.follow(std::move(job)); };
  deps.set_waiting = [&follower](const std::string& job_id, bool waiting) {
    follower.set_waiting(job_id, waiting);
  };
  return deps;
}

}  // namespace

PrintRoomDeps real_print_room_deps() {
  PrintRoomDeps deps;
  deps.post_status = update_cloud_status;
  return deps;
}

// Members are built in declaration order, so queue_, though absent from this list, exists before
// lifecycle_ takes it.
PrintRoom::PrintRoom(PrintRoomDeps deps, RoomPrinters printers)
    : printers_(std::move(printers)),
      lifecycle_(queue_lifecycle_deps(queue_, std::move(deps.post_status), std::move(deps.tell_customer))),
      follower_(lifecycle_, std::move(deps.follower), printers_),
      engine_(queue_, lifecycle_, with_follower(std::move(deps.engine), follower_), printers_) {}

void PrintRoom::recover() {
  recover_print_jobs(lifecycle_, follower_);
}

// The follower goes first, so it is running before the engine can hand it a job.
void PrintRoom::start() {
  follower_.start();
  engine_.start();
}

PrintRooms::PrintRooms(PrintRoomDeps deps) {
  rooms_.push_back(std::make_unique<PrintRoom>(std::move(deps)));
}

// front() is valid because the constructor adds a room and nothing removes it.
PrintRoom& PrintRooms::room_of(const std::string&) {
  return *rooms_.front();
}

// merge keeps the entry already present when two rooms report the same printer.
std::map<std::string, std::vector<std::string>> PrintRooms::printer_problems() {
  std::map<std::string, std::vector<std::string>> all;
  for (const auto& room : rooms_) all.merge(room->follower().printer_problems());
  return all;
}

std::set<std::string> PrintRooms::waiting_jobs() {
  std::set<std::string> all;
  for (const auto& room : rooms_) all.merge(room->follower().waiting_jobs());
  return all;
}

}  // namespace tintora
