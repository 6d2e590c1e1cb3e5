// The office in the real application window, signed in to a scripted bridge
// on loopback: the panel opens beside the chat, the pointer opens the mail
// section and a letter, and the letter shows in its isolated frame without
// what would run or reach out. Pictures under
// build/test-artifacts/desktop_office/.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop_chat/bridge_account.hpp"
#include "desktop_chat/window_rig.hpp"
#include "support/desktop_env.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"

using namespace novra;
using novra::test::DesktopEnv;
using novra::test::FakeBridge;
using novra::test::FakeReply;
using novra::test::RealWindow;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kArtifacts = fs::path(NOVRA_TEST_BIN_DIR).parent_path() / "test-artifacts" / "desktop_office";

FakeReply ok(const json& body) { return test::ok_json(body); }

// A letter carrying each thing the isolated frame must strip or defuse: a meta refresh, an inline
// script that would rename the parent window, a remote image, an outside link and a form with a
// card field. The heading with id greeting is the plain text the test waits for.
const char* kLetter =
    R"(<!doctype html><html><head><meta http-equiv="refresh" content="0;url=https://evil.example/"></head>)"
    R"(<body><h1 id="greeting">Здравствуйте, Анна!</h1><script>parent.document.title='hacked'</script>)"
    R"(<img id="tracker" src="https://evil.example/p.gif"><a id="offer" href="https://example.ru/offer">Предложение</a>)"
    R"(<form action="https://evil.example/"><input name="card"></form></body></html>)";

// Routes every request the office panel makes on start and while opening letter m1, so the whole
// test runs against loopback.
void serve_office(FakeBridge& bridge) {
  // The summary counts one unread letter, which matches the single inbox item served below.
  bridge.route("GET", "/api/office/summary",
               ok({{"mail", {{"unread", 1}, {"total", 1}}}, {"tasks", {{"open", 0}, {"done", 0}}}, {"meetings", {{"today", 0}}}}));
  json mail = {{"id", "m1"},          {"agentId", "lawyer"},         {"agentName", "Ольга"},
               {"from", "petrov@client.ru"}, {"fromName", "Иван Петров"}, {"to", "anna@romashka.ru"},
               {"folder", "inbox"},   {"subject", "Договор поставки"}, {"snippet", "Пришлите договор"},
               {"receivedAt", "2026-05-12T09:00:00Z"}, {"unread", true},
               {"source", {{"connectionId", "c1"}, {"account", "anna@romashka.ru"}}}, {"replyAddress", "petrov@client.ru"}};
  bridge.route("GET", "/api/office/mail", ok({{"items", json::array({mail})}, {"nextBefore", ""}}));
  // The detail is the list item plus a plain body and no attachments, so the list and the opened
  // letter agree on id, subject and sender.
  json detail = mail;
  detail["body"] = "Пришлите подписанный договор.";
  detail["attachments"] = json::array();
  bridge.route("GET", "/api/office/mail/m1", ok(detail));
  // Answers with the raw HTML letter, flagged original; the test later looks for its greeting
  // inside iframe.op-letter.
  bridge.route("GET", "/api/office/mail/m1/vid", ok({{"html", kLetter}, {"original", true}}));
  // Opening the letter has to post here; the test waits for this request after the letter shows.
  bridge.route("POST", "/api/office/mail/m1/read", ok({{"ok", true}}));
  bridge.route("GET", "/api/office/mail/m1/draft", ok({{"status", "pending"}}));
  bridge.route("GET", "/api/office/tasks", ok({{"items", json::array()}}));
  bridge.route("GET", "/api/office/meetings", ok({{"items", json::array()}}));
  bridge.route("GET", "/api/confirmations", ok({{"items", json::array()}}));
  // One connected mail connection whose id c1 and account match the source of the served letter.
  bridge.route("GET", "/api/connections",
               ok({{"canManage", true},
                   {"available", json::array({{{"service", "mail"}, {"providers", {"yandex"}}}})},
                   {"connections", json::array({{{"id", "c1"}, {"service", "mail"}, {"provider", "yandex"},
                                                 {"account", "anna@romashka.ru"}, {"state", "connected"}}})}}));
}

class DesktopOffice : public test::SignedInWindowTest {};

