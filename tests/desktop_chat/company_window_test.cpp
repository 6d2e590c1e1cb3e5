// The company's screens in the real application window, signed in to a
// scripted bridge on loopback: the cabinet's overview, statistics and
// rentals; the showcase, where the hire button first leads to the hire
// service's sign-in (typed into the settings dialog), then hires an agent
// from a hire service of our own (TLS on loopback, reached under its built-in
// address) whose chat opens and answers a message; and the phone pairing
// dialog, whose QR read back from a picture of the window is the bridge's
// link. Pictures under build/test-artifacts/desktop_company/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <ctime>
#include <memory>
#include <string>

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

const fs::path kArtifacts = fs::path(NOVRA_TEST_BIN_DIR).parent_path() / "test-artifacts" / "desktop_company";

FakeReply ok(const json& body) { return test::ok_json(body); }

void serve_company(FakeBridge& bridge, long now) {
  bridge.route("GET", "/", FakeReply{.body = "novra-bridge", .content_type = "text/plain"});
  bridge.route("GET", "/api/dashboard",
               ok({{"totals", {{"agents", 1}, {"active24h", 1}, {"messages24h", 4}}},
                   {"agents", json::array({{{"id", "lawyer"}, {"name", "Ольга"}, {"lastTs", now - 60},
                                            {"lastPreview", "Договор готов"}, {"lastRole", "assistant"},
                                            {"messages24h", 4}, {"messagesRecent", 6}}})}}));
  bridge.route("GET", "/api/activity",
               ok({{"items", json::array({{{"agentId", "lawyer"}, {"agentName", "Ольга"}, {"role", "assistant"},
                                           {"text", "Готово"}, {"ts", now - 30}}})}}));
  bridge.route("GET", "/api/rentals",
               ok({{"rentals", json::array({{{"id", "r1"}, {"professionId", "copy"}, {"professionName", "Копирайтер"},
                                             {"months", 1}, {"status", "active"}, {"expiresAt", "2031-02-03T00:00:00Z"}}})}}));
  // A code that lives ten minutes from now.
  std::time_t expires = static_cast<std::time_t>(now + 600);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&expires));
  bridge.route("POST", "/api/pairing", ok({{"code", "K7Q1M9"}, {"link", "novra://pair?code=K7Q1M9"}, {"expiresAt", when}}));
}

// The hire service: one login, a catalogue of two professions, a hire, the
// hired agent listed afterwards and answering what it is sent.
void serve_hire_service(FakeBridge& service) {
  service.route("POST", "/auth/login",
                ok({{"sessionToken", "zh1"}, {"refreshToken", "zr1"}, {"expiresAt", "2099-01-01T00:00:00Z"},
                    {"tenant", {{"id", "zt"}, {"name", "Студия"}}}}));
  service.route("GET", "/api/agent-templates",
                ok(json::array({{{"key", "law"}, {"title", "Юрист"}, {"icon", "gavel"}, {"categoryName", "Право"},
                                 {"description", "Проверяет договоры"}, {"tasks", {"Договоры"}}},
                                {{"key", "copy"}, {"title", "Копирайтер"}, {"categoryName", "Маркетинг"},
                                 {"description", "Пишет тексты"}}})));
  // The list holds the hired agent once the hire went through.
  auto hired = std::make_shared<std::atomic<bool>>(false);
  service.handle("GET", "/api/agents", [hired](const test::RecordedRequest&) {
    return ok(*hired ? json::array({{{"id", "a-1"}, {"name", "Femida"}, {"role", "Юрист"}}}) : json::array());
  });
  service.handle("POST", "/api/agents", [hired](const test::RecordedRequest&) {
    *hired = true;
    return ok({{"id", "a-1"}, {"name", "Femida"}});
  });
  service.route("GET", "/api/agents/a-1/history", ok(json::array()));
  // The window streams a turn: one piece of the answer, then its end.
  service.handle("POST", "/api/agents/a-1/stream", [](const test::RecordedRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    std::string text = body.is_object() ? body.value("message", body.value("text", "")) : "";
    std::string reply = "Femida: принято — " + text;
    FakeReply out{.content_type = "text/event-stream"};
    out.stream = {{"event: delta\ndata: " + json{{"text", reply}}.dump() + "\n\n"},
                  {"event: done\ndata: " + json{{"reply", reply}}.dump() + "\n\n"}};
    return out;
  });
}

