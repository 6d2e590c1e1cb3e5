// The self-updater on Linux: finds a newer release in the update manifests,
// downloads its package with progress, checks the package's minisign
// signature against the built-in key, and puts it in place of the running
// install folder.
//
// What a caller can rely on:
// - the manifest addresses are asked in their order; the first that answers
//   with a success status decides (a later one is never asked then);
// - nothing is unpacked before the signature over the whole downloaded file
//   holds, and nothing unsigned or wrongly signed is ever unpacked or run;
// - a package whose paths leave its folder (absolute paths, "..", links
//   that point outside, special files) is refused as a whole;
// - the package is unpacked beside the install folder, checked, and the two
//   folders are swapped in one atomic step, so that at every moment (a
//   kill -9 included) the install folder holds the old version or the new
//   one, whole. The old version stays beside it until the new one has
//   started (`finish_started_update`);
// - a folder that was not installed from a package (a development build,
//   a system folder) is never touched: installing into it is refused;
// - the download is written to disk as it arrives and hashed on the way:
//   memory does not grow with the package's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace novra::update {

// A package names its version in this file at the top of the install
// folder; a folder without it is no install that may be replaced.
inline constexpr std::string_view kInstallMarker = ".novra-install";
// The package form this build installs: a tar.gz of the install folder.
inline constexpr std::string_view kPackageKind = "tar.gz";

struct Settings {
  std::vector<std::string> endpoints;  // manifest addresses, in order
  std::string pubkey;                  // minisign public-key file, Base64
  std::string current_version;
  std::filesystem::path install_dir;   // the folder the program runs from
  std::string program;                 // the executable's name in it
};

// A release newer than the running one.
struct Offer {
  std::string version;
  std::string notes;  // "" when the manifest has none
  std::string date;   // "" when absent
  std::string current_version;
  std::string manifest_json;  // the manifest as it came
  std::string url;
  std::string signature;  // the signature file, Base64
};

// The manifest's platform keys, tried in this order.
std::vector<std::string> target_keys();

// Semantic versions ("1.2.3", "1.2.3-rc.1", build data after "+" ignored,
// a leading "v" allowed): <0, 0, >0, or nothing when either does not read.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads a manifest: nothing when its version is not newer than
// `current_version`, else the offer for this platform.
Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view current_version);

// Asks the manifest addresses (see above).
Result<std::optional<Offer>> check(const Settings& settings);

struct Progress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
  std::function<void()> finished;  // the whole package is on disk
};

// Downloads the package of `offer` into `file` (written as it arrives) and
// checks its signature over the whole file. The file is left in place
// either way; only a success means it may be used.
Status download_package(const Settings& settings, const Offer& offer, const std::filesystem::path& file,
                        const Progress& progress);

// Called at each step of an install ("download", "unpack", "check",
// "switch", "switched"), before the step runs; fault tests stop the
// process there.
using StepHook = std::function<void(std::string_view step)>;

// Downloads, verifies and installs `offer` in place of `settings.install_dir`.
// Answers at once once an install in this process has switched folders (the
// restart is what remains).
Status download_and_install(const Settings& settings, const Offer& offer, const Progress& progress,
                            const StepHook& step = {});

// The folder and name of the running program, taken from the system the
// first time this is asked (at start-up, before any install can move the
// folder away from under the running program).
const std::filesystem::path& running_install_dir();
const std::string& running_program();

// Run once a version has started: removes what an install left beside the
// install folder (the previous version, unfinished downloads and unpacks).
// Does nothing beside a folder that is no install.
void finish_started_update(const std::filesystem::path& install_dir);

// The folders beside `install_dir` that an install uses.
std::filesystem::path download_dir(const std::filesystem::path& install_dir);
std::filesystem::path unpack_dir(const std::filesystem::path& install_dir);
std::filesystem::path previous_dir(const std::filesystem::path& install_dir);

}  // namespace novra::update
