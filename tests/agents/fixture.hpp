// The common ground of the agent tests: each test runs with HOME set to a
// fresh temporary folder (the data folder lives there), removed afterwards,
// and the shared SSH connections it opened are closed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agents/ssh_shared.hpp"
#include "support/temp_home.hpp"

namespace novra::agents::test {

class AgentsTest : public ::testing::Test {
 protected:
  // No shared SSH connection outlives the test (or its data folder).
  ~AgentsTest() override { novra::close_shared_ssh_connections(); }

  const std::filesystem::path& home() const { return temp_.path(); }
  std::filesystem::path data_dir() const { return temp_.data_dir(); }
  static void write(const std::filesystem::path& p, const std::string& text) {
    novra::test::write_file(p, text);
  }
  static std::string read(const std::filesystem::path& p) { return novra::test::read_file(p); }

 private:
  novra::test::TempHome temp_;
};

}  // namespace novra::agents::test
