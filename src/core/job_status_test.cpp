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

// Each stored text reads back as its value, and the texts of others name none.
template <typename E, std::size_t N>
void expect_texts(const std::pair<E, std::string> (&stored)[N], const char* (*to_text)(E),
                  std::optional<E> (*of_text)(std::string_view), std::initializer_list<const char*> others) {
  for (const auto& [value, text] : stored) {
    EXPECT_EQ(text, to_text(value));
    EXPECT_EQ(value, of_text(text));
  }
  for (const char* text : others) EXPECT_EQ(std::nullopt, of_text(text)) << text;
}

// Sources too: the chart and the dashboard group stored jobs by these texts.
TEST(JobSource, StoredTextsReadBackAndOthersNameNone) {
  const std::pair<JobSource, std::string> stored[] = {{JobSource::local, "LOCAL"},
                                                      {JobSource::app, "APP"},
                                                      {JobSource::whatsapp, "WHATSAPP"},
                                                      {JobSource::cloud, "CLOUD"}};
  expect_texts(stored, source_text, job_source_of, {"", "local", "EMAIL"});
}

// The owner's form and the transactions hold these texts; "cash" or "PAYTM" is no mode.
TEST(PaymentMode, StoredTextsReadBackAndOthersNameNone) {
  const std::pair<PaymentMode, std::string> stored[] = {{PaymentMode::cash, "CASH"},
                                                        {PaymentMode::upi, "UPI"},
                                                        {PaymentMode::card, "CARD"},
                                                        {PaymentMode::online, "ONLINE"}};
  expect_texts(stored, payment_mode_text, payment_mode_of, {"", "cash", "PAYTM", "UPI "});
}

}  // namespace
}  // namespace tintora
