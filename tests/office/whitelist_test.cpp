// The office's allowed requests: every refusal happens before anything is
// sent (to the signed-in bridge or to the own bridge), and what passes
// reaches the bridge byte for byte as the window wrote it.
#include <gtest/gtest.h>

#include "office/whitelist.hpp"
#include "office_env.hpp"

namespace novra::test {
namespace {

using nlohmann::json;
namespace of = novra::office;

// One request the whitelist must refuse, with the exact error text it must return.
struct Refusal {
  std::string method, path, text;
};

// This builds an id segment of n letters, used to probe the segment length: 128 passes and 129 is
// refused.
std::string id_of(std::size_t n) { return std::string(n, 'a'); }

// The refusals are grouped by the check that rejects them. The grouping also fixes the order of
// the checks. A path that is not on the list is refused as unlisted before its query is looked at
// (see "..?limit=1"). Non-ASCII bytes fail the path check even inside the query. Methods are
// case-sensitive. An id segment may hold only its own alphabet. Each list entry admits only its
// own query keys, with no duplicates or empty pairs. Percent escapes need two hex digits, and %00
// is refused. A q value longer than 2,400 bytes and a limit value longer than 128 bytes are
// refused.
std::vector<Refusal> refusals() {
  // The expected texts come from the whitelist's own constants, so a changed message does not
  // break the test.
  const std::string bad_path = of::kBadPathText, outside = of::kOutsideApiText, unlisted = of::kNotListedText,
                    no_query = of::kQueryNotAllowedText, bad_query = of::kBadQueryText;
  return {
      // Length and encoding of the whole path, query included.
      {"GET", "", bad_path},
      {"GET", "/api/office/mail?q=" + std::string(2982, 'a'), bad_path},  // 3,001 bytes
      {"GET", "/api/office/mail?q=пись", bad_path},
      {"GET", "/api/office/mail/\xff", bad_path},
      // Outside "/api/".
      {"GET", "/api", outside},
      {"GET", "/API/office/mail", outside},
      {"GET", "api/office/mail", outside},
      {"GET", "/apix/office/mail", outside},
      {"GET", "https://evil.example/api/office/mail", outside},
      // Not in the list: methods, words, ids, attachment numbers.
      {"get", "/api/office/mail", unlisted},
      {"Get", "/api/office/mail", unlisted},
      {"HEAD", "/api/office/mail", unlisted},
      {"OPTIONS", "/api/office/mail", unlisted},
      {"DELETE", "/api/office/mail/m1", unlisted},
      {"DELETE", "/api/connections/mail", unlisted},
      {"PATCH", "/api/me/messengers/link", unlisted},
      {"GET", "/api/", unlisted},
      {"GET", "/api/office/mail/", unlisted},
      {"GET", "/api/office//mail", unlisted},
      {"GET", "/api/office/Mail", unlisted},
      {"GET", "/api/office/mail/..", unlisted},
      {"GET", "/api/office/mail/../../auth/me", unlisted},
      {"GET", "/api/office/mail/a.b", unlisted},
      {"GET", "/api/office/mail/a%2Fb", unlisted},
      {"GET", "/api/office/mail/a%2fb/vid", unlisted},
      {"GET", "/api/office/mail/" + id_of(129), unlisted},
      {"GET", "/api/office/mail/a b", unlisted},
      {"POST", "/api/office/mail/m1/attachments/100", unlisted},
      {"POST", "/api/office/mail/m1/attachments/", unlisted},
      {"POST", "/api/office/mail/m1/attachments/-1", unlisted},
      {"GET", "/api/office/mail/m1/attachments/7", unlisted},
      {"POST", "/api/office/mail/m1/attachments/7/x", unlisted},
      {"GET", "/api/employees", unlisted},
      {"GET", "/api/office/mail#x", unlisted},
      // A query only on the list requests that take one, and never empty.
      {"GET", "/api/office/mail?", no_query},
      {"GET", "/api/office/summary?limit=1", no_query},
      {"GET", "/api/office/mail/m1?limit=1", no_query},
      {"POST", "/api/office/tasks?status=open", no_query},
      {"GET", "/api/office/mail/..?limit=1", unlisted},
      // Query pairs, keys and values.
      {"GET", "/api/office/mail?q=", bad_query},
      {"GET", "/api/office/mail?limit=20&limit=30", bad_query},
      {"GET", "/api/office/mail?limit=20&", bad_query},
      {"GET", "/api/office/mail?&limit=20", bad_query},
      {"GET", "/api/office/mail?limit=20&&q=a", bad_query},
      {"GET", "/api/office/mail?LIMIT=20", bad_query},
      {"GET", "/api/office/mail?limit", bad_query},
      {"GET", "/api/office/mail?=20", bad_query},
      {"GET", "/api/office/mail?status=open", bad_query},
      {"GET", "/api/office/mail?label=(a)!*~'", bad_query},
      {"GET", "/api/office/mail?q=a+b", bad_query},
      {"GET", "/api/office/mail?q=a b", bad_query},
      {"GET", "/api/office/mail?q=a/b", bad_query},
      {"GET", "/api/office/mail?q=a,b", bad_query},
      {"GET", "/api/office/mail?q=a=b", bad_query},
      {"GET", "/api/office/mail?q=a?b", bad_query},
      {"GET", "/api/office/mail?q=%00", bad_query},
      {"GET", "/api/office/mail?q=%", bad_query},
      {"GET", "/api/office/mail?q=a%4", bad_query},
      {"GET", "/api/office/mail?q=%G0", bad_query},
      {"GET", "/api/office/mail?limit=" + std::string(129, '1'), bad_query},
      {"GET", "/api/office/mail?q=" + std::string(2401, 'a'), bad_query},
      {"GET", "/api/activity?limit=8&hours=48&hours=1", bad_query},
  };
}

class OfficeWhitelist : public OfficeEnv {};

// Each refusal is checked on the signed-in road and again on the own-bridge road. Afterwards
// neither fake bridge may have seen a single request.
TEST_F(OfficeWhitelist, RefusalsSendNothingOnEitherRoad) {
  auto check_all = [&](const char* road) {
    for (const auto& r : refusals()) {
      SCOPED_TRACE(std::string(road) + " " + r.method + " " + r.path.substr(0, 80));
      // `err` returns the refusal text. A null body keeps the body out of the checks.
      EXPECT_EQ(err("office_call", {{"method", r.method}, {"path", r.path}, {"body", nullptr}}), r.text);
    }
  };
  signed_in();
  check_all("signed in");
  // Without the session file the signed-in road is gone. host(Access) then opens the own-bridge
  // road.
  std::filesystem::remove(home.data_dir() / "session.json");
  host(bridge::OwnerAccessKind::Access);
  check_all("own bridge");
  EXPECT_EQ(bridge.requests().size(), 0u);
  EXPECT_EQ(own.requests().size(), 0u);
}

// Each allowed request is forwarded once, with the method and target exactly as given. This covers
// the percent escapes in their original case, the leading-zero attachment number and each query
// value at its longest.
TEST_F(OfficeWhitelist, AllowedRequestsReachTheBridgeUnchanged) {
  struct Pass {
    std::string method, path;
  };
  const std::string q_max = "/api/office/mail?q=" + std::string(2400, 'b');
  const Pass passes[] = {
      {"GET", "/api/office/mail"},
      {"GET", "/api/office/mail?limit=20&before=2024-05-01T10:00:00.5Z&folder=INBOX&unread=1"},
      {"GET", "/api/office/mail?q=(a)!*~'"},
      {"GET", "/api/office/mail?q=a%20b&label=%4a%2F"},
      {"GET", "/api/office/mail?limit=" + std::string(128, '9')},
      {"GET", q_max},
      {"GET", "/api/office/mail/compose"},
      {"GET", "/api/office/mail/" + id_of(128)},
      {"GET", "/api/office/mail/A-z_09/vid"},
      {"POST", "/api/office/mail/m1/attachments/7"},
      {"POST", "/api/office/mail/m1/attachments/07"},
      {"POST", "/api/office/mail/compose"},
      {"GET", "/api/office/mail-journal?agentId=a1&mailboxId=b-2&limit=5"},
      {"GET", "/api/office/drafts?status=open&mailbox=m"},
      {"PATCH", "/api/office/tasks/t1"},
      {"GET", "/api/office/meetings?from=2024-01-01&to=2024-02-01"},
      {"GET", "/api/activity?limit=8&hours=48&agent=a1&topics=1"},
      {"GET", "/api/connections/journal?limit=5"},
      {"PATCH", "/api/connections/journal"},
      {"POST", "/api/connections/mail"},
      {"POST", "/api/connections/c1/reconnect"},
      {"POST", "/api/connections/oauth/yandex/finish"},
      {"PUT", "/api/me/pinned"},
      {"DELETE", "/api/me/pinned/lawyer"},
      {"POST", "/api/me/messengers/link"},
      {"GET", "/api/me/messengers/link/l1"},
      {"DELETE", "/api/me/messengers/tg-1"},
  };
  signed_in();
  for (const auto& p : passes) {
    bridge.clear_requests();
    SCOPED_TRACE(p.method + " " + p.path.substr(0, 80));
    json reply = ok("office_call", {{"method", p.method}, {"path", p.path}, {"body", nullptr}});
    // The fake bridge has no routes, so the window receives the bridge's own 404 status.
    EXPECT_EQ(reply["status"], 404);  // the fake knows none of them
    auto seen = bridge.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, p.method);
    EXPECT_EQ(seen[0].target, p.path);
  }
  // A path of exactly 3,000 bytes passes; one byte more does not.
  auto path_of = [](std::size_t unread) {
    return "/api/office/mail?q=" + std::string(2400, 'c') + "&label=" + std::string(128, 'd') + "&folder=" +
           std::string(128, 'e') + "&before=" + std::string(128, 'f') + "&limit=" + std::string(128, '1') +
           "&unread=" + std::string(unread, '0');
  };
  ASSERT_EQ(path_of(31).size(), 3000u);
  bridge.clear_requests();
  // Here the "body" key is left out entirely, and the request still passes.
  EXPECT_EQ(ok("office_call", {{"method", "GET"}, {"path", path_of(31)}})["status"], 404);
  EXPECT_EQ(bridge.requests().at(0).target, path_of(31));
  EXPECT_EQ(of::office_request_allowed("GET", path_of(32)).error(), of::kBadPathText);
}

// This is a single id segment: it must be non-empty, at most 128 bytes, and free of '.', '%', '/'
// and non-ASCII bytes. A plain word such as "mail" passes too.
TEST(OfficeIdSegment, AcceptsOnlyItsAlphabetAndLength) {
  EXPECT_TRUE(of::office_path_allowed_char("a"));
  EXPECT_TRUE(of::office_path_allowed_char(std::string(128, 'Z')));
  EXPECT_TRUE(of::office_path_allowed_char("mail"));
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a%2F"),
                          std::string("a/b"), std::string(".."), std::string("я")})
    EXPECT_FALSE(of::office_path_allowed_char(bad)) << bad;
}

}  // namespace
}  // namespace novra::test
