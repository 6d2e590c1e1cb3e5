// Local users, pairing tokens and paired devices with every field in use:
// the records of the phone tests, both where they are written as text and
// where they are kept in the data folder.
#pragma once

#include <string>
#include <vector>

#include "model/phone_records.hpp"

namespace novra::test {

inline std::vector<model::LocalUser> sample_users() {
  return {{"anna", std::string(64, 'a'), std::string(32, '0'), 1767225600},
          {"Пётр \"P\"", std::string(64, 'b'), std::string(32, '1'), -5}};
}

inline std::vector<model::PairingToken> sample_tokens() {
  return {{"", std::string(64, 'c'), "2025-03-01T09:30:15.123456700+00:00", "2025-03-01T09:40:15.123456700+00:00",
           false, false},
          {"plain", std::nullopt, "2025-03-01T09:30:15+00:00", "2025-03-01T09:40:15+00:00", true, true},
          {" ", "", "a", "b", false, false}};
}

inline std::vector<model::DeviceRecord> sample_devices() {
  return {{"dev-0123456789abcdef", "Устройство", std::string(64, 'd'), "2025-03-01T09:30:15+00:00", std::nullopt,
           std::nullopt, false, std::nullopt},
          {"dev-fedcba9876543210", "anna (логин)", std::string(64, 'e'), "2025-03-01T09:30:15.5+00:00",
           "2025-03-31T09:30:15.5+00:00", "2025-03-02T10:00:00+00:00", true, "apns-1"}};
}

}  // namespace novra::test
