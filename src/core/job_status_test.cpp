#include "core/job_status.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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
    EXPECT_EQ(std::string(c.text), status_text(c.status));
    EXPECT_EQ(c.status, job_status_of(c.text));
  }
}

TEST(JobStatus, OtherTextsNameNoStatus) {
  for (const char* text : {"", "queued", "QUEUED ", "PENDING_", "RECEIVED_BY_SHOP", "CANCELLED"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(std::nullopt, job_status_of(text));
  }
}

// Sources too: the chart and the dashboard group stored jobs by these texts.
TEST(JobSource, StoredTextsReadBackAndOthersNameNone) {
  const std::pair<JobSource, std::string> stored[] = {{JobSource::local, "LOCAL"},
                                                      {JobSource::app, "APP"},
                                                      {JobSource::whatsapp, "WHATSAPP"},
                                                      {JobSource::cloud, "CLOUD"}};
  for (const auto& [source, text] : stored) {
    EXPECT_EQ(text, source_text(source));
    EXPECT_EQ(source, job_source_of(text));
  }
  for (const char* text : {"", "local", "EMAIL"}) EXPECT_EQ(std::nullopt, job_source_of(text)) << text;
}

}  // namespace
}  // namespace tintora
