/*
 * Pins the stored text of each status in both directions, then checks that near misses and foreign
 * words yield no status.
 */
#include "core/job_status.h"

#include <gtest/gtest.h>

#include <string>

namespace tintora {
namespace {

// The texts are what rows already hold: a changed spelling would strand every stored job.
TEST(JobStatus, StoredTextsReadBack) {
  struct Case {
    JobStatus status;
    const char* text;
  };
  const Case cases[] = {
      {JobStatus::pending_approval, "PENDING_APPROVAL"},
      {JobStatus::pending, "PENDING"},
      {JobStatus::queued, "QUEUED"},
      {JobStatus::printing, "PRINTING"},
      {JobStatus::completed, "COMPLETED"},
      {JobStatus::failed, "FAILED"},
      {JobStatus::rejected, "REJECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Wrapped in std::string so that the characters are compared, not two pointers.
    EXPECT_EQ(std::string(c.text), status_text(c.status));
    EXPECT_EQ(c.status, job_status_of(c.text));
  }
}

TEST(JobStatus, OtherTextsNameNoStatus) {
  // Lower case, a trailing space and a cut-off word all fail, because the match is exact.
  for (const char* text : {"", "queued", "QUEUED ", "PENDING_", "RECEIVED_BY_SHOP", "CANCELLED"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(std::nullopt, job_status_of(text));
  }
}

}  // namespace
}  // namespace tintora
