// The wizard's user step: the bridge's own auth module creates the account,
// run by node with a short generated script. The login and the module's
// location enter the script as JSON strings; the password only through the
// environment, never in the script or an argument list.
#include <nlohmann/json.hpp>

#include "hosting/local_bridge.hpp"
#include "hosting/local_bridge_tools.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"

namespace novra::hosting {

namespace fs = std::filesystem;

namespace {

// Encodes text as a JSON string literal after lossy UTF-8 decoding. Any login or path can then be
// spliced into the generated JavaScript without ending the literal or the line early.
std::string js_string(std::string_view text) {
  // JSON's strings are JavaScript's; U+2028 and U+2029 are escaped too so
  // that the literal also reads in older engines.
  std::string out = nlohmann::json(model::lossy_utf8(text)).dump();
  std::string safe;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 3, "\xE2\x80\xA8") == 0) {
      safe += "\\u2028";
      i += 2;
    } else if (out.compare(i, 3, "\xE2\x80\xA9") == 0) {
      safe += "\\u2029";
      i += 2;
    } else {
      safe += out[i];
    }
  }
  return safe;
}

}  // namespace

// Builds the ES module that node reads from standard input. It loads auth.js by file URL, points
// BRIDGE_USERS at users.json and prints one JSON line. On success, or when the error message
// contains the "already exists" text, it prints {ok:true,...} on stdout. Any other error prints
// {ok:false,error} on stderr and exits with code 1. lbw_create_user reads exactly these shapes.
std::string create_user_script(const fs::path& auth_js, const fs::path& users_json, const std::string& login) {
  return "\n"
         "import { pathToFileURL } from 'url';\n"
         "const { createUser } = await import(pathToFileURL(" + js_string(path_text(auth_js)) + ").href);\n"
         "// переопределяем путь к users.json через env (уже должен быть задан .env, но на всякий)\n"
         "process.env.BRIDGE_USERS = " + js_string(path_text(users_json)) + ";\n"
         "const login = " + js_string(login) + ";\n"
         "const password = process.env._NOVRA_WIZARD_PASS || '';\n"
         "try {\n"
         "  const result = await createUser({ login, password, tenantId: 'local' });\n"
         "  console.log(JSON.stringify({ ok: true, ...result }));\n"
         "} catch (e) {\n"
         "  // Если пользователь уже существует — это не фатально\n"
         "  const message = String(e && e.message || e);\n"
         "  if (message.includes('уже существует')) {\n"
         "    console.log(JSON.stringify({ ok: true, login, tenantId: 'local', already_exists: true }));\n"
         "  } else {\n"
         "    console.error(JSON.stringify({ ok: false, error: message }));\n"
         "    process.exit(1);\n"
         "  }\n"
         "}\n";
}

// Checks run in order: bridge folder, non-blank login, a password of at least 6 characters
// (counted by char_count, not bytes), node found, auth.js deployed. Each failure returns its
// message before any process starts.
Result<model::LbwCreateUserResult> lbw_create_user(const std::string& login, const std::string& password) {
  fs::path root = TRY(local_bridge_dir());
  if (model::is_blank(login)) return fail("Логин не может быть пустым");
  if (model::char_count(password) < 6) return fail("Пароль должен быть не короче 6 символов");
  auto node = find_node();
  if (!node) return fail("Node.js не найден");
  std::error_code ec;
  if (!fs::exists(root / "auth.js", ec)) return fail("Сначала необходимо развернуть мост (шаг 2)");
  std::vector<std::string> log;
  log.push_back("Создаю пользователя '" + login + "'...");

  process::Invocation plan;
  plan.program = *node;
  // --input-type=module makes node run the script from stdin as an ES module, which the script's
  // top-level await needs.
  plan.args = {"--input-type=module"};
  plan.cwd = path_text(root);
  // The password reaches the child only as _NOVRA_WIZARD_PASS, which the script reads.
  // BRIDGE_USERS is set both here and again inside the script.
  plan.env = process::environment_with({{"PATH", wizard::wizard_path()},
                                        {"_NOVRA_WIZARD_PASS", password},
                                        {"BRIDGE_USERS", path_text(root / "users.json")}});
  auto out =
      wizard::run_tool(plan, wizard::tool_limit(), create_user_script(root / "auth.js", root / "users.json", login));
  if (!out) return fail("Не удалось запустить node: " + wizard::failure_text(out.error(), wizard::tool_limit()));
  std::string err = model::lossy_utf8(out->err);
  // On a non-zero exit, the "error" string of the stderr JSON is preferred. Otherwise the exit
  // code and the raw stderr form the message.
  if (out->exit_code != 0) {
    auto v = model::parse_json_or_discarded(wizard::trimmed(err));
    if (v.is_object())
      if (auto it = v.find("error"); it != v.end() && it->is_string()) return fail(it->get<std::string>());
    return fail("node exit " + std::to_string(out->exit_code) + ": " + err);
  }
  std::string text = wizard::trimmed(model::lossy_utf8(out->out));
  auto v = model::parse_json_or_discarded(text);
  // Stdout that is not JSON is logged as is, and the step still succeeds. An object whose ok is
  // not true fails only if it carries an "error" string; any other object falls through to
  // success.
  if (v.is_discarded()) {
    log.push_back("node: " + text);
  } else if (v.is_object() && v.value("ok", nlohmann::json()) == true) {
    if (v.value("already_exists", nlohmann::json()) == true)
      log.push_back("Пользователь '" + login + "' уже существует — используем его");
    else
      log.push_back("Пользователь '" + login + "' создан (тенант: local)");
  } else if (v.is_object()) {
    if (auto it = v.find("error"); it != v.end() && it->is_string()) return fail(it->get<std::string>());
  }
  log.push_back("Учётная запись готова");
  return model::LbwCreateUserResult{true, login, std::move(log)};
}

}  // namespace novra::hosting
