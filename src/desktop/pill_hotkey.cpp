/*
 * Turns accelerator texts such as "CmdOrCtrl+Shift+Space" into an Accelerator and back into the
 * GTK form. parse_accelerator splits the text into tokens, sets one flag per modifier token and
 * maps the single last token through key_for to an X keysym name. to_gtk then writes the flags,
 * followed by that keysym.
 */
#include "desktop/pill_hotkey.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "model/unicode.hpp"

namespace novra::desktop {

namespace {

std::string lower(std::string_view s) { return model::ascii_lower(s); }

struct Named { std::string_view name, keysym; };

// Keys by their accelerator name (lower case) and their X keysym.
constexpr Named kKeys[] = {
    {"space", "space"},       {"enter", "Return"},      {"return", "Return"},
    {"tab", "Tab"},           {"escape", "Escape"},     {"esc", "Escape"},
    {"backspace", "BackSpace"}, {"delete", "Delete"},   {"del", "Delete"},
    {"insert", "Insert"},     {"home", "Home"},         {"end", "End"},
    {"pageup", "Page_Up"},    {"pagedown", "Page_Down"},
    {"up", "Up"},             {"down", "Down"},         {"left", "Left"},
    {"right", "Right"},       {"arrowup", "Up"},        {"arrowdown", "Down"},
    {"arrowleft", "Left"},    {"arrowright", "Right"},  {"plus", "plus"},
    {"minus", "minus"},       {"-", "minus"},           {"=", "equal"},
    {"equal", "equal"},       {",", "comma"},           {"comma", "comma"},
    {".", "period"},          {"period", "period"},     {"/", "slash"},
    {"slash", "slash"},       {";", "semicolon"},       {"semicolon", "semicolon"},
    {"'", "apostrophe"},      {"quote", "apostrophe"},  {"[", "bracketleft"},
    {"bracketleft", "bracketleft"}, {"]", "bracketright"}, {"bracketright", "bracketright"},
    {"\\", "backslash"},      {"backslash", "backslash"}, {"`", "grave"},
    {"backquote", "grave"},   {"printscreen", "Print"}, {"pause", "Pause"},
};

// Returns the keysym name for one token, or an empty string when the token is unknown, which
// parse_accelerator reports as an error. Letters and digits pass through lower-cased, so "A" gives
// "a".
std::string key_for(std::string_view token) {
  const std::string t = lower(token);
  if (t.size() == 1 && std::isalpha(static_cast<unsigned char>(t[0]))) return t;
  if (t.size() == 1 && std::isdigit(static_cast<unsigned char>(t[0]))) return t;
  // Function keys are "f" plus one or two digits, kept only for 1 to 24: "f5" gives "F5", while
  // "f0" or "f25" return empty instead of falling through to the table.
  if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f' &&
      std::all_of(t.begin() + 1, t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const int n = std::stoi(t.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return {};
  }
  if (t.size() == 4 && t.starts_with("key") && std::isalpha(static_cast<unsigned char>(t[3])))
    return t.substr(3);  // "KeyM", as browsers name keys
  // The browser form "Digit7" gives "7", as "KeyM" gives "m" above.
  if (t.size() == 6 && t.starts_with("digit") && std::isdigit(static_cast<unsigned char>(t[5])))
    return t.substr(5);
  // Anything else must equal a table name after lower-casing; several names share one keysym, as
  // "esc" and "escape" do.
  for (const Named& k : kKeys)
    if (k.name == t) return std::string(k.keysym);
  return {};
}

}  // namespace

// The order is always Control, Shift, Alt, Super, so "Shift+Ctrl+A" and "Ctrl+Shift+A" both give
// "<Control><Shift>a".
std::string Accelerator::to_gtk() const {
  std::string out;
  if (ctrl) out += "<Control>";
  if (shift) out += "<Shift>";
  if (alt) out += "<Alt>";
  if (super) out += "<Super>";
  return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  if (text.find_first_not_of(" \t") == std::string_view::npos) return fail("пустое сочетание");
  // Split on "+", but a "+" right after a separator (or alone) is the key.
  std::vector<std::string> tokens;
  std::string cur;
  // Spaces and tabs are dropped anywhere. A "+" ends the current token only when that token is
  // non-empty; otherwise it becomes the token's first character, so "Ctrl++" yields "Ctrl" and
  // "+".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && !cur.empty()) {
      tokens.push_back(cur);
      cur.clear();
    } else if (c != ' ' && c != '\t') {
      cur += c;
    }
  }
  // A trailing "+", as in "Ctrl+", leaves nothing to be the key.
  if (cur.empty()) return fail("после «+» нет клавиши");
  tokens.push_back(cur);

  Accelerator acc;
  // Every token but the last must be a modifier and the last must be a key: "Shift" alone fails,
  // "A+Ctrl" fails because the key is not last, and "Ctrl+Control" fails because both names set
  // one flag.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string t = lower(tokens[i]);
    bool* mod = nullptr;
    if (t == "cmdorctrl" || t == "commandorcontrol" || t == "ctrl" || t == "control")
      mod = &acc.ctrl;
    else if (t == "shift")
      mod = &acc.shift;
    else if (t == "alt" || t == "option" || t == "altgr")
      mod = &acc.alt;
    else if (t == "super" || t == "cmd" || t == "command" || t == "meta" || t == "win")
      mod = &acc.super;
    if (mod) {
      if (i + 1 == tokens.size()) return fail("нет основной клавиши, только модификаторы");
      if (*mod) return fail("модификатор «" + tokens[i] + "» указан дважды");
      *mod = true;
      continue;
    }
    if (i + 1 != tokens.size()) return fail("клавиша «" + tokens[i] + "» должна стоять последней");
    // The bare "+" token is not in the table, so it becomes "plus" here.
    const std::string key = t == "+" ? std::string("plus") : key_for(tokens[i]);
    if (key.empty()) return fail("неизвестная клавиша «" + tokens[i] + "»");
    acc.key = key;
  }
  return acc;
}

}  // namespace novra::desktop
