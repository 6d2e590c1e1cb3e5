// Who may call what: the application's commands only from its own windows on
// its own origin, facility commands only where granted, and the opener's
// URL scope.
#include <gtest/gtest.h>

#include "context/access.hpp"

using namespace novra::context;

// Each row pairs a window label with the URL its page was loaded from. Only the main and pill
// labels on the exact host localhost of the novra-app scheme are expected to pass. The refused
// rows cover a foreign label on the own origin, a look-alike host with a suffix, user-info before
// an at sign, a different scheme, about:blank, and a label that differs only in case, so label
// matching is case-sensitive.
TEST(WindowAccess, OnlyOwnWindowsOnOwnOriginCallCommands) {
  struct Case { const char* label; const char* url; bool allowed; };
  const Case cases[] = {
      {"main", "novra-app://localhost/index.html", true},
      {"pill", "novra-app://localhost/pill.html", true},
      {"main", "novra-app://localhost", true},
      {"yandex-oauth", "novra-app://localhost/index.html", false},
      {"yandex-oauth", "https://oauth.yandex.ru/authorize", false},
      {"main", "https://evil.example/index.html", false},
      {"main", "novra-app://localhost.evil.example/index.html", false},
      {"main", "novra-app://localhost@evil.example/", false},
      {"main", "novra://localhost/index.html", false},
      {"main", "about:blank", false},
      {"Main", "novra-app://localhost/index.html", false},
  };
  // The streamed label and URL name the failing row, because EXPECT_EQ alone would print only the
  // two booleans.
  for (const Case& c : cases)
    EXPECT_EQ(may_call_commands(c.label, c.url), c.allowed) << c.label << " " << c.url;
}

// Every row uses the application's own page URL, so only the grant table decides. A known command
// that lacks a grant, or one called from a window without that grant, gives 'not allowed by ACL'.
// An unknown plugin, or a name without the part after the bar, gives 'not found'.
TEST(WindowAccess, FacilityGrants) {
  const std::string own = "novra-app://localhost/index.html";
  struct Case { const char* command; const char* label; const char* error; };
  const Case cases[] = {
      {"plugin:window|start_dragging", "pill", nullptr},
      {"plugin:window|hide", "pill", nullptr},
      {"plugin:window|toggle_maximize", "main", nullptr},
      {"plugin:window|set_badge_count", "main", nullptr},
      {"plugin:process|restart", "main", nullptr},
      {"plugin:opener|reveal_item_in_dir", "pill", nullptr},
      {"plugin:clipboard-manager|write_text", "main", nullptr},
      {"plugin:window|set_size", "main", "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:window|set_size", "pill", "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:process|exit", "main", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:global-shortcut|register", "main",
       "Command plugin:global-shortcut|register not allowed by ACL"},
      {"plugin:opener|open_path", "main", "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:window|hide", "yandex-oauth", "Command plugin:window|hide not allowed by ACL"},
      {"plugin:nosuch|thing", "main", "Command plugin:nosuch|thing not found"},
      {"plugin:window", "main", "Command plugin:window not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = check_facility_command(c.command, c.label, own);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      // When a granted row is wrongly refused, its refusal text is streamed so the reason shows.
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
  // A granted command from a foreign page is refused all the same.
  EXPECT_FALSE(check_facility_command("plugin:window|hide", "main", "https://x.example/").has_value());
  // Pins the size of the grant table, so adding or removing any grant means changing this number.
  EXPECT_EQ(granted_facility_command_count(), 107);
}

// Only the http, https, mailto and tel schemes are expected to open. The empty string, the
// application's own scheme, file, ftp, smb and javascript are refused, and so is an upper-case
// HTTPS, so the scheme check is case-sensitive.
TEST(WindowAccess, OpenerScope) {
  for (const char* ok : {"https://example.com/x", "http://127.0.0.1:8080/", "mailto:a@b.c", "tel:+7900"})
    EXPECT_TRUE(opener_url_allowed(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "ftp://x/", "javascript:alert(1)", "HTTPS://X",
                          "", "novra-app://localhost/", "smb://host/share"})
    EXPECT_FALSE(opener_url_allowed(bad)) << bad;
}
