// The events the native side pushes to the windows, and which windows each
// one goes to: the pages' side of the contract, beside the shell that carries
// them. Emitters name the event by its route so that no event can go to the
// wrong windows.
#pragma once

#include <array>
#include <string_view>

#include "platform/shell.hpp"

namespace novra::platform {

struct EventRoute {
  std::string_view name;
  std::string_view window;  // kEveryWindow, or one window's label
};

// Turn progress: every window follows the turns it started by reqId.
inline constexpr EventRoute kChatStatus{"chat-status", kEveryWindow};
inline constexpr EventRoute kChatDelta{"chat-delta", kEveryWindow};
inline constexpr EventRoute kChatReset{"chat-reset", kEveryWindow};
inline constexpr EventRoute kChatSaved{"chat-saved", kEveryWindow};
inline constexpr EventRoute kChatInserted{"chat-inserted", kEveryWindow};
inline constexpr EventRoute kChatDone{"chat-done", kEveryWindow};
// Frames of the bridge's live streams.
inline constexpr EventRoute kBridgeLive{"bridge-live", kEveryWindow};
inline constexpr EventRoute kBridgeWorkspace{"bridge-workspace", kEveryWindow};
// The pill's hot key was pressed.
inline constexpr EventRoute kPillToggle{"pill-toggle", kEveryWindow};
// Sent by the pill page so that the main window follows a turn it started.
inline constexpr EventRoute kPillTurn{"pill-turn", kMainWindow};
// The outcome of the Yandex sign-in window, for the main window only.
inline constexpr EventRoute kYandexOauthReturn{"yandex-oauth-return", kMainWindow};
// Progress of an update's download, for the main window's update banner.
inline constexpr EventRoute kUpdaterProgress{"updater-progress", kMainWindow};

inline constexpr std::array kEventRoutes = {
    kChatStatus, kChatDelta,  kChatReset,       kChatSaved,  kChatInserted,     kChatDone,
    kBridgeLive, kBridgeWorkspace, kPillToggle, kPillTurn, kYandexOauthReturn, kUpdaterProgress,
};

// The route of an event name, or null for a name that is no event.
const EventRoute* find_event_route(std::string_view name);

// Emits `payload_json` (compact JSON text) along `route`.
inline void emit_event(Shell& shell, const EventRoute& route, std::string_view payload_json) {
  shell.emit(route.name, payload_json, route.window);
}

}  // namespace novra::platform
