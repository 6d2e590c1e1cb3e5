// The window shell's updater facility as the pages call it
// ("plugin:updater|check", "plugin:updater|download_and_install"), on the
// built-in update settings.
//
// - check answers null, or the found update as
//   {rid, currentVersion, version, date, body, rawJson}; `rid` is the handle
//   that download_and_install takes.
// - download_and_install {onEvent, rid} reports on its channel `onEvent`
//   through the event "updater-progress" to the calling window, each
//   {channel, event, data}: "Started" {contentLength (absent when unknown)},
//   "Progress" {chunkLength} for each piece, "Finished"; then answers null
//   once the new version is in place (the restart is the page's next call).
// Both block their caller for as long as the network takes.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/shell.hpp"
#include "result.hpp"
#include "update/self_update.hpp"

namespace novra::update {

// The built-in manifest addresses and key, this build's version, and the
// running program's install folder. In test builds
// NOVRA_TEST_UPDATE_PUBKEY (the public-key file in Base64) stands in for the
// built-in key, so that tests can sign packages with a key of their own.
Settings updater_settings();

Result<std::string> updater_command(platform::Shell& shell, std::string_view window_label, std::string_view cmd,
                                    const nlohmann::json& args);

}  // namespace novra::update