TEST_F(DesktopOffice, ThePanelOpensForTheAccountAndALetterIsReadInItsIsolatedFrame) {
  ASSERT_TRUE(env_->ok()) << env_->error();
  FakeBridge bridge;
  serve_office(bridge);
  // Signing in is done before the window starts, against the same temporary home that the window
  // is given.
  test::sign_in_to(bridge, home_.data_dir());

  RealWindow w(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  // Waiting for the counters shows the panel has been drawn beside the chat before any click.
  ASSERT_TRUE(w.wait_js("document.querySelector('#office-panel-host .op-counters')")) << w.diagnosis();
  // The first start's welcome lies over the window until it is dismissed.
  if (w.wait_js("document.querySelector('#intro-skip')?.offsetParent", 5s)) {
    ASSERT_TRUE(w.click("#intro-skip")) << w.last_error();
    ASSERT_TRUE(w.wait_js("!document.querySelector('#intro-skip')?.offsetParent")) << w.diagnosis();
  }
  EXPECT_TRUE(w.snapshot("overview")) << w.last_error();

  // Opening the mail section leads to the single item m1 showing as the .op-mail-open button
  // awaited next.
  ASSERT_TRUE(w.click("#office-panel-host .op-nav-btn[data-section=\"mail\"]")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('.op-mail-open[data-id=\"m1\"]')")) << w.diagnosis();
  ASSERT_TRUE(w.click(".op-mail-open[data-id=\"m1\"]")) << w.last_error();
  // The greeting is read through contentDocument, which the parent can reach only while the frame
  // keeps its origin. On a timeout, the message gathers the frame's srcdoc length, location, first
  // 300 characters of markup and the view's text. Each access is guarded, so one that throws shows
  // as ERR.
  ASSERT_TRUE(w.wait_js("document.querySelector('iframe.op-letter')?.contentDocument?.querySelector('#greeting')?.textContent"))
      << w.js(R"(const f = document.querySelector('iframe.op-letter');
        const safe = (fn) => { try { return fn(); } catch (e) { return 'ERR ' + e; } };
        return { frame: Boolean(f), srcdoc: f?.srcdoc?.length ?? 0, where: safe(() => f.contentWindow.location.href),
                 body: safe(() => f.contentDocument?.documentElement?.outerHTML?.slice(0, 300)),
                 view: document.querySelector('.op-mail-view')?.innerText?.slice(0, 300) };)")
             .value_or(json(w.last_error()))
             .dump()
      << w.diagnosis();
  EXPECT_TRUE(w.snapshot("letter")) << w.last_error();
  EXPECT_TRUE(bridge.wait_for("POST", "/api/office/mail/m1/read", 1));

  // Gathers what is left of the letter in the frame: script, form and refresh elements, the
  // tracker's src, whether the link was rewritten, and the parent's title that the script would
  // have changed.
  auto seen = w.js(R"(
    const f = document.querySelector('iframe.op-letter');
    const d = f.contentDocument;
    return {
      sandbox: f.getAttribute('sandbox'),
      scripts: d.querySelectorAll('script').length,
      forms: d.querySelectorAll('form').length,
      refresh: d.querySelectorAll('meta[http-equiv="refresh"]').length,
      tracker: d.querySelector('#tracker')?.getAttribute('src') ?? null,
      offer: d.querySelector('#offer').getAttribute('href').startsWith('about:blank#novra-link-'),
      title: document.title,
    };)");
  ASSERT_TRUE(seen) << w.last_error();
  // Only allow-same-origin is set: without allow-scripts or allow-forms the frame runs no script
  // and submits no form, yet the parent can still read its document.
  EXPECT_EQ((*seen)["sandbox"], "allow-same-origin");
  EXPECT_EQ((*seen)["scripts"], 0);
  EXPECT_EQ((*seen)["forms"], 0);
  EXPECT_EQ((*seen)["refresh"], 0);
  // The result is null both when the image has no src and when the image is gone.
  EXPECT_EQ((*seen)["tracker"], nullptr);
  // The outside href is replaced by an about:blank#novra-link- anchor, so the frame's link no
  // longer holds the outside address.
  EXPECT_EQ((*seen)["offer"], true);
  EXPECT_NE((*seen)["title"], "hacked");
  // Nothing of the letter reached out to the network on its own.
  for (const auto& r : bridge.requests()) EXPECT_EQ(r.path.find("evil"), std::string::npos) << r.path;
  // The page gathers its errors in __novraPageErrors; if that is absent the result is null, which
  // fails the comparison with an empty array.
  auto errors = w.js("return window.__novraPageErrors ?? null;");
  ASSERT_TRUE(errors) << w.last_error();
  EXPECT_EQ(*errors, json::array()) << errors->dump(2);
}

}  // namespace
