// The route group 'whatsapp': the endpoint that takes the bridge's file notifications and turns them into
// jobs grouped per sender, and the four relays through which the dashboard shows the link status and the
// QR code and logs the account out. Every route stands behind the readiness gate. Logs on
// "app.routes_whatsapp".
#pragma once

#include <string_view>
#include <vector>

#include "web/router.h"

namespace tintora {

/// Files of one sender that arrive less than this many seconds after the order's last change join it.
inline constexpr int ORDER_GROUP_WINDOW = 120;

/// The routes, without prefix. Creates the uploads folder when missing.
/// - POST "/api/whatsapp/receive": peers on a loopback address only (else 403); the body is the bridge's
///   file notification {"phone", "filename", "filepath", "mimetype", "timestamp", "filesize"}. A filepath
///   that, made absolute and resolved (links included), is not inside DATA_DIR is refused with 403. An image
///   (by the file name's extension or a MIME type "image/...") is converted to
///   uploads/<uuid>_wa_converted.pdf; any other file joins the job where the bridge saved it. The file is
///   appended to the sender's open order or starts a new "WHATSAPP" job in "PENDING_APPROVAL", named
///   "WhatsApp +<phone>"; the answer is
///   {"success": true, "order_id", "grouped"}. Notifications are grouped one at a time, so files of one
///   sender that arrive together end in one order.
/// - GET "/api/whatsapp/status" and "/api/whatsapp/qr", POST "/api/whatsapp/logout" and
///   "/api/whatsapp/clear-session": the bridge's answer relayed (its offline and error forms when it cannot
///   be asked), always 200; all four need the admin session (they show the account's phone number and its
///   linking code), else 401 {"error": "unauthorized"} without asking the bridge.
/// - POST "/api/whatsapp/settings" {"replyToSender": true|false}: the bridge's settings, handed to its
///   POST "/settings" and its answer relayed (the account relays' offline and error forms otherwise);
///   admin session only; any other body is refused with 400.
/// Handlers are safe from any thread.
std::vector<Route> whatsapp_routes();

/// A peer address on the loopback network: IPv4 127.0.0.0/8, "::1", or IPv4-mapped "::ffff:127.x.y.z".
bool is_loopback_address(std::string_view address);

}  // namespace tintora
