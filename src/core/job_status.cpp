/*
 * Converts job statuses, sources and payment modes to their stored texts and back. Each enum has
 * one table, and both directions search it through text_in and value_in, so they cannot disagree.
 * A new enumerator needs a row in its table; without one it would be written as an empty text and
 * could not be read back.
 */
#include "core/job_status.h"

#include <cstddef>
#include <utility>

namespace tintora {
namespace {

constexpr std::pair<JobStatus, const char*> TEXTS[] = {
    {JobStatus::pending_approval, "PENDING_APPROVAL"},
    {JobStatus::pending, "PENDING"},
    {JobStatus::queued, "QUEUED"},
    {JobStatus::printing, "PRINTING"},
    {JobStatus::completed, "COMPLETED"},
    {JobStatus::failed, "FAILED"},
    {JobStatus::rejected, "REJECTED"},
};

constexpr std::pair<JobSource, const char*> SOURCE_TEXTS[] = {
    {JobSource::local, "LOCAL"},
    {JobSource::app, "APP"},
    {JobSource::whatsapp, "WHATSAPP"},
    {JobSource::cloud, "CLOUD"},
};

constexpr std::pair<PaymentMode, const char*> PAYMENT_TEXTS[] = {
    {PaymentMode::cash, "CASH"},
    {PaymentMode::upi, "UPI"},
    {PaymentMode::card, "CARD"},
    {PaymentMode::online, "ONLINE"},
};

// Taking the array by reference lets the compiler deduce N, so the tables can differ in length.
template <typename E, std::size_t N>
const char* text_in(const std::pair<E, const char*> (&table)[N], E value) {
  for (const auto& [v, text] : table)
    if (v == value) return text;
  return "";  // unreachable: every enumerator has its row
}

// Compares whole texts, case included: "queued" matches no row and gives no value.
template <typename E, std::size_t N>
std::optional<E> value_in(const std::pair<E, const char*> (&table)[N], std::string_view text) {
  for (const auto& [v, t] : table)
    if (text == t) return v;
  return std::nullopt;
}

}  // namespace

const char* status_text(JobStatus status) {
  return text_in(TEXTS, status);
}

std::optional<JobStatus> job_status_of(std::string_view text) {
  return value_in(TEXTS, text);
}

const char* source_text(JobSource source) {
  return text_in(SOURCE_TEXTS, source);
}

std::optional<JobSource> job_source_of(std::string_view text) {
  return value_in(SOURCE_TEXTS, text);
}

const char* payment_mode_text(PaymentMode mode) {
  return text_in(PAYMENT_TEXTS, mode);
}

std::optional<PaymentMode> payment_mode_of(std::string_view text) {
  return value_in(PAYMENT_TEXTS, text);
}

}  // namespace tintora
