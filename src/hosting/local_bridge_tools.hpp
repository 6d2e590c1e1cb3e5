// What the wizard's steps share: the folders, the tool runner with its time
// limits, and the wizard's PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "shell/process.hpp"

namespace novra::hosting::wizard {

// The wizard's PATH for node and npm: the usual program folders first.
std::string wizard_path();
// The profile folder or "Не удалось определить домашнюю директорию".
Result<std::filesystem::path> home();
// An XDG base folder ($NAME when absolute, else home / fallback).
Result<std::filesystem::path> xdg_dir(const char* name, const char* fallback);

std::chrono::milliseconds npm_limit();
std::chrono::milliseconds tool_limit();

// Runs a tool to its end within `limit`; a time-out ends it and is a
// Failure of kind timeout.
std::expected<process::Output, process::Failure> run_tool(process::Invocation plan,
                                                          std::chrono::milliseconds limit,
                                                          std::optional<std::string> input = std::nullopt);
// The text of a failed tool run for error messages.
std::string failure_text(const process::Failure& f, std::chrono::milliseconds limit);

// Lines of a tool's output (line feeds, a carriage return before one removed).
std::vector<std::string> lines_of(std::string_view text);
std::string trimmed(std::string_view text);

}  // namespace novra::hosting::wizard
