// Who may ask what of the native side. Two kinds of calls reach it from a
// page: the application's own commands, and the window shell's facility
// commands, named "plugin:<facility>|<command>". Both are closed to every
// page that is not one of the application's own windows on its own origin.
#pragma once

#include <string_view>

#include "result.hpp"

namespace novra::context {

// The scheme the embedded pages are served on, and their origin. Distinct
// from "novra:", which only carries return addresses of outside sign-ins.
inline constexpr std::string_view kAppScheme = "novra-app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "novra-app://localhost";

// True for a URL on the application's own origin (any path).
bool is_app_origin(std::string_view url);

// Whether a page may call the application's commands at all: only the
// windows "main" and "pill", and only while their page is the application's
// own. A sign-in window showing an outside page can call nothing.
bool may_call_commands(std::string_view window_label, std::string_view page_url);

// Check of one facility command before it runs. Errors are the texts the
// page sees: "Command {} not allowed by ACL" or "Command {} not found".
Status check_facility_command(std::string_view command, std::string_view window_label,
                              std::string_view page_url);

// The opener's scope: which URLs "plugin:opener|open_url" may open.
bool opener_url_allowed(std::string_view url);

// Number of facility commands granted to the application's windows.
int granted_facility_command_count();

}  // namespace novra::context
