// A job's status and source and the texts a jobs row stores for them, in one place: every reader and
// writer of the status and source columns goes through these names.
#pragma once

#include <optional>
#include <string_view>

namespace tintora {

/// Where a job is. "PENDING" is where a failed approval leaves a job (neither waiting for the owner nor
/// queued).
enum class JobStatus { pending_approval, pending, queued, printing, completed, failed, rejected };

/// The stored text: "PENDING_APPROVAL", "PENDING", "QUEUED", "PRINTING", "COMPLETED", "FAILED", "REJECTED".
const char* status_text(JobStatus status);

/// The status whose stored text is exactly text; no value for any other text (another case, another
/// program's word).
std::optional<JobStatus> job_status_of(std::string_view text);

/// Where an order came from.
enum class JobSource { local, app, whatsapp, cloud };

/// The stored text: "LOCAL", "APP", "WHATSAPP", "CLOUD".
const char* source_text(JobSource source);

/// The source whose stored text is exactly text; no value for any other.
std::optional<JobSource> job_source_of(std::string_view text);

/// How a job was paid: at the counter in cash, by UPI or card, or online (cloud orders, paid before they
/// reach the shop).
enum class PaymentMode { cash, upi, card, online };

/// The stored text: "CASH", "UPI", "CARD", "ONLINE".
const char* payment_mode_text(PaymentMode mode);

/// The mode whose stored text is exactly text; no value for any other.
std::optional<PaymentMode> payment_mode_of(std::string_view text);

}  // namespace tintora
