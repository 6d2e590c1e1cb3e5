// Local phone users (local_users.json): accounts of this computer only, with
// which a phone signs in on the login route instead of scanning a QR code.
//
// What callers can rely on:
// - Passwords are stored only as hash_pin of a fresh 16-byte salt; the plain
//   password leaves the system once, in the answer of local_users_add.
// - Every change holds local_users_lock() across load, change and save; the
//   file is written by the crash-safe writer (mode 0600) and read under the
//   state-file lock.
// - verify_local_user costs one hash_pin whether or not the login exists,
//   and compares hashes over their whole length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/phone_records.hpp"
#include "model/result_records.hpp"
#include "result.hpp"

namespace novra::phone {

// The generator's alphabet: Latin letters and digits without the look-alikes
// i, l, o, I, L, O, 0 and 1.
inline constexpr std::string_view kReadableAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";

// `count` characters drawn independently and uniformly from the alphabet
// with the secure generator.
std::string random_readable_string(std::size_t count);

Result<std::vector<model::LocalUserView>> local_users_list();

// Checks in this order: the trimmed login's length ("Логин: от 3 до 32
// символов") and characters ("Логин: только латиница, цифры и . _ -"), a
// login taken regardless of ASCII case ("Такой логин уже есть"), the
// trimmed password ("Пароль: минимум 8 символов"; null or blank: 14
// generated characters). Logs "создана локальная учётка '{}'".
Result<model::LocalUserCreated> local_users_add(std::string_view login, const std::optional<std::string>& password);

// Removes every user whose login equals `login` exactly ("Учётка не
// найдена" when none). Logs "удалена локальная учётка '{}'".
Status local_users_remove(std::string_view login);

// True only for an existing login (exact case) with its password. Never
// fails: an unreadable file is false.
bool verify_local_user(std::string_view login, std::string_view password);

}  // namespace novra::phone
