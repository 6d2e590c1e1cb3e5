// The bridge server's configuration: 46 environment variables, in a fixed
// order, that bind it to 127.0.0.1 at the host's port, put every file it
// keeps inside the host folder and give it the host's relay identity. The
// server gets them on top of the inherited environment (a variable of the
// same name is replaced); nothing else configures it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "model/host_records.hpp"

namespace novra::hosting {

// The 46 pairs in their order. Reads nothing from disk; cannot fail.
std::vector<std::pair<std::string, std::string>> host_bridge_env(const std::filesystem::path& host_folder,
                                                                 const model::HostState& state,
                                                                 std::uint32_t app_pid);

// `base` ("KEY=value" entries) with `vars` set over it: a variable of the same
// name is replaced where it stood, the others are appended in their order.
std::vector<std::string> environment_over(std::vector<std::string> base,
                                          const std::vector<std::pair<std::string, std::string>>& vars);

}  // namespace novra::hosting
