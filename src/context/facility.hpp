// The window shell's own facility commands ("plugin:<facility>|<command>")
// that need no window object: events between windows, the application's
// identity, the clipboard, the opener and the process restart. The desktop
// shell answers the window-bound ones (close, minimise, dragging ...) itself
// and hands the rest here; the test harness hands all of them here, so the
// pages behave the same over both transports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/shell.hpp"
#include "result.hpp"

namespace novra::context {

// Checks the access rules, then runs the command: the result as compact
// JSON text, or the error the page sees. Nothing when the command is
// granted but is not one of those handled here.
std::optional<Result<std::string>> run_facility_command(platform::Shell& shell,
                                                        std::string_view window_label,
                                                        std::string_view page_url,
                                                        std::string_view name,
                                                        const nlohmann::json& args);

}  // namespace novra::context
