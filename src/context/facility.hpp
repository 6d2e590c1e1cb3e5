// The window shell's own facility commands ("plugin:<facility>|<command>")
// that need no window object: events between windows, the application's
// identity, the clipboard, the opener and the process restart. The desktop
// shell answers the window-bound ones (close, minimise, dragging ...) itself
// and hands the rest here; the test harness hands all of them here, so the
// pages behave the same over both transports.
#pragma once

#include <functional>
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

// The updater's commands ("plugin:updater|<cmd>", the command after the
// bar) are built on top of this folder (update/), so start-up hands them in
// here (before any window opens); until then they answer "not implemented".
using UpdaterCommand = std::function<Result<std::string>(platform::Shell& shell, std::string_view window_label,
                                                         std::string_view cmd, const nlohmann::json& args)>;
void set_updater_command(UpdaterCommand command);

// Runs any facility command and answers through `reply`, exactly once and
// from any thread. Commands that take long (the updater's check, download
// and install) run on a thread of their own, so the caller's thread (the
// desktop's event loop) never waits for the network; the rest answer at once
// as run_facility_command does.
void start_facility_command(platform::Shell& shell, std::string_view window_label, std::string_view page_url,
                            std::string_view name, const nlohmann::json& args,
                            std::function<void(Result<std::string>)> reply);

}  // namespace novra::context
