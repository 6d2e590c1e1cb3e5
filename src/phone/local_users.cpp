/*
 * Manages local phone accounts: it validates and appends new logins with salted password hashes,
 * removes them, lists them, and checks a login and password pair. Each change loads
 * local_users.json, edits the vector and saves it while holding local_users_lock(); verification
 * reads the file without that lock. Readable passwords are made from random hex bytes by rejection
 * sampling into the alphabet.
 */
#include "phone/local_users.hpp"

#include <chrono>

#include "model/collections.hpp"
#include "model/unicode.hpp"
#include "phone/state_files.hpp"
#include "shell/app_log.hpp"
#include "shell/pin_hash.hpp"

namespace novra::phone {
namespace {

// Hashed for a login that does not exist, so that the answer takes as long
// as for one that does. Used nowhere else.
constexpr std::string_view kDummySalt = "novra-nouser";

bool login_char_allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

unsigned hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

std::string random_readable_string(std::size_t count) {
  // Bytes of 216 and above are thrown away: 216 = 4 × 54, so every
  // character of the alphabet stays equally likely.
  constexpr unsigned kSpan = 4 * kReadableAlphabet.size();
  std::string out;
  out.reserve(count);
  // Rejected bytes can leave the string short after one batch, so fresh hex is drawn until count
  // characters are gathered. Byte 215 gives index 215 % 54 = 53, the alphabet's last character
  // '9'; byte 54 wraps round to 'a'.
  while (out.size() < count) {
    std::string hex = random_token_hex(count);
    for (std::size_t i = 0; i + 1 < hex.size() && out.size() < count; i += 2) {
      unsigned byte = hex_value(hex[i]) * 16 + hex_value(hex[i + 1]);
      if (byte < kSpan) out.push_back(kReadableAlphabet[byte % kReadableAlphabet.size()]);
    }
  }
  return out;
}

Result<std::vector<model::LocalUserView>> local_users_list() {
  return model::collect_local_user_views(TRY(load_local_users()));
}

Result<model::LocalUserCreated> local_users_add(std::string_view login_arg,
                                                const std::optional<std::string>& password_arg) {
  std::string login(model::trim_unicode(login_arg));
  std::size_t length = model::char_count(login);
  if (length < 3 || length > 32) return fail("Логин: от 3 до 32 символов");
  // The check runs byte by byte, so any non-ASCII character fails here, and for an accepted login
  // the length counted above equals its byte count.
  for (unsigned char c : login)
    if (!login_char_allowed(c)) return fail("Логин: только латиница, цифры и . _ -");
  std::lock_guard lock(local_users_lock());
  auto users = TRY(load_local_users());
  // Duplicates are found with ASCII case folded, so "Anna" is refused when "anna" exists, while
  // removal and verification match case exactly.
  std::string folded = model::ascii_lower(login);
  for (const auto& u : users)
    if (model::ascii_lower(u.login) == folded) return fail("Такой логин уже есть");
  std::string password;
  // A null or blank password asks for a generated 14-character one, which never meets the
  // 8-character check below.
  if (!password_arg || model::is_blank(*password_arg)) {
    password = random_readable_string(14);
  } else {
    password = std::string(model::trim_unicode(*password_arg));
    if (model::char_count(password) < 8) return fail("Пароль: минимум 8 символов");
  }
  model::LocalUser user;
  user.login = login;
  user.salt = random_token_hex(16);
  user.passHash = hash_pin(user.salt, password);
  // createdTs holds whole seconds since the Unix epoch, by the system clock.
  user.createdTs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  users.push_back(std::move(user));
  TRY_STATUS(save_local_users(users));
  app_log("users", "создана локальная учётка '" + login + "'");
  return model::LocalUserCreated{login, password};
}

Status local_users_remove(std::string_view login) {
  {
    std::lock_guard lock(local_users_lock());
    auto users = TRY(load_local_users());
    // erase_if returns the number removed; every exact match goes, and the file is saved only when
    // at least one did.
    auto removed = std::erase_if(users, [&](const model::LocalUser& u) { return u.login == login; });
    if (removed == 0) return fail("Учётка не найдена");
    TRY_STATUS(save_local_users(users));
  }
  app_log("users", "удалена локальная учётка '" + std::string(login) + "'");
  return {};
}

bool verify_local_user(std::string_view login, std::string_view password) {
  auto users = load_local_users();
  const model::LocalUser* found = nullptr;
  if (users)
    for (const auto& u : *users)
      if (u.login == login) {
        found = &u;
        break;
      }
  // An unreadable file also leaves found null, so it pays the dummy hash too and answers false.
  if (!found) {
    (void)hash_pin(kDummySalt, password);
    return false;
  }
  return secrets_equal(hash_pin(found->salt, password), found->passHash);
}

}  // namespace novra::phone
