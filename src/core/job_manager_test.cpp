/*
 * Checks the job store against a real SQLite database, from creating jobs and changing their
 * settings to payments, change numbers and the cleanup's walks. Most tests make a job through the
 * fixture, force columns with plain SQL where a state is hard to reach otherwise, call the
 * function under test and read the raw row back, so stored texts and NULLs are checked rather than
 * a converted Job. Table-driven cases often share one database, so jobs left by earlier cases
 * still count unless a test takes a count first or deletes its rows.
 */
#include "core/job_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "core/job_status.h"
#include "database/migrate.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

using nlohmann::json;

class JobStoreTest : public test_support::MigratedInstall {
 protected:
  // The source must be one of the exact texts job_source_of knows, because its result is
  // dereferenced without a check. The job starts with one file, which is why the append tests
  // below expect a count of 2 after one append.
  static std::string make(const std::string& source = "LOCAL",
                          std::optional<std::string> phone = std::nullopt) {
    NewJob job{.customer_name = "Ana", .source = *job_source_of(source), .file_paths = {"/u/a.pdf"}};
    job.customer_phone = std::move(phone);
    return create_job(job);
  }
  // Throws instead of returning an empty row, so a missing job ends the test with its id in the
  // message. Tests that expect no row call test_support::job_row directly.
  static Row job(const std::string& job_id) {
    auto row = test_support::job_row(job_id);
    if (!row) throw std::runtime_error("no job " + job_id);
    return *row;
  }
  // The column name is joined into the SQL because a placeholder can stand for a value but not for
  // an identifier; callers here pass literals. The value and the id are bound. The statement names
  // no other column, so updated_at can be set back this way.
  static void set_column(const std::string& job_id, const std::string& column, const DbValue& value) {
    execute_query("UPDATE jobs SET " + column + " = ? WHERE job_id = ?", {value, job_id}, true);
  }
};

