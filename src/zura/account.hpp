// The window's hire service account commands: sign-in under the NOVRA
// person signed in to the bridge, status, logout and deletion of the
// account. Requests run without a lock of this client; SESSION_LOCK is
// taken only for the local erase and save, so a logout or deletion that
// finishes after a new sign-in leaves that sign-in alone.
//
// The password goes only into the request body: it is never stored, and no
// log line or error text carries it or a token.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"
#include "zura/session.hpp"

namespace novra::zura {

// {"account", "login", "tenantName"}.
Result<nlohmann::json> login(const std::string& login, const std::string& password);
// {"loggedIn": false}, or {"account", "loggedIn": true, "login", "tenantName"}.
Result<nlohmann::json> status();
// Tells the service (best effort) and erases the sign-in and its agents.
Status logout();
// {"deleted": true, "localLogout", "message"} once the service confirmed.
Result<nlohmann::json> delete_account(const std::string& password, const std::string& confirm);

// The user's text for a failed erase (its detail is only logged).
std::string erase_message(const EraseOutcome& failure);

}  // namespace novra::zura
