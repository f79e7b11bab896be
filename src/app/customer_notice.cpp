/*
 * Tells a WhatsApp customer, through the bridge, that an order was completed or was not printed.
 * The function made by whatsapp_customer_notices runs tell, which builds the notice from the
 * stored job, hands it to the bridge once and logs the result. HTTP failures are caught in tell;
 * everything else it throws is caught in that outer function, so the caller's status change goes
 * on.
 */
#include "app/customer_notice.h"

#include <utility>

#include "app/pages.h"
#include "base/errors.h"
#include "base/logging.h"
#include "cloud/http_client.h"
#include "core/job_manager.h"
#include "core/pricing.h"
#include "core/shop_settings.h"
#include "core/whatsapp_bridge.h"

namespace tintora {
namespace {

using nlohmann::json;

const Logger LOG("app.customer_notice");

// The caller waits while the bridge is asked, so this limits how long a silent bridge can hold it
// up.
constexpr long BRIDGE_NOTICE_TIMEOUT_MS = 5000;

void tell(const std::string& job_id, JobStatus status, const BridgeNotice& bridge) {
  const auto notice = customer_notice(job_id, status);
  if (!notice) return;
  const std::string whose = "The WhatsApp customer of job " + job_id;
  try {
    const json answer = bridge(*notice);
    // value() throws on anything but an object, hence the check before it. An object without
    // "sent" counts as not told.
    if (answer.is_object() && answer.value("sent", false))
      LOG.info(whose + " was told: " + (status == JobStatus::completed ? "ready to collect" : "not printed"));
    else
      LOG.info(whose + " was not told: " +
               (answer.is_object() && answer.contains("reason") ? answer["reason"].dump() : answer.dump()));
  } catch (const HttpError& e) {
    LOG.warning(whose + " was not told, the notice is dropped: " +
                (e.could_not_connect() ? std::string("the WhatsApp bridge is not running") : e.what()));
  }
}

}  // namespace

std::optional<json> customer_notice(const std::string& job_id, JobStatus status) {
  if (!notify_customers_on()) return std::nullopt;
  const auto job = get_job(job_id);
  // The job is read again because it may have moved on: told failed while the store says QUEUED
  // gives no notice.
  if (!job || job->source != JobSource::whatsapp || job->status != status) return std::nullopt;
  if (status == JobStatus::completed)
    return json{{"order_id", job_id},
                {"outcome", "completed"},
                {"shop", get_shop_id().value_or("the shop")},
                {"total", format_money(job->settings.cost.value_or(0), get_currency())}};
  if (status == JobStatus::failed || status == JobStatus::rejected)
    return json{{"order_id", job_id}, {"outcome", "failed"}};
  return std::nullopt;
}

json post_bridge_notice(const json& notice) {
  const HttpAnswer answer = http_post_json(bridge_url() + "/notify-customer", notice,
                                           BRIDGE_NOTICE_TIMEOUT_MS, {bridge_authorization()});
  // An answer that is not JSON throws here, and whatsapp_customer_notices logs it.
  return json::parse(answer.body);
}

TellCustomer whatsapp_customer_notices(BridgeNotice bridge) {
  // The function owns its copy of bridge, so it can be kept and called after this one returns.
  return [bridge = std::move(bridge)](const std::string& job_id, JobStatus status) {
    try {
      tell(job_id, status, bridge);
    } catch (...) {
      LOG.warning("The WhatsApp customer of job " + job_id + " was not told, the notice is dropped: " +
                  describe_error(std::current_exception()).message);
    }
  };
}

}  // namespace tintora
