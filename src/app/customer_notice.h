// What a WhatsApp customer hears when the order ends: the lifecycle's customer notice, handed to the bridge,
// which sends it to the chat the order came from. Logs on "app.customer_notice".
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/lifecycle.h"

namespace tintora {

/// The bridge's POST "/notify-customer" body for job_id, whose status has just become status:
/// {"order_id", "outcome": "completed" | "failed", "shop", "total"} ("failed" for a rejected job too; the
/// total in the shop's currency as the pages write it). No value when nobody is to be told: the
/// "notify_customers" setting is off, the job is gone or not a WhatsApp job, or its status is no longer
/// status. Throws what the job store throws.
std::optional<nlohmann::json> customer_notice(const std::string& job_id, JobStatus status);

/// Hands a notice to the bridge and gives its JSON answer. Throws HttpError, or what parsing the answer
/// throws.
using BridgeNotice = std::function<nlohmann::json(const nlohmann::json& notice)>;

/// POSTs the notice to the bridge's "/notify-customer" with its secret, within 5 s.
nlohmann::json post_bridge_notice(const nlohmann::json& notice);

/// The lifecycle's TellCustomer over bridge: the notice of customer_notice, if any, handed over once and
/// its fate logged. A bridge that is not running, or fails, costs a WARNING and the notice is dropped (never
/// kept to be sent later). Never throws.
TellCustomer whatsapp_customer_notices(BridgeNotice bridge = post_bridge_notice);

}  // namespace tintora
