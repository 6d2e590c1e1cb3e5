#include "context/config.hpp"

#include "context/frontend_table.hpp"

namespace novra::context {

const WindowRecord& main_window() {
  static constexpr WindowRecord kMain{
      .label = "main",
      .url = "index.html",
      .title = "NOVRA Raveve",
      .width = 1280,
      .height = 820,
      .min_width = 800,
      .min_height = 640,
      .background_rgba = {0x10, 0x13, 0x1C, 0xFF},
      .additional_browser_args =
          "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,"
          "CalculateNativeWinOcclusion --disable-background-timer-throttling "
          "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows",
  };
  return kMain;
}

std::string_view content_security_policy() {
  // Pages rely on inline styles (a style block in each head, style
  // attributes in markup), so style-src must never carry a nonce or hash:
  // either would make the web view ignore 'unsafe-inline'.
  return "default-src 'self'; script-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; img-src 'self' data: blob: asset: http://asset.localhost; "
         "media-src 'self' data: blob: asset: http://asset.localhost; worker-src 'self' blob:; "
         "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost data: "
         "blob: https: wss: http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* "
         "ws://localhost:*; frame-src 'self'; object-src 'none'; base-uri 'self'; "
         "form-action 'none'";
}

std::span<const std::string_view> bundle_icons() {
  static constexpr std::string_view kIcons[] = {
      "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
      "icons/icon.icns", "icons/icon.ico"};
  return kIcons;
}

std::span<const std::uint8_t> default_window_icon_rgba() {
  return generated_window_icon_rgba();
}

std::string_view updater_settings_json() {
  // The public half of the release signing key; the secret half never
  // leaves the release machine.
  return R"({"endpoints":["https://reserve.novra-raveve.example/dl/novra-agents/latest.json",)"
         R"("https://novra-raveve.example/dl/latest.json"],)"
         R"("pubkey":"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjQyOUM2REQ0OTg4QUQ3RgpSV1IvclloSjNjWXB0SVFGL2FiK0Jnc3hZT1Q0YjQ1RG0rVTlVN2VxamdIWmNhSmoxVTM2TEN4SQo=",)"
         R"("windows":{"installMode":"passive"}})";
}

}  // namespace novra::context
