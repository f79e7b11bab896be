#include "core/print_room.h"

#include "core/job_manager.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

// A room whose print system and cloud are fakes that record what the room asked of them.
struct FakeOutside {
  std::vector<std::string> printed_on, asked_about, posts;

  PrintRoomDeps deps() {
    PrintRoomDeps d;
    d.post_status = [this](const std::string& id, const std::string& status) {
      posts.push_back(id + " " + status);
    };
    d.engine.render = [](const std::string&, const std::vector<std::string>&, const nlohmann::json&,
                         const std::string&, int) {
      return PrintedDocument{"/out/final.pdf", 1};
    };
    d.engine.print = [this](const std::string&, const std::string& printer, int, const std::string&,
                            const std::string&, const std::string&) {
      printed_on.push_back(printer);
      return std::optional<int>(31);
    };
    d.engine.find_job = [](const std::string&, const std::string&) { return std::optional<int>(); };
    d.engine.sleep = [](std::chrono::milliseconds) {};
    d.follower.job_status = [](const std::string&, int) {
      return SpoolerJob{SpoolerJobState::printing, 0, ""};
    };
    d.follower.printer_condition = [this](const std::string& printer) {
      asked_about.push_back(printer);
      return PrinterCondition{};
    };
    d.follower.now = [] { return std::chrono::steady_clock::now(); };
    d.follower.find_job = d.engine.find_job;
    return d;
  }
};

class Room : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
    run_pending_migrations(test_support::SHIPPED_MIGRATIONS);
  }
  static std::string job_in(const std::string& status, const std::string& color_mode = "BW") {
    NewJob job;
    job.customer_name = "Ann";
    job.color_mode = color_mode;
    const std::string id = create_job(job);
    execute_query("UPDATE jobs SET status = ? WHERE job_id = ?", {status, id}, true);
    return id;
  }
  FakeOutside outside;
};

// A second room is a second set of printer settings: its engine prints on them, its follower watches
// them and follows what its engine handed off, and its queue is its own.
TEST_F(Room, ARoomPrintsOnItsOwnPrintersAndFollowsItsOwnJobs) {
  set_setting("selected_printer", "Front_Desk");
  for (const auto& [key, printer] :
       {std::pair{"upstairs_printer", "Upstairs_Mono"}, std::pair{"upstairs_color", "Upstairs_Colour"}})
    execute_query("INSERT INTO settings (key, value) VALUES (?, ?)", {std::string(key), std::string(printer)},
                  true);
  PrintRoom front(outside.deps());
  PrintRoom upstairs(outside.deps(), {"upstairs_printer", "upstairs_color"});
  const std::string mono = job_in("PENDING_APPROVAL"), colour = job_in("PENDING_APPROVAL", "COLOR");
  for (const std::string& id : {mono, colour}) upstairs.lifecycle().approve(id);
  EXPECT_EQ((std::vector<std::string>{mono, colour}), upstairs.queue().get_queue_snapshot());
  EXPECT_TRUE(front.queue().get_queue_snapshot().empty());
  ::testing::internal::CaptureStdout();
  for (const std::string& id : {mono, colour}) upstairs.engine().process_job(id);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{"Upstairs_Mono", "Upstairs_Colour"}), outside.printed_on);
  EXPECT_EQ((std::vector<std::string>{mono, colour}), upstairs.follower().followed_jobs());
  EXPECT_TRUE(front.follower().followed_jobs().empty());
  upstairs.follower().poll_once();
  EXPECT_EQ((std::vector<std::string>{"Upstairs_Colour", "Upstairs_Mono"}), outside.asked_about);
  outside.asked_about.clear();
  front.follower().poll_once();
  EXPECT_EQ(std::vector<std::string>{"Front_Desk"}, outside.asked_about);
}

// A restart puts the jobs left queued back into the room's queue and settles its interrupted prints.
TEST_F(Room, RecoveryRequeuesIntoTheRoom) {
  const std::string queued = job_in("QUEUED"), interrupted = job_in("PRINTING");
  PrintRooms rooms(outside.deps());
  PrintRoom& room = rooms.room_of(queued);
  room.recover();
  EXPECT_EQ(std::vector<std::string>{queued}, room.queue().get_queue_snapshot());
  EXPECT_EQ(std::vector<std::string>{interrupted + " FAILED"}, outside.posts);
}

// What the dashboard shows of the shop's rooms: every room's waiting jobs and printer problems.
TEST_F(Room, TheShopSeesEveryRoomsWaitingJobs) {
  PrintRooms rooms(outside.deps());
  ASSERT_EQ(1u, rooms.all().size());
  EXPECT_EQ(&rooms.room_of("a"), &rooms.room_of("b"));  // one room: every job is its
  rooms.room_of("a").follower().set_waiting("a", true);
  EXPECT_EQ(std::set<std::string>{"a"}, rooms.waiting_jobs());
  EXPECT_TRUE(rooms.printer_problems().empty());
}

}  // namespace
}  // namespace tintora