// Types `text` into the field with the keyboard, over what it held. A busy
// desktop may lose keys typed while the focus is still moving, so a field
// that does not read back the text is typed into once more.
bool fill(RealWindow& w, const std::string& selector, const std::string& text) {
  const std::string field = "document.querySelector(" + test::js_string(selector) + ")";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!w.click(selector)) return false;
    if (!w.wait_js("document.activeElement === " + field)) return false;
    w.key("ctrl+a");
    w.type(text);
    if (w.wait_js(field + ".value === " + test::js_string(text), attempt ? 60s : 20s)) return true;
  }
  return false;
}

class DesktopCompany : public test::SignedInWindowTest {};

TEST_F(DesktopCompany, CabinetShowcaseHireAndPairingInTheWindow) {
  ASSERT_TRUE(env_->ok()) << env_->error();
  const long now = static_cast<long>(std::time(nullptr));
  FakeBridge bridge;
  serve_company(bridge, now);
  fs::create_directories(home_.path() / "tls");
  FakeBridge service(FakeBridge::Options{.tls = true, .tls_names = {"zura.novra.app"}, .tls_dir = (home_.path() / "tls").string()});
  serve_hire_service(service);

  test::sign_in_to(bridge, home_.data_dir());

  RealWindow w(*env_, home_.path(), kArtifacts,
               {"NOVRA_TEST_MAP_HOST=zura.novra.app:443:127.0.0.1:" + std::to_string(service.port()),
                "NOVRA_TEST_EXTRA_CA=" + service.ca_file()});
  ASSERT_EQ(w.start(), "");
  ASSERT_TRUE(w.wait_js("document.querySelector('.agent-row[data-agent=\"lawyer\"]')")) << w.diagnosis();

  // An account's first start shows the welcome over the window; with the
  // consent given it may be skipped.
  ASSERT_TRUE(w.wait_js("document.querySelector('#intro-modal').classList.contains('hidden') || "
                        "document.querySelector('#intro-skip')?.offsetParent"))
      << w.diagnosis();
  if (!w.js("return document.querySelector('#intro-modal').classList.contains('hidden');").value_or(true)) {
    ASSERT_TRUE(w.click("#intro-skip")) << w.last_error();
    ASSERT_TRUE(w.wait_js("document.querySelector('#intro-modal').classList.contains('hidden')")) << w.diagnosis();
  }

  // The cabinet, from the account button's shortcuts.
  ASSERT_TRUE(w.click("#vk-account-btn")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#settings-shortcuts [data-legacy=\"cabinet-btn\"]')?.getClientRects().length"))
      << w.diagnosis();
  ASSERT_TRUE(w.click("#settings-shortcuts [data-legacy=\"cabinet-btn\"]")) << w.last_error();
  auto figures = w.wait_js(
      "!document.querySelector('#cabinet-view').classList.contains('hidden') && "
      "document.querySelectorAll('#cabinet-body .cab-figure b').length >= 3 && "
      "[...document.querySelectorAll('#cabinet-body .cab-figure b')].slice(0, 3).map((b) => b.innerText)");
  ASSERT_TRUE(figures) << w.diagnosis();
  EXPECT_EQ(*figures, json({"1", "1", "4"}));
  EXPECT_EQ(w.js("return document.querySelector('#cabinet-sub').innerText;"), json("Здравствуйте, Ромашка"));
  EXPECT_TRUE(w.snapshot("cabinet-overview")) << w.last_error();
  ASSERT_TRUE(w.click("#cabinet-nav [data-sec=\"stats\"]")) << w.last_error();
  auto rows = w.wait_js(
      "document.querySelectorAll('#cabinet-body .cab-table tbody tr').length && "
      "[...document.querySelectorAll('#cabinet-body .cab-table tbody tr')].map((r) => r.innerText.split('\\t'))");
  ASSERT_TRUE(rows) << w.diagnosis();
  EXPECT_EQ(*rows, json::array({json({"Ольга", "4", "6"})}));
  ASSERT_TRUE(w.click("#cabinet-nav [data-sec=\"billing\"]")) << w.last_error();
  auto rental = w.wait_js("document.querySelector('#cabinet-body .cab-rental')?.innerText.trim()");
  ASSERT_TRUE(rental) << w.diagnosis();
  EXPECT_EQ(*rental, json("Копирайтер\nРаботает · до 3 февраля 2031 г."));
  EXPECT_TRUE(w.snapshot("cabinet-billing")) << w.last_error();
  // An entry of the overview opens its chat and closes the cabinet.
  ASSERT_TRUE(w.click("#cabinet-nav [data-sec=\"overview\"]")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#cabinet-body .cab-line[data-open=\"lawyer\"]')")) << w.diagnosis();
  ASSERT_TRUE(w.click("#cabinet-body .cab-line[data-open=\"lawyer\"]")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#cabinet-view').classList.contains('hidden') && "
                        "/Ольга/.test(document.querySelector('#chat-title')?.innerText ?? '')"))
      << w.diagnosis();

  // The showcase: without a hire-service account its button leads to the
  // sign-in, typed into the settings dialog.
  ASSERT_TRUE(w.wait_js("document.querySelector('#showcase-open-btn')?.offsetParent")) << w.diagnosis();
  ASSERT_TRUE(w.click("#showcase-open-btn")) << w.last_error();
  auto cards = w.wait_js("document.querySelectorAll('#showcase-view:not(.hidden) .sc-card').length === 2 && "
                         "[...document.querySelectorAll('.sc-card b')].map((b) => b.textContent)");
  ASSERT_TRUE(cards) << w.diagnosis();
  EXPECT_EQ(*cards, json({"Юрист", "Копирайтер"}));
  EXPECT_TRUE(w.snapshot("showcase-catalogue")) << w.last_error();
  ASSERT_TRUE(w.click(".sc-card[data-prof=\"law\"]")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#showcase-hire-btn')?.innerText === 'Зарегистрироваться в ZURA'"))
      << w.diagnosis();
  ASSERT_TRUE(w.click("#showcase-hire-btn")) << w.last_error();
  ASSERT_TRUE(w.wait_js("!document.querySelector('#settings-modal').classList.contains('hidden') && "
                        "document.activeElement?.id === 'zura-login'"))
      << w.diagnosis();
  ASSERT_TRUE(fill(w, "#zura-login", "boss")) << w.diagnosis();
  ASSERT_TRUE(fill(w, "#zura-password", "pw")) << w.diagnosis();
  ASSERT_TRUE(w.click("#zura-login-submit")) << w.last_error();
  auto account = w.wait_js("!document.querySelector('#zura-logged-in').classList.contains('hidden') && "
                           "document.querySelector('#zura-account-name').innerText");
  ASSERT_TRUE(account) << w.diagnosis();
  EXPECT_EQ(w.js("return document.querySelector('#zura-password').value;"), json(""));
  auto login = service.requests("POST", "/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(json::parse(login[0].body).value("login", ""), "boss");
  EXPECT_TRUE(w.snapshot("zura-signed-in")) << w.last_error();
  w.key("Escape");
  ASSERT_TRUE(w.wait_js("document.querySelector('#settings-modal').classList.contains('hidden')")) << w.diagnosis();

  // Hiring: the name typed over the suggested one goes to the service; the
  // hired agent joins the list, its chat opens and it answers. The showcase
  // is opened anew, so it reads the account it now has.
  if (w.js("return !document.querySelector('#showcase-view').classList.contains('hidden');").value_or(false)) {
    ASSERT_TRUE(w.click("#showcase-close-btn")) << w.last_error();
    ASSERT_TRUE(w.wait_js("document.querySelector('#showcase-view').classList.contains('hidden')")) << w.diagnosis();
  }
  ASSERT_TRUE(w.click("#showcase-open-btn")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#showcase-view:not(.hidden) .sc-card[data-prof=\"law\"]')")) << w.diagnosis();
  ASSERT_TRUE(w.click(".sc-card[data-prof=\"law\"]")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#showcase-hire-btn')?.innerText === 'Нанять'")) << w.diagnosis();
  ASSERT_TRUE(fill(w, "#zura-agent-name", "Femida")) << w.diagnosis();
  ASSERT_TRUE(w.click("#showcase-hire-btn")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#showcase-hire-btn')?.innerText === 'Открыть чат'", 90s)) << w.diagnosis();
  auto hires = service.requests("POST", "/api/agents");
  ASSERT_EQ(hires.size(), 1u);
  EXPECT_EQ(json::parse(hires[0].body).value("name", ""), "Femida");
  EXPECT_EQ(json::parse(hires[0].body).value("template", ""), "law");
  EXPECT_FALSE(hires[0].header("idempotency-key").empty());
  ASSERT_TRUE(w.wait_js("[...document.querySelectorAll('#agent-list .agent-row')].some((e) => e.dataset.agent.startsWith('zura~'))", 90s))
      << w.diagnosis();
  EXPECT_TRUE(w.snapshot("showcase-hired")) << w.last_error();
  ASSERT_TRUE(w.click("#showcase-hire-btn")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#showcase-view').classList.contains('hidden') && "
                        "/Femida/.test(document.querySelector('#chat-title')?.innerText ?? '')"))
      << w.diagnosis();
  ASSERT_TRUE(fill(w, "#composer", "Check the contract")) << w.diagnosis();
  w.key("Return");
  auto answer = w.wait_js(
      "[...document.querySelectorAll('#messages .msg-row.agent .bubble')].map((b) => b.innerText.trim())"
      ".find((t) => t.includes('Femida: принято — Check the contract'))",
      90s);
  ASSERT_TRUE(answer) << w.diagnosis();
  auto sent = service.requests("POST", "/api/agents/a-1/stream");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer zh1");
  EXPECT_TRUE(w.snapshot("hired-agent-answers")) << w.last_error();

  // The pairing dialog: a password sign-in gets the bridge's code, and the
  // QR in the window reads back as its link.
  ASSERT_TRUE(w.click("#vk-phone-qr-link")) << w.last_error();
  auto code = w.wait_js("!document.querySelector('#pairing-modal').classList.contains('hidden') && "
                        "document.querySelector('#pairing-qr-area [data-card=\"code\"] .pairing-code')?.innerText");
  ASSERT_TRUE(code) << w.diagnosis();
  EXPECT_EQ(*code, json("K7Q1M9"));
  auto countdown = w.js("return document.querySelector('.pairing-countdown')?.innerText ?? null;");
  ASSERT_TRUE(countdown) << w.last_error();
  // Ten minutes less the time the dialog took to open.
  EXPECT_TRUE(*countdown == "Код действует ещё 10:00" || countdown->get<std::string>().rfind("Код действует ещё 9:", 0) == 0)
      << countdown->dump();
  // Drawn large, so each module of the code spans many pixels of the picture.
  ASSERT_TRUE(w.js("const img = document.querySelector('#pairing-qr-area .phone-qr');"
                   " img.style.width = '360px'; img.style.height = '360px';"
                   " await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))); return true;"))
      << w.last_error();
  ASSERT_TRUE(w.snapshot("pairing-code")) << w.last_error();
  std::string decoded = w.tool("zbarimg", {"--raw", "-q", (kArtifacts / "pairing-code.png").string()});
  while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
  EXPECT_EQ(decoded, "novra://pair?code=K7Q1M9");
  EXPECT_EQ(bridge.requests("POST", "/api/pairing").size(), 1u);
  w.key("Escape");
  ASSERT_TRUE(w.wait_js("document.querySelector('#pairing-modal').classList.contains('hidden')")) << w.diagnosis();

  auto errors = w.js("return window.__novraPageErrors ?? null;");
  ASSERT_TRUE(errors) << w.last_error();
  EXPECT_EQ(*errors, json::array()) << errors->dump(2);
}

}  // namespace