TEST_F(JobStoreTest, NewJobDefaults) {
  const std::string id = create_job(
      {.customer_name = "Ana", .source = JobSource::local, .file_paths = {"/u/a.pdf", "/u/b.pdf"}});
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
  const Row row = job(id);
  EXPECT_EQ("Ana", row.text("customer_name"));
  EXPECT_EQ("LOCAL", row.text("source"));
  EXPECT_EQ(2, row.integer("file_count"));
  EXPECT_EQ(json({"/u/a.pdf", "/u/b.pdf"}), json::parse(*row.text("file_paths")));
  // The expected value is an int64_t here and a double for cost below, matching the integer and
  // real columns.
  EXPECT_EQ(DbValue(std::int64_t{1}), row["copies"]);
  EXPECT_EQ("SINGLE", row.text("duplex"));
  EXPECT_EQ(DbValue(std::int64_t{1}), row["pages_per_sheet"]);
  EXPECT_EQ("BW", row.text("color_mode"));
  EXPECT_EQ(json::object(), json::parse(*row.text("selected_pages")));
  EXPECT_EQ(DbValue(0.0), row["cost"]);
  EXPECT_EQ("CASH", row.text("payment_mode"));
  EXPECT_TRUE(row.is_null("paid_at"));  // unpaid until the owner says
  EXPECT_EQ("PENDING_APPROVAL", row.text("status"));
  EXPECT_EQ(DbValue(std::int64_t{0}), row["total_pages"]);
  EXPECT_EQ(DbValue(std::int64_t{0}), row["total_sheets"]);
  EXPECT_EQ(DbValue(std::int64_t{0}), row["printed_sheets"]);
  EXPECT_EQ("PORTRAIT", row.text("orientation"));
  EXPECT_TRUE(row.is_null("original_file_paths"));
  EXPECT_TRUE(row.is_null("converted_files"));
  EXPECT_EQ(DbValue(std::int64_t{0}), row["has_converted_files"]);
  EXPECT_TRUE(row.is_null("customer_phone"));
  // The six-digit fraction is optional in the pattern because utc_timestamp leaves it off when it
  // is zero, as its own test below shows.
  EXPECT_TRUE(std::regex_match(*row.text("created_at"),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?)")))
      << *row.text("created_at");
  // A new job carries one time in both columns; two separate clock reads could differ by
  // microseconds and fail here.
  EXPECT_EQ(row.text("created_at"), row.text("updated_at"));
}

TEST_F(JobStoreTest, CloudJobKeepsItsIdentifierAndSettings) {
  // Each setting differs from the default in NewJobDefaults, so a value that create_job dropped
  // would show up as its default.
  NewJob cloud{.customer_name = "Cloud User", .source = JobSource::cloud, .file_paths = {"/u/c.pdf"}};
  cloud.job_id = "cloud-77";
  cloud.copies = 3;
  cloud.duplex = "DOUBLE";
  cloud.pages_per_sheet = 2;
  cloud.color_mode = "COLOR";
  cloud.selected_pages_map = json{{"0", {1, 2}}};
  cloud.cost = 12.5;
  EXPECT_EQ("cloud-77", create_job(cloud));
  const Row row = job("cloud-77");
  EXPECT_EQ(3, row.integer("copies"));
  EXPECT_EQ("DOUBLE", row.text("duplex"));
  EXPECT_EQ(2, row.integer("pages_per_sheet"));
  EXPECT_EQ("COLOR", row.text("color_mode"));
  EXPECT_EQ((json{{"0", {1, 2}}}), json::parse(*row.text("selected_pages")));
  EXPECT_EQ(12.5, row.real("cost"));

  // The identifier exists already: the database refuses and the first row stays.
  cloud.customer_name = "Someone else";
  EXPECT_THROW(create_job(cloud), DatabaseError);
  // Reading the name back tells a refused insert from one that replaced the row, which would now
  // say "Someone else".
  EXPECT_EQ("Cloud User", job("cloud-77").text("customer_name"));
}

TEST_F(JobStoreTest, EmptyOrAbsentIdentifierMakesANewOne) {
  // An empty string counts as no identifier. Both passes use one database, so the second id must
  // also differ from the first or its insert would be refused.
  for (const std::optional<std::string>& given :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    NewJob j{.customer_name = "Ana", .source = JobSource::app, .file_paths = {"/u/a.pdf"}};
    j.job_id = given;
    const std::string id = create_job(j);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
    EXPECT_TRUE(test_support::job_row(id));
  }
}

TEST_F(JobStoreTest, OptionalJsonColumns) {
  // Originals and metadata are compared as the exact column value, where nullptr means SQL NULL;
  // the selection is compared as parsed JSON, since it is never NULL in these cases but falls back
  // to {}.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> originals;
    std::optional<json> metadata;
    std::optional<json> selection;
    DbValue want_originals;
    DbValue want_converted;
    std::int64_t want_has_converted;
    std::string want_selection;
  };
  // In the second row json(nullptr) is an optional that does hold a value, the JSON null. It must
  // end up like an absent one: SQL NULL for the metadata and {} for the selection, not the text
  // "null".
  const Case cases[] = {
      {"empty inputs", std::vector<std::string>{}, json::object(), json::object(), nullptr, nullptr, 0, "{}"},
      {"null metadata", std::nullopt, json(nullptr), json(nullptr), nullptr, nullptr, 0, "{}"},
      {"given", std::vector<std::string>{"/o/a.png"}, json{{"a", 1}}, json{{"1", {0}}},
       std::string("[\"/o/a.png\"]"), std::string("{\"a\":1}"), 1, "{\"1\":[0]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewJob j{.customer_name = "Ana", .source = JobSource::local, .file_paths = {"/u/a.pdf"}};
    j.original_file_paths = c.originals;
    // Set in every case but expected nowhere: converted_files and its flag follow
    // conversion_metadata alone. The first two cases therefore want NULL and 0 although a
    // converted path is given.
    j.converted_file_paths = std::vector<std::string>{"/u/never_stored.pdf"};
    j.conversion_metadata = c.metadata;
    j.selected_pages_map = c.selection;
    const Row row = job(create_job(j));
    EXPECT_EQ(c.want_originals, row["original_file_paths"]);
    EXPECT_EQ(c.want_converted, row["converted_files"]);
    EXPECT_EQ(c.want_has_converted, row.integer("has_converted_files"));
    EXPECT_EQ(json::parse(c.want_selection), json::parse(*row.text("selected_pages")));
  }
}

TEST_F(JobStoreTest, WhatsappJobStoresThePhone) {
  EXPECT_EQ("+491701234", job(make("WHATSAPP", "+491701234")).text("customer_phone"));
}

// Starts without the migrations, so a test can build the base tables itself and look at the state
// before them.
class JobStoreWithoutMigrationsTest : public test_support::TempInstall {};

TEST_F(JobStoreWithoutMigrationsTest, CreationNeedsTheCustomerPhoneColumn) {
  create_tables();
  // No phone is given, yet creation fails: the insert needs the customer_phone column, which
  // create_tables alone does not provide. The query after it confirms that no row was left behind.
  EXPECT_THROW(create_job({.customer_name = "Ana", .source = JobSource::local, .file_paths = {}}),
               DatabaseError);
  EXPECT_TRUE(execute_query("SELECT * FROM jobs").empty());
}

TEST_F(JobStoreTest, SettingsAreStoredAsTheyCome) {
  const std::string id = make();
  // One JSON value goes into both an INTEGER and a TEXT column, so each row shows what SQLite's
  // column affinity makes of it.
  struct Case {
    json value;
    DbValue want_copies;  // INTEGER column
    DbValue want_duplex;  // TEXT column
  };
  // INTEGER affinity turns the text "3" into the number 3 but keeps 2.5 as a real and "many" as
  // text, while TEXT affinity turns numbers into text. true is stored as 1, null as SQL NULL and
  // an array as its JSON text.
  const Case cases[] = {
      {2, std::int64_t{2}, std::string("2")},
      {2.5, 2.5, std::string("2.5")},
      {"3", std::int64_t{3}, std::string("3")},
      {"many", std::string("many"), std::string("many")},
      {nullptr, nullptr, nullptr},
      {true, std::int64_t{1}, std::string("1")},
      {json::array({1, 2}), std::string("[1,2]"), std::string("[1,2]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // The job_id key must have no effect: had it renamed the job, job(id) below would throw.
    update_job_settings(id, {{"copies", c.value},
                             {"duplex", c.value},
                             {"pages_per_sheet", 1},
                             {"color_mode", "BW"},
                             {"cost", 4},
                             {"job_id", "ignored"}});
    const Row row = job(id);
    EXPECT_EQ(c.want_copies, row["copies"]);
    EXPECT_EQ(c.want_duplex, row["duplex"]);
    EXPECT_EQ(DbValue(4.0), row["cost"]);  // REAL column
  }
}

// The function and its SQL twin agree on which orders the customer has not sent yet.
TEST_F(JobStoreTest, UnsentOrdersAreThoseTheUploadLeft) {
  const json settings = {
      {"copies", 1}, {"duplex", "SINGLE"}, {"pages_per_sheet", 1}, {"color_mode", "BW"}, {"cost", 4.0}};
  // The step in then runs between the upload and the two checks and stands for what happened to
  // the order since.
  struct Case {
    const char* name;
    std::string source;
    std::function<void(const std::string&)> then;
    bool unsent;
  };
  // The third case only updates the settings and the fourth only sets the status; either is enough
  // to end the unsent state. WhatsApp and cloud orders are not unsent even when untouched.
  const Case cases[] = {
      {"walk-in as uploaded", "LOCAL", [](const std::string&) {}, true},
      {"app as uploaded", "APP", [](const std::string&) {}, true},
      {"sent with auto-approve off", "LOCAL",
       [&](const std::string& id) { update_job_settings(id, settings); }, false},
      {"approved by the owner unsent", "LOCAL",
       [](const std::string& id) { set_column(id, "status", std::string("QUEUED")); }, false},
      {"whatsapp waits for the owner", "WHATSAPP", [](const std::string&) {}, false},
      {"cloud jobs arrive sent", "CLOUD", [](const std::string&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave their jobs in the table, so the count is compared with its value before
    // this one. In the third case it is 2 from the two untouched orders, and must still be 2
    // afterwards.
    const std::int64_t before = unsent_order_count();
    const std::string id = make(c.source);
    c.then(id);
    // Goes through job_from_row, so the function judges the stored row just as the SQL count does.
    EXPECT_EQ(c.unsent, is_unsent_order(job_from_row(job(id))));
    EXPECT_EQ(before + (c.unsent ? 1 : 0), unsent_order_count());
  }
}

TEST_F(JobStoreTest, UpdateSetsSelectionAndTime) {
  const std::string id = make();
  // A date far in the past makes the later comparison independent of how fast the test runs.
  // Comparing as text works because the format puts the year first and pads each part.
  set_column(id, "updated_at", std::string("2000-01-01 00:00:00"));
  const json settings = {{"copies", 2},          {"duplex", "DOUBLE"},
                         {"pages_per_sheet", 4}, {"color_mode", "COLOR"},
                         {"cost", 8.0},          {"selected_pages_map", {{"0", {0, 2}}}}};
  update_job_settings(id, settings);
  Row row = job(id);
  EXPECT_EQ((json{{"0", {0, 2}}}), json::parse(*row.text("selected_pages")));
  EXPECT_EQ(4, row.integer("pages_per_sheet"));
  EXPECT_EQ("COLOR", row.text("color_mode"));
  EXPECT_GT(*row.text("updated_at"), "2000-01-01 00:00:00");
  EXPECT_NE(row.text("created_at"), row.text("updated_at"));

  // Without a selection, or with null, the earlier one is replaced by {}.
  for (const json& without : {[&] {
                                json s = settings;
                                s.erase("selected_pages_map");
                                return s;
                              }(),
                              [&] {
                                json s = settings;
                                s["selected_pages_map"] = nullptr;
                                return s;
                              }()}) {
    // Puts the selection back before each pass, so the {} found afterwards can come only from the
    // update without one.
    update_job_settings(id, settings);
    update_job_settings(id, without);
    EXPECT_EQ("{}", job(id).text("selected_pages"));
  }
}

TEST_F(JobStoreTest, MissingRequiredSettingChangesNothing) {
  const std::string id = make();
  const json full = {
      {"copies", 5}, {"duplex", "DOUBLE"}, {"pages_per_sheet", 2}, {"color_mode", "COLOR"}, {"cost", 3.0}};
  // missing lists the keys taken out, named the one the message must mention. The last case drops
  // two, and duplex is reported because it is checked before cost.
  struct Case {
    std::vector<std::string> missing;
    std::string named;
  };
  const Case cases[] = {
      {{"copies"}, "copies"},
      {{"duplex"}, "duplex"},
      {{"pages_per_sheet"}, "pages_per_sheet"},
      {{"color_mode"}, "color_mode"},
      {{"cost"}, "cost"},
      {{"cost", "duplex"}, "duplex"},  // first in order
  };
  // The snapshot is the whole row, updated_at included. The values in full differ from a new
  // job's, copies 5 against 1 for instance, so a write made before the check failed would show.
  const auto before = job(id).to_map();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    json settings = full;
    for (const auto& key : c.missing) settings.erase(key);
    try {
      update_job_settings(id, settings);
      // Reached only when nothing was thrown. The try block takes the place of EXPECT_THROW
      // because the message is compared too.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ("Missing required setting: " + c.named, e.what());
    }
    EXPECT_EQ(before, job(id).to_map());
  }
  // Settings that are not a JSON object are refused with the same exception type as a missing key.
  EXPECT_THROW(update_job_settings(id, json::array()), std::invalid_argument);
}

TEST_F(JobStoreTest, UpdatingAnUnknownJobIsNoError) {
  EXPECT_NO_THROW(update_job_settings(
      "nope",
      {{"copies", 1}, {"duplex", "SINGLE"}, {"pages_per_sheet", 1}, {"color_mode", "BW"}, {"cost", 0}}));
  // The update matched no row and must not have created one either.
  EXPECT_FALSE(test_support::job_row("nope"));
}

TEST_F(JobStoreTest, AppendGrowsTheList) {
  const std::string id = make();
  set_column(id, "updated_at", std::string("2000-01-01 00:00:00"));
  // The single quote would break a path pasted into SQL and the double quotes one pasted into
  // JSON, so this path must survive both. The return value is the new number of files.
  EXPECT_EQ(2, append_file_to_job(id, "/u/it's \"quoted\".pdf"));
  const Row row = job(id);
  EXPECT_EQ(json({"/u/a.pdf", "/u/it's \"quoted\".pdf"}), json::parse(*row.text("file_paths")));
  EXPECT_EQ(2, row.integer("file_count"));
  EXPECT_GT(*row.text("updated_at"), "2000-01-01 00:00:00");
}

// The originals grow with the files only while they name one per file, so names stay in file order.
TEST_F(JobStoreTest, AppendKeepsOneOriginalPerFile) {
  struct Case {
    DbValue originals;
    std::string original;  // "" appends the file itself as its original
    json want;             // null: stored NULL
  };
  // Each job has one file before the append. One original is in step, so a second is added; two
  // are out of step, so the list stays as it was. NULL and text that is not JSON also stay
  // untouched, and the file itself is appended all the same.
  const Case cases[] = {
      {std::string(R"(["/m/a.jpg"])"), "/m/b.jpg", {"/m/a.jpg", "/m/b.jpg"}},
      {std::string(R"(["/m/a.jpg"])"), "", {"/m/a.jpg", "/u/b.pdf"}},
      {DbValue(nullptr), "/m/b.jpg", nullptr},  // none kept: none added
      {std::string(R"(["/m/a.jpg", "/m/z.jpg"])"), "/m/b.jpg", {"/m/a.jpg", "/m/z.jpg"}},  // out of step
      {std::string("not json"), "/m/b.jpg", "not json"},
  };
  for (const Case& c : cases) {
    const std::string id = make();
    set_column(id, "original_file_paths", c.originals);
    SCOPED_TRACE(job(id).text("original_file_paths").value_or("NULL"));
    EXPECT_EQ(2, append_file_to_job(id, "/u/b.pdf", c.original));
    const auto stored = job(id).text("original_file_paths");
    // want has three shapes: null expects SQL NULL, a string expects the raw column text
    // unchanged, and an array is compared after parsing, so spacing does not matter.
    if (c.want.is_null())
      EXPECT_FALSE(stored);
    else if (c.want.is_string())
      EXPECT_EQ(c.want, stored);
    else
      EXPECT_EQ(c.want, json::parse(stored.value_or("null")));
  }
}

TEST_F(JobStoreTest, AppendToAnEmptyList) {
  // NULL and empty text both count as a list without files. file_count still holds 1 from make, so
  // the result of 1 shows that the count comes from the list; adding to the column would give 2.
  for (const DbValue& empty : {DbValue(nullptr), DbValue(std::string())}) {
    const std::string id = make();
    set_column(id, "file_paths", empty);
    EXPECT_EQ(1, append_file_to_job(id, "/u/x.pdf"));
    EXPECT_EQ(json({"/u/x.pdf"}), json::parse(*job(id).text("file_paths")));
  }
}

TEST_F(JobStoreTest, AppendFailures) {
  try {
    append_file_to_job("ghost", "/u/x.pdf");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Job ghost not found", e.what());
  }
  const std::string id = make();
  // A JSON object and text that is not JSON are both refused, and the column keeps its content.
  // This is stricter than for the originals, where unreadable text is left alone and the append
  // goes on.
  for (const std::string bad : {"{\"a\": 1}", "not json"}) {
    SCOPED_TRACE(bad);
    set_column(id, "file_paths", bad);
    EXPECT_THROW(append_file_to_job(id, "/u/x.pdf"), DatabaseError);
    EXPECT_EQ(bad, job(id).text("file_paths"));
  }
}

TEST_F(JobStoreTest, ConcurrentAppendsLoseNothing) {
  const std::string id = make();
  // An append reads the list, adds to it and writes it back, so two that overlapped without
  // protection would each write a list lacking the other's file. The 120 appends and the first
  // file must give 121.
  constexpr int THREADS = 12, EACH = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // The thread number is captured by value because the loop goes on changing it, and with the
      // step number it makes each path unique.
      for (int i = 0; i < EACH; ++i)
        append_file_to_job(id, "/u/" + std::to_string(t) + "_" + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  const Row row = job(id);
  const json paths = json::parse(*row.text("file_paths"));
  EXPECT_EQ(THREADS * EACH + 1, row.integer("file_count"));
  // The set drops repeats, so 121 distinct paths mean that none was lost, which file_count alone
  // could not prove.
  EXPECT_EQ(static_cast<size_t>(THREADS * EACH + 1),
            std::set<std::string>(paths.begin(), paths.end()).size());
}

// The database's clock in whole seconds.
std::string db_now() {
  return *execute_query("SELECT datetime('now') AS now").front().text("now");
}

// Sets the job's last change `seconds` before the database's clock and looks the phone up. The window is
// compared in whole seconds, so a try during which the clock's second changed is made again.
std::optional<Job> lookup_changed_seconds_ago(const std::string& job_id, int seconds,
                                              const std::string& phone) {
  // If the second changed between the update and the lookup, a job meant to be 120 seconds old
  // would be seen at 121 and wrongly missed. Such a result is thrown away and the age is set
  // afresh.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string now = db_now();
    execute_query("UPDATE jobs SET updated_at = datetime(?, ?) WHERE job_id = ?",
                  {now, "-" + std::to_string(seconds) + " seconds", job_id}, true);
    auto found = get_pending_whatsapp_order(phone);
    if (db_now() == now) return found;
  }
  // The failure has to be recorded here, because the empty result would satisfy a caller that
  // expects no order.
  ADD_FAILURE() << "the clock never stood still for a lookup";
  return std::nullopt;
}

TEST_F(JobStoreTest, WhatsappWindowIsWholeSeconds) {
  const std::string id = make("WHATSAPP", "111");
  EXPECT_EQ(id, get_pending_whatsapp_order("111").value().id);
  // The two lookups sit on either side of the edge: 120 seconds is still inside the window and 121
  // is outside.
  const auto at_120 = lookup_changed_seconds_ago(id, 120, "111");
  ASSERT_TRUE(at_120);
  EXPECT_EQ(id, at_120->id);
  EXPECT_FALSE(lookup_changed_seconds_ago(id, 121, "111"));
}

TEST_F(JobStoreTest, WhatsappLookupTakesOnlyOpenOrdersOfThatSender) {
  const std::string older = make("WHATSAPP", "111");
  const std::string newer = make("WHATSAPP", "111");
  // Five seconds back keeps the older order well inside the window but makes the other one the
  // latest for certain.
  set_column(older, "updated_at", utc_timestamp(std::chrono::system_clock::now() - std::chrono::seconds(5)));
  EXPECT_EQ(newer, get_pending_whatsapp_order("111").value().id);
  // The append renews updated_at, so the order made first is now found: the last change decides,
  // not the creation.
  append_file_to_job(older, "/u/more.pdf");
  EXPECT_EQ(older, get_pending_whatsapp_order("111").value().id);

  struct Case {
    std::string source, phone, status;
  };
  // Each row misses a matching order in one field. The phones 2222 and 22 rule out a match on part
  // of the number, and PENDING is not the same as PENDING_APPROVAL.
  const Case never[] = {
      {"LOCAL", "222", "PENDING_APPROVAL"},   {"WHATSAPP", "2222", "PENDING_APPROVAL"},
      {"WHATSAPP", "22", "PENDING_APPROVAL"}, {"WHATSAPP", "222", "QUEUED"},
      {"WHATSAPP", "222", "REJECTED"},        {"WHATSAPP", "222", "PENDING"},
  };
  for (const Case& c : never) {
    SCOPED_TRACE(c.source + " " + c.phone + " " + c.status);
    const std::string id = make(c.source, c.phone);
    set_column(id, "status", c.status);
    EXPECT_FALSE(get_pending_whatsapp_order("222"));
    // Removes the job so that each case is tried alone. The two orders of 111 stay in the table
    // and must not match either.
    execute_query("DELETE FROM jobs WHERE job_id = ?", {id}, true);
  }
}

TEST(UtcTimestamp, LeavesOffAZeroFraction) {
  using namespace std::chrono;
  struct Case {
    sys_time<microseconds> t;
    std::string want;
  };
  // One microsecond must come out as .000001 and half a second as .500000: a fraction has six
  // digits, with zeros kept at both ends, or is left off.
  const Case cases[] = {
      {sys_days{1970y / 1 / 1} + 0us, "1970-01-01 00:00:00"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 1us, "2024-02-29 23:59:59.000001"},
      {sys_days{2031y / 12 / 5} + 7h + 3min + 9s + 500000us, "2031-12-05 07:03:09.500000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, utc_timestamp(c.t));
}

// The dashboard's counts and totals are kept as jobs come, move, print and go; they always agree with
// the rows, and a status no job has left is not counted.
TEST_F(JobStoreTest, CountsAndTotalsFollowTheJobs) {
  // Counts the rows afresh as the reference for the kept counts. A NULL status is counted under
  // the empty string, which job_counts_by_status must do too.
  const auto recount = [] {
    std::map<std::string, std::int64_t> counts;
    for (const Row& r : execute_query("SELECT COALESCE(status, '') AS s, COUNT(*) AS n FROM jobs GROUP BY 1"))
      counts[*r.text("s")] = *r.integer("n");
    return counts;
  };
  const std::string a = make(), b = make(), c = make();
  set_job_status(a, JobStatus::queued);
  set_job_status(b, JobStatus::queued);
  set_column(c, "status", nullptr);
  start_printing(a);
  open_hand_off(a, 7, "P");
  // The cost has to be set before the hand-off is settled, since the trigger books the cost the
  // job has at that moment.
  set_column(a, "cost", 2.5);
  ASSERT_TRUE(settle_hand_off(a, 7, JobStatus::completed));  // books 2.5 by its trigger
  book_transaction(a);
  set_job_status(b, JobStatus::queued);  // unchanged
  EXPECT_EQ(recount(), job_counts_by_status());
  // b was the last queued job, so its count falls to zero and the status must vanish from the map
  // instead of staying with 0.
  erase_job(b);
  const auto counts = job_counts_by_status();
  EXPECT_EQ(recount(), counts);
  EXPECT_FALSE(counts.count(std::string(status_text(JobStatus::queued))));
  EXPECT_EQ(
      (std::map<std::string, std::int64_t>{{"", 1}, {std::string(status_text(JobStatus::completed)), 1}}),
      counts);
  // The trigger and the explicit call booked 2.5 each, which makes 5.0 in two bookings.
  const TransactionTotals totals = transaction_totals();
  EXPECT_EQ(5.0, totals.revenue);
  EXPECT_EQ(2, totals.count);
}

// The list's changes are one per job, its last, in order, whatever wrote them (the store, a trigger, another
// program's UPDATE), and a deleted job is a removal.
TEST_F(JobStoreTest, ChangesSinceANumberNameEachJobOnceInOrder) {
  const std::string a = make(), b = make(), c = make();
  // Taken after the three jobs are made, so their creation does not appear in the lists below.
  const std::int64_t start = last_job_change();
  struct Step {
    std::function<void()> change;
    std::vector<std::string> changed, removed;  // since start, after the step
  };
  // The expected lists build up from start. After the second step they are b, a; the third changes
  // b again, which moves it to the end and gives a, b. Changing a job_id counts as a removal of
  // the old id and a change of the new one.
  const Step steps[] = {
      {[&] { set_job_status(b, JobStatus::queued); }, {b}, {}},
      {[&] { set_column(a, "customer_name", "Bo"); }, {b, a}, {}},
      {[&] { set_job_status(b, JobStatus::completed); }, {a, b}, {}},  // stamped finished too: still once
      {[&] { erase_job(a); }, {b}, {a}},
      {[&] { set_column(c, "printed_sheets", 3); }, {b, c}, {a}},
      {[&] { set_column(c, "job_id", "c2"); }, {b, "c2"}, {a, c}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const std::int64_t before = last_job_change();
    steps[i].change();
    // Each step must raise the last number, or a reader that asks from the number it knows would
    // miss the change.
    EXPECT_GT(last_job_change(), before);
    const JobChanges since_start = job_changes_since(start, 100);
    EXPECT_FALSE(since_start.unknown);
    EXPECT_EQ(steps[i].changed, since_start.changed);
    EXPECT_EQ(steps[i].removed, since_start.removed);
  }
  const std::int64_t now = last_job_change();
  const JobChanges none = job_changes_since(now, 100);
  EXPECT_TRUE(none.changed.empty() && none.removed.empty() && !none.unknown);
  EXPECT_EQ(now, none.last);
  struct Unknown {
    std::int64_t since;
    size_t at_most;
  };
  // Three questions get no list: a number later than the last one, more changes than at_most
  // allows (b, c2, a and c against 2), and a number further back than FORGOTTEN_CHANGES.
  for (const Unknown& u :
       {Unknown{now + 1, 100}, Unknown{start, 2}, Unknown{now - FORGOTTEN_CHANGES - 1, 100}}) {
    SCOPED_TRACE(u.since);
    const JobChanges answer = job_changes_since(u.since, u.at_most);
    EXPECT_TRUE(answer.unknown);
    EXPECT_TRUE(answer.changed.empty() && answer.removed.empty());
  }
  // Removals that old go with the next deletion; the jobs' own rows stay.
  execute_query("UPDATE sqlite_sequence SET seq = seq + ? WHERE name = 'job_changes'",
                {FORGOTTEN_CHANGES + 1}, true);
  // The raised sequence makes the removals of a and c too old, and this deletion clears them out.
  // The entry of c2 is just as old but stays because its job exists, and b's own removal is new.
  erase_job(b);
  std::vector<std::string> kept;
  for (const Row& r : execute_query("SELECT job_id FROM job_changes ORDER BY seq"))
    kept.push_back(*r.text("job_id"));
  EXPECT_EQ((std::vector<std::string>{"c2", b}), kept);
}

// A database of jobs from before the list had numbers gives each its number, so its first answer knows them.
TEST_F(JobStoreWithoutMigrationsTest, JobsOfAnOlderDatabaseGetTheirChangeNumbers) {
  create_tables();
  // The rows go in before the migrations run, so the list must take them in afterwards; asking
  // from 0 then names both.
  execute_query("INSERT INTO jobs (job_id, created_at) VALUES ('old1', '2024-01-01'), ('old2', '2024-01-02')",
                {}, true);
  ::testing::internal::CaptureStdout();
  run_pending_migrations(test_support::SHIPPED_MIGRATIONS);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{"old1", "old2"}), job_changes_since(0, 10).changed);
}

// A payment marked once keeps its time; a second marking (the owner picked the wrong mode) changes the
// mode only, the job's bookings follow each change, and an undo makes the job unpaid again.
TEST_F(JobStoreTest, MarkingPaidKeepsTheFirstTimeAndTheBookingsFollow) {
  const std::string id = make(), other = make();
  set_column(id, "cost", 4.0);
  set_column(other, "cost", 9.0);
  // Two bookings for one job and one for the other show that marking reaches all bookings of its
  // job and no others.
  book_transaction(id);
  book_transaction(id);  // printed twice
  book_transaction(other);
  const auto modes = [](const std::string& job_id) {
    std::vector<std::string> out;
    for (const Row& r :
         execute_query("SELECT payment_mode FROM transactions WHERE job_id = ? ORDER BY id", {job_id}))
      out.push_back(r.text("payment_mode").value_or("NULL"));
    return out;
  };
  const auto first = mark_paid(id, PaymentMode::upi);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?)")))
      << *first;
  EXPECT_EQ(first, job(id).text("paid_at"));
  EXPECT_EQ((std::vector<std::string>{"UPI", "UPI"}), modes(id));
  EXPECT_EQ((std::vector<std::string>{"CASH"}), modes(other));  // another job's booking is left alone
  EXPECT_EQ("CASH", job(other).text("payment_mode"));

  // Without the pause a second marking that wrongly wrote a new time might produce the same text
  // and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(first, mark_paid(id, PaymentMode::card));
  EXPECT_EQ("CARD", job(id).text("payment_mode"));
  EXPECT_EQ((std::vector<std::string>{"CARD", "CARD"}), modes(id));
  EXPECT_EQ(first, get_job(id)->paid_at);

  EXPECT_TRUE(mark_unpaid(id));
  EXPECT_EQ(std::nullopt, get_job(id)->paid_at);
  EXPECT_EQ("CASH", get_job(id)->payment_mode);
  EXPECT_EQ((std::vector<std::string>{"CASH", "CASH"}), modes(id));
  EXPECT_NE(first, mark_paid(id, PaymentMode::cash));  // paid again later: a new time

  // An unknown job gives no time and false instead of an error.
  EXPECT_EQ(std::nullopt, mark_paid("nosuchjob", PaymentMode::cash));
  EXPECT_FALSE(mark_unpaid("nosuchjob"));
  // Still the three bookings made at the start: marking and undoing change their mode but neither
  // add nor remove any.
  EXPECT_EQ(3, execute_query("SELECT COUNT(*) AS n FROM transactions")[0].integer("n"));
}

// A job that arrives paid (a cloud order) carries its mode and the time it was made as paid_at.
TEST_F(JobStoreTest, AJobCanArrivePaid) {
  NewJob paid{.customer_name = "Cloud User", .source = JobSource::cloud, .file_paths = {"/u/c.pdf"}};
  // Setting paid_by is what makes the job arrive paid; without it paid_at stays NULL and the mode
  // is CASH, as in NewJobDefaults.
  paid.paid_by = PaymentMode::online;
  const Job stored = *get_job(create_job(paid));
  EXPECT_EQ("ONLINE", stored.payment_mode);
  EXPECT_EQ(stored.created_at, stored.paid_at);
}

// The owner's "Unpaid" filter: only the jobs without paid_at, beside the other filters.
TEST_F(JobStoreTest, UnpaidFilterLeavesThePaidOut) {
  const std::string a = make(), b = make(), c = make();
  mark_paid(b, PaymentMode::cash);
  set_job_status(c, JobStatus::completed);
  const auto ids = [](const JobQuery& q) {
    std::set<std::string> out;
    // Returning true asks for the next job. The ids go into a set, so the order of the visit does
    // not matter here.
    for_each_job(q, [&](Job&& j) {
      out.insert(j.id);
      return true;
    });
    return out;
  };
  JobQuery unpaid;
  unpaid.unpaid_only = true;
  EXPECT_EQ((std::set<std::string>{a, c}), ids(unpaid));
  // The filters combine: a is unpaid but not completed, so only c is left.
  unpaid.status = status_text(JobStatus::completed);
  EXPECT_EQ((std::set<std::string>{c}), ids(unpaid));
  EXPECT_EQ((std::set<std::string>{a, b, c}), ids({}));
}

// The cleanup's walks take every finished job whose documents are not deleted yet (file_deleted 0 or never
// set) and nothing else: the start's walk all of them a page at a time in job_id order, the retention those
// finished before its bound.
TEST_F(JobStoreTest, FinishedJobsWithDocumentsAreTheOnesTheCleanupWalks) {
  const auto now = std::chrono::system_clock::now();
  const DbValue old_finish = utc_timestamp(now - std::chrono::hours(100));
  const DbValue new_finish = utc_timestamp(now - std::chrono::hours(1));
  // walked marks the jobs the paged walk must return, retained those that are also due by finish
  // time.
  struct Case {
    std::string id, status;
    DbValue file_deleted, finished_at;
    bool walked, retained;
  };
  // The ids are in alphabetical order, so the expected lists already have the order of the walk. A
  // finished job without a finish time is walked but never due, and the lower-case status does not
  // count as finished.
  const Case cases[] = {
      {"a_done_old", "COMPLETED", std::int64_t{0}, old_finish, true, true},
      {"b_rejected_never_set", "REJECTED", nullptr, old_finish, true, true},
      {"c_failed_recent", "FAILED", std::int64_t{0}, new_finish, true, false},
      {"d_done_no_finish_time", "COMPLETED", std::int64_t{0}, nullptr, true, false},
      {"e_done_deleted", "COMPLETED", std::int64_t{1}, old_finish, false, false},
      {"f_failed_deleted", "FAILED", std::int64_t{1}, old_finish, false, false},
      {"g_queued", "QUEUED", std::int64_t{0}, old_finish, false, false},
      {"h_printing", "PRINTING", nullptr, old_finish, false, false},
      {"i_waiting", "PENDING_APPROVAL", std::int64_t{0}, old_finish, false, false},
      {"j_pending", "PENDING", std::int64_t{0}, old_finish, false, false},
      {"k_done_of_another_case", "completed", std::int64_t{0}, old_finish, false, false},
      {"l_rejected_old", "REJECTED", std::int64_t{0}, old_finish, true, true},
  };
  std::vector<std::string> walked, retained;
  for (const Case& c : cases) {
    execute_query(
        "INSERT INTO jobs (job_id, status, file_deleted, finished_at, file_paths) VALUES (?, ?, ?, ?, ?)",
        {c.id, c.status, c.file_deleted, c.finished_at, json::array({"/u/" + c.id + ".pdf"}).dump()}, true);
    if (c.walked) walked.push_back(c.id);
    if (c.retained) retained.push_back(c.id);
  }
  // Pages of two: the last one is short.
  std::vector<std::string> seen;
  std::string after;
  for (bool more = true; more;) {
    // The empty string starts before the first id. Five jobs qualify, so the pages are a and b, c
    // and d, then l alone, and the short page ends the loop.
    const auto page = finished_jobs_with_documents_after(after, 2);
    ASSERT_LE(page.size(), 2u);
    more = page.size() == 2;
    for (const JobDocuments& d : page) {
      seen.push_back(d.job_id);
      EXPECT_EQ((std::vector<std::string>{"/u/" + d.job_id + ".pdf"}), d.files);
    }
    // With an even number of jobs the last page would be empty and have no last id to go on from.
    if (!page.empty()) after = page.back().job_id;
  }
  EXPECT_EQ(walked, seen);
  std::vector<std::string> due;
  // The bound of 72 hours lies between the two finish times, 100 hours and 1 hour ago.
  for (const JobDocuments& d : finished_jobs_with_documents(now - std::chrono::hours(72)))
    due.push_back(d.job_id);
  // Sorted first, so the test asks nothing about the order in which the due jobs are returned.
  std::sort(due.begin(), due.end());
  EXPECT_EQ(retained, due);
}

}  // namespace
}  // namespace tintora
