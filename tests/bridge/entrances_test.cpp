/*
 * Checks how bridge URLs follow the active entrance, and when a transport failure moves the window
 * from the main entrance to the reserve and back. The first test drives the URL rewriting directly
 * through entrance_testing::set_active. FailoverTest builds on BridgeEnvTest, whose entrances()
 * pair of fake servers answers the /healthz probes that decide each switch. The failover tests
 * feed entrance_failover hand-built TransportError values. The watcher tests run run_watcher on a
 * thread with short WatcherTimings and stop it through an atomic flag.
 */
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/bridge_env.hpp"
#include "support/net_faults.hpp"
#include "support/test_time.hpp"

namespace nb = novra::bridge;
using namespace std::chrono_literals;
using novra::test::FakeReply;

namespace {

// Copies of the two entrance constants as std::string, so the cases below can build URLs with +.
const std::string kMain(nb::kMainEntrance);
const std::string kReserve(nb::kReserveEntrance);

TEST(EntranceRewrite, MovesOnlyUrlsOfTheOtherEntrance) {
  nb::entrance_testing::reset();
  EXPECT_EQ(nb::on_active_entrance(kMain + "/api/agents"), kMain + "/api/agents");
  // From here the reserve is active, and only a URL whose host is exactly the main entrance is
  // moved, in any letter case and with surrounding spaces trimmed. An explicit port, a longer host
  // name, a reserve URL or a foreign host come back exactly as given, spaces included.
  nb::entrance_testing::set_active(1);
  struct Case {
    std::string url, expected;
  } cases[] = {
      {kMain + "/api/agents", kReserve + "/api/agents"},
      {kMain + "?x=1", kReserve + "?x=1"},
      {kMain, kReserve},
      {"  HTTPS://BRIDGE.NOVRA.APP/a  ", kReserve + "/a"},
      {kMain + ":8443/a", kMain + ":8443/a"},
      {kMain + "x/a", kMain + "x/a"},
      {" " + kReserve + "/a ", " " + kReserve + "/a "},
      {"https://other.example/a", "https://other.example/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(nb::on_active_entrance(c.url), c.expected) << c.url;
  // The base form trims and drops trailing slashes, and a bare main base follows the active
  // entrance, so here it gives the reserve.
  EXPECT_EQ(nb::canonical_bridge_base(kMain + "//"), kReserve);
  // A base that still has a path after trimming, such as /api, stays on the main host even while
  // the reserve is active.
  EXPECT_EQ(nb::canonical_bridge_base(" " + kMain + "/api/ "), kMain + "/api");
  // For the main entrance both entrances are listed with the active one first. Any other base
  // yields just itself without trailing slashes, and a base of only slashes yields one empty
  // string.
  EXPECT_EQ(nb::bridge_entrances_for(kMain), (std::vector<std::string>{kReserve, kMain}));
  EXPECT_EQ(nb::bridge_entrances_for("https://b.example//"), (std::vector<std::string>{"https://b.example"}));
  EXPECT_EQ(nb::bridge_entrances_for("///"), (std::vector<std::string>{""}));
  nb::entrance_testing::reset();
}

class FailoverTest : public novra::test::BridgeEnvTest {
 protected:
  novra::http::TransportError connect_error(const std::string& url, novra::http::IoKind io) {
    novra::http::TransportError e;
    e.cls = novra::http::ErrorClass::Connect;
    e.io = io;
    e.url = url;
    e.detail = io == novra::http::IoKind::TimedOut ? "Connection timed out after 4001 milliseconds" : "Connection refused";
    return e;
  }
};

TEST_F(FailoverTest, TextsOfTheThreeClassesAndNoneForOthers) {
  novra::http::TransportError e;
  e.cls = novra::http::ErrorClass::Resolve;
  e.detail = "no such name";
  // Each text names the base passed as the second argument rather than the error's own url, and
  // ends with the class tag.
  EXPECT_EQ(nb::entrance_failover(e, "https://x").value(),
            "Не удалось подключиться к https://x: имя хоста не разрешается — связи нет (dns) [no such name]");
  // The detail reports 4001 milliseconds, yet the text reads 4 s and, unlike the dns and refused
  // texts, carries no bracketed detail.
  EXPECT_EQ(nb::entrance_failover(connect_error("https://x/a", novra::http::IoKind::TimedOut), "https://x").value(),
            "Не удалось подключиться к https://x: узел не ответил за 4 с — связи нет (connection failed)");
  EXPECT_EQ(nb::entrance_failover(connect_error("https://x/a", novra::http::IoKind::Refused), "https://x").value(),
            "Не удалось подключиться к https://x: узел недоступен — связи нет (connection failed) [Connection refused]");
  novra::http::TransportError other;
  other.cls = novra::http::ErrorClass::Other;
  EXPECT_FALSE(nb::entrance_failover(other, "https://x"));
}

TEST_F(FailoverTest, SwitchesOnlyAfterAHealthyProbeAndProbesOnceIn20Seconds) {
  auto& e = entrances();
  // The reserve answers 200 but without the novra-bridge marker in its body, so the probe counts
  // as unhealthy.
  e.reserve->route("GET", "/healthz", {.body = "captive portal", .content_type = "text/plain"});
  auto err = connect_error(kMain + "/api/x", novra::http::IoKind::Refused);
  // The failover text is returned even though the switch itself is refused.
  ASSERT_TRUE(nb::entrance_failover(err, kMain + "/api/x"));
  EXPECT_EQ(nb::active_entrance_index(), 0) << "a body without the marker is unhealthy";
  EXPECT_EQ(e.reserve->count("GET", "/healthz"), 1u);
  ASSERT_TRUE(nb::entrance_failover(err, kMain + "/api/x"));
  EXPECT_EQ(e.reserve->count("GET", "/healthz"), 1u) << "no second probe within 20 s of a failed one";

  // Resetting also drops the 20 s hold left by the failed probe, so the next failure may probe
  // again.
  nb::entrance_testing::reset();
  // Any body containing the marker is healthy; the 200 ms delay keeps the first probe in flight
  // while the second thread fails.
  e.reserve->route("GET", "/healthz", {.body = "ok novra-bridge", .content_type = "text/plain",
                                       .delay = 200ms});
  std::thread a([&] { (void)nb::entrance_failover(err, kMain + "/api/x"); });
  std::thread b([&] { (void)nb::entrance_failover(err, kMain + "/api/x"); });
  a.join();
  b.join();
  // Two in total: the earlier unhealthy probe plus one probe shared by both threads.
  EXPECT_EQ(e.reserve->count("GET", "/healthz"), 2u) << "two failing at once probe once";
  EXPECT_EQ(nb::active_entrance_index(), 1);
  // A failure on the entrance no longer in use probes nothing.
  ASSERT_TRUE(nb::entrance_failover(err, kMain + "/api/x"));
  EXPECT_EQ(e.main->count("GET", "/healthz"), 0u);
}

TEST_F(FailoverTest, ErrorStatusesAreNoTransportFailure) {
  auto& e = entrances();
  e.main->route("GET", "/api/x", {.status = 503});
  e.reserve->route("GET", "/healthz", {.body = "novra-bridge", .content_type = "text/plain"});
  write_session(session_on(kMain, "s1"));
  novra::http::Client client;
  novra::http::Request r;
  r.url = kMain + "/api/x";
  // The client hands the 503 back as a normal response, so nothing triggers a reserve probe.
  auto out = client.send(r);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, 503);
  EXPECT_EQ(e.reserve->count("GET", "/healthz"), 0u);
}

TEST_F(FailoverTest, WatcherReturnsToMainAfterThreeHealthyProbes) {
  auto& e = entrances();
  e.main->route("GET", "/healthz", {.body = "novra-bridge", .content_type = "text/plain"});
  nb::entrance_testing::set_active(1);
  // With the main entrance healthy and return_after at 300 ms, the watcher should come back well
  // within the 5 s wait below.
  nb::WatcherTimings t{.wait = 20ms, .return_after = 300ms, .recheck_after = 100ms, .probe_gap = 10ms};
  std::atomic<bool> stop{false};
  std::thread w([&] { nb::entrance_testing::run_watcher(t, [&] { return stop.load(); }); });
  novra::test::wait_until([] { return nb::active_entrance_index() != 1; }, 5s, 10ms);
  stop = true;
  w.join();
  EXPECT_EQ(nb::active_entrance_index(), 0);
  EXPECT_EQ(e.main->count("GET", "/healthz"), 3u);
  EXPECT_NE(log_text().find("вход моста: основной " + kMain + " снова отвечает, уходим с " + kReserve),
            std::string::npos);
}

TEST_F(FailoverTest, WatcherStaysOnReserveWhileMainFailsAndRecheckComesEarly) {
  auto& e = entrances();
  // The first probe gets 500; the healthy second reply is there so that any further probe would
  // show up as a return to main.
  e.main->script("GET", "/healthz", {{.status = 500}, {.body = "novra-bridge", .content_type = "text/plain"}});
  nb::entrance_testing::set_active(1);
  // return_after is 100 s, so within this test only an explicit recheck can start a probe.
  nb::WatcherTimings t{.wait = 20ms, .return_after = 100s, .recheck_after = 150ms, .probe_gap = 10ms};
  std::atomic<bool> stop{false};
  std::thread w([&] { nb::entrance_testing::run_watcher(t, [&] { return stop.load(); }); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(e.main->count("GET", "/healthz"), 0u) << "no probe before the return time without a recheck";
  nb::request_entrance_recheck();
  novra::test::wait_until([&] { return e.main->count("GET", "/healthz") >= 1; }, 5s, 10ms);
  // Gives a continuing series time for its next probe, probe_gap being 10 ms.
  std::this_thread::sleep_for(100ms);
  stop = true;
  w.join();
  EXPECT_EQ(e.main->count("GET", "/healthz"), 1u) << "the series ends at the first unhealthy probe";
  EXPECT_EQ(nb::active_entrance_index(), 1);
}

}  // namespace

namespace {

TEST_F(FailoverTest, UnresolvableMainEntranceGivesTheDnsTextAndMovesToTheReserve) {
  auto& e = entrances();
  std::string main_host = kMain.substr(8);
  novra::http::test_hooks::make_unresolvable(main_host);
  e.reserve->route("GET", "/healthz", {.body = "novra-bridge", .content_type = "text/plain"});
  e.reserve->route("GET", "/api/x", {.body = R"({"ok":1})"});
  write_session(session_on(kMain, "s1"));
  // The first call fails with the dns text naming the full request URL, yet it has already
  // switched to the reserve.
  auto first = nb::bridge_json_call("GET", kMain + "/api/x", std::nullopt, false);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("Не удалось подключиться к " + kMain + "/api/x: имя хоста не разрешается"))
      << first.error();
  EXPECT_EQ(nb::active_entrance_index(), 1);
  // The retry, still given the main URL, is rewritten to the reserve and carries the same session
  // token.
  auto second = nb::bridge_json_call("GET", kMain + "/api/x", std::nullopt, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(e.reserve->requests("GET", "/api/x").at(0).header("authorization"), "Bearer s1");
}

}  // namespace
