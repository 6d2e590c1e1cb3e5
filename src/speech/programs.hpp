// Where the speech programs are: the application's resource folder with its
// two program folders, a search for programs installed on the computer, and
// the duration probe of audio files.
//
// Inside the resource folder (shell/resource_folder.hpp) "resources/whisper"
// and "resources/piper" hold the recogniser and the voice engine with their
// models.
//
// None of these functions logs or keeps state; environment and home folder
// are read afresh on every call. Programs are waited for without a time
// limit: conversion and recognition of a long recording take as long as
// they take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::speech {

// The program files inside the program folders.
inline constexpr std::string_view kWhisperProgram = "whisper-cli";
inline constexpr std::string_view kPiperProgram = "piper";
inline constexpr std::string_view kBundledFfmpeg = "ffmpeg";

// The whisper folder: `resource_folder` / "resources" / "whisper". Nothing is
// created or tested.
std::filesystem::path whisper_dir(const std::filesystem::path& resources);

// The piper folder, or "resource_dir: {cause}". Nothing is created or tested.
Result<std::filesystem::path> resource_dir();

// The full path of an installed program by its bare name, or nothing: the
// first executable file named so in a folder of PATH (empty entries, which
// would mean the working folder, are skipped); when PATH has none, the
// user's ~/.local/bin entry of that name (any kind of entry), which desktop
// sessions often leave out of PATH. Never fails.
std::optional<std::string> find_executable(std::string_view name);

// The duration of an audio file in milliseconds, asked of the installed
// ffprobe; nothing when ffprobe is missing, fails, or prints no number.
std::optional<std::uint64_t> ffprobe_duration_ms(const std::filesystem::path& file);

// The probe's reading of ffprobe's output (seconds as text, surrounding
// white space allowed): fraction dropped, negative or NaN → 0, beyond the
// 64-bit range → its largest value; nothing for text that is not a number.
std::optional<std::uint64_t> duration_ms_from_seconds_text(std::string_view text);

}  // namespace novra::speech
