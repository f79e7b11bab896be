// The owner's accounts page: staff accounts added, their passwords reset, and removed.
#include <optional>
#include <string>

#include "app/admin_accounts.h"
#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "app/password.h"
#include "base/text.h"
#include "core/shop_settings.h"

namespace tintora {
namespace {

using nlohmann::json;

// Shows the page for a plain visit and for a refused change alike. The accounts are read anew on
// each call, so a refusal comes with the list as it stands now.
Response accounts_page(const AdminContext& ctx, const std::string& message = "", int status = 200) {
  json accounts = json::array();
  for (const AdminAccount& a : list_accounts())
    accounts.push_back(
        {{"username", a.username}, {"role", role_name(a.role)}, {"is_staff", a.role == AdminRole::staff}});
  json data = {{"accounts", accounts}};
  // The key is left out when nothing was refused.
  if (!message.empty()) data["message"] = message;
  Response r = ctx.render_page("admin_accounts.html", data);
  r.status = status;
  return r;
}

// The reason the change is refused, or no value once it is made.
std::optional<std::string> change_account(Request& req, const AdminContext& ctx, const std::string& action,
                                          const std::string& username, const std::string& password) {
  if (action == "add") {
    // The user name is judged before the password, so when both are bad only the user name's
    // reason is shown.
    if (auto refusal = username_refusal(username)) return refusal;
    if (auto refusal = new_password_refusal(password)) return refusal;
    // The store itself decides whether the name is free. The hash is an argument of the call, so
    // it is computed even for a name that turns out to be taken.
    if (!add_staff_account(username, hash_password(password, ctx.deps.password_iterations), unix_now()))
      return "The user name " + username + " is taken";
    return std::nullopt;
  }
  if (action == "reset") {
    if (!find_account(username)) return "There is no account " + username;
    if (auto refusal = new_password_refusal(password)) return refusal;
    store_account_password(username, hash_password(password, ctx.deps.password_iterations));
    // The new password is stored first, then the old sessions go. The owner's new session must
    // come after this line, or it would be deleted with the others.
    delete_admin_sessions_of(username);
    // The owner who changes their own password stays signed in, with a new session.
    if (username == OWNER_USERNAME) start_admin_session(req, OWNER_USERNAME);
    return std::nullopt;
  }
  if (action == "remove") {
    // Refused by name before the store is asked, so the owner gets this reason and not "There is
    // no staff account".
    if (username == OWNER_USERNAME) return std::string("The owner's account cannot be removed");
    if (!remove_staff_account(username)) return "There is no staff account " + username;
    return std::nullopt;
  }
  return std::string("The action must be add, reset or remove");
}

}  // namespace

void add_account_facts(json& data, const Request& req) {
  const auto account = admin_account(req);
  // Without a signed-in account the page still gets both keys: an empty user name and is_owner
  // false.
  data["username"] = account ? account->username : "";
  data["is_owner"] = account && account->role == AdminRole::owner;
}

Response admin_accounts(Request& req, const AdminContext& ctx) {
  if (req.method != "POST") return accounts_page(ctx);
  // A missing field counts as empty. An empty action matches none of the three branches and ends
  // in the last refusal of change_account.
  const std::string action = req.form_value("action").value_or("");
  const std::string username = trim(req.form_value("username").value_or(""));
  const std::string password = trim(req.form_value("password").value_or(""));
  if (auto refusal = change_account(req, ctx, action, username, password))
    return accounts_page(ctx, *refusal, 400);
  // A change that was made answers with a redirect, so reloading the page afterwards does not post
  // the form again.
  return redirect_response("/admin/accounts");
}

}  // namespace tintora
