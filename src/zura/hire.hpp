// Hiring an agent from a template, safe to repeat: every hire carries an
// idempotency key that stays in zura-hires.json until the service confirms
// the hire, so a retry after a lost answer (a time-out, a dropped
// connection, a restart of the application) asks about the same operation
// instead of hiring twice. A confirmed hire is remembered for ten minutes;
// a pending one for seven days.
//
// zura-hires.json: one compact JSON object, member names in byte order,
// from hire key to {"agentId"?, "at" (Unix seconds), "key" (UUID),
// "state" ("pending" | "hired")}; deleted when it becomes empty. A hire key
// is "owner|template|name" (the account string, the trimmed template and
// name), each part with "%" written "%25" and "|" written "%7C", so that no
// two hires share a key; parts without those characters are as they are.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::zura {

// {"agentId"? , "message", "outcome"}: "hired", "login", "not_owner",
// "unavailable" or "uncertain" with its text for the window.
Result<nlohmann::json> hire(const std::string& template_key, const std::string& name);

// The message of an outcome (any unknown one has the "uncertain" text).
std::string hire_message(std::string_view outcome);

// The member name of a hire in zura-hires.json.
std::string hire_key(std::string_view owner, std::string_view template_key, std::string_view name);

// Serialises whole hires (the request included); taken before any other
// lock of the client.
std::mutex& hires_lock();

}  // namespace novra::zura
