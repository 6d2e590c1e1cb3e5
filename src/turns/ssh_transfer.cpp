/*
 * Copies files over SSH in both directions, running each ssh and scp as a child process with a
 * time limit. destination_of turns a connector into an ssh destination, or none when the host is
 * missing or the key path or host fails validation; with none, both directions do nothing. Uploads
 * create ~/.novra-uploads on the remote side, copy each stored attachment under a unique name and
 * rewrite its path. Fetches run one ssh probe that lists the reply-named files that exist and fit
 * the size cap, then scp each listed file into a fresh local name. Failures are logged per file
 * and never abort the batch.
 */
#include "turns/ssh_transfer.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "agents/ssh_hosts.hpp"
#include "agents/ssh_run.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "turns/local_connector.hpp"
#include "turns/reply_files.hpp"
#include "turns/ssh_connector.hpp"
#include "turns/text.hpp"

namespace novra::turns {
namespace {

namespace fs = std::filesystem;

// The size cap in bytes, written as a literal into the remote shell test of the probe.
constexpr std::uint64_t kMaxFetchBytes = 52428800;
// Only files actually fetched count toward this; a failed copy does not use up a slot.
constexpr std::size_t kMaxFetchFiles = 5;

std::optional<std::string> destination_of(const Connector& c) {
  // Both the host and the key path must pass validation before any ssh or scp command is built
  // from them.
  if (!c.host || !validate_ssh_key_path(c.keyPath)) return std::nullopt;
  auto d = validate_agent_host(*c.host, c.user);
  if (!d) return std::nullopt;
  return *d;
}

process::Invocation ssh_spec(const Connector& c, const std::string& destination, const std::string& command) {
  process::Invocation plan{.program = "ssh"};
  ssh_connector_args(plan, c);
  // The "--" ends option parsing, so a destination or command that starts with a dash cannot be
  // read as an option.
  plan.args.insert(plan.args.end(), {"--", destination, command});
  return plan;
}

process::Invocation scp_spec(const Connector& c, const std::string& from, const std::string& to) {
  process::Invocation plan{.program = "scp"};
  scp_connector_args(plan, c);
  plan.args.insert(plan.args.end(), {"--", from, to});
  return plan;
}

// "<ms since epoch>-<pid>-<n>-": unique across turns of this and other
// processes of this computer.
std::string unique_prefix() {
  // Shared by all threads of the process. The atomic increment keeps two calls in the same
  // millisecond apart, e.g. <ms>-4242-1- and <ms>-4242-2-.
  static std::atomic<std::uint64_t> counter{0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-";
}

}  // namespace

std::vector<Attachment> ssh_upload_attachments(const Connector& connector,
                                               const std::vector<Attachment>& attachments) {
  if (attachments.empty()) return attachments;
  auto destination = destination_of(connector);
  if (!destination) return attachments;
  (void)run_child_with_timeout(ssh_spec(connector, *destination, "mkdir -p ~/.novra-uploads"), 20);
  std::vector<Attachment> out;
  for (const auto& a : attachments) {
    std::string name = fs::path(a.path).filename().string();
    // An empty or non-UTF-8 name becomes "file"; the unique prefix still keeps such copies apart.
    if (!is_valid_utf8(name) || name.empty()) name = "file";
    // Only a file of the store is copied over, from the store's own path.
    auto stored = attachment_store_file(a);
    // An error from the store is logged. An attachment that is simply not in the store passes
    // through unchanged, without a log line.
    if (!stored || !*stored) {
      if (!stored) app_log("connectors", "upload scp " + name + " не выполнен: " + stored.error());
      out.push_back(a);
      continue;
    }
    // Relative to the login directory for scp, e.g. .novra-uploads/<ms>-4242-3-report.pdf; the
    // agent later sees the same file under ~/.
    std::string remote = ".novra-uploads/" + unique_prefix() + name;
    auto run = run_child_with_timeout(scp_spec(connector, path_text(**stored), *destination + ":" + remote), 60);
    if (!run || run->exitCode != 0) {
      app_log("connectors", "upload scp " + name + " не удался: " + (run ? lossy_utf8(run->err) : run.error()));
      out.push_back(a);
      continue;
    }
    Attachment copy = a;
    copy.path = "~/" + remote;
    out.push_back(std::move(copy));
  }
  return out;
}

std::string ssh_reply_files_probe(const std::vector<std::string>& candidates) {
  std::string script;
  for (const auto& c : candidates) {
    // The ~/ prefix stays outside the quotes so the remote shell still expands it; the rest is
    // quoted as one word.
    std::string q = c.starts_with("~/") ? "~/" + shell_quote(c.substr(2)) : shell_quote(c);
    // stat -f%z is the BSD form and stat -c%s the GNU form, so either system yields a size. echo
    // prints the path as the shell expands it, giving one output line per accepted file.
    script += "if test -f " + q + "; then sz=$(stat -f%z " + q + " 2>/dev/null || stat -c%s " + q +
              " 2>/dev/null); if [ -n \"$sz\" ] && [ \"$sz\" -le " + std::to_string(kMaxFetchBytes) +
              " ]; then echo " + q + "; fi; fi; ";
  }
  return script;
}

std::vector<Attachment> ssh_fetch_reply_files(const Connector& connector, std::string_view reply) {
  std::vector<Attachment> out;
  auto candidates = reply_file_candidates(reply);
  if (candidates.empty()) return out;
  auto destination = destination_of(connector);
  if (!destination) return out;
  auto run = run_child_with_timeout(ssh_spec(connector, *destination, ssh_reply_files_probe(candidates)), 30);
  if (!run) {
    app_log("connectors", "ssh-отбор файлов не удался: " + run.error());
    return out;
  }
  if (run->exitCode != 0) {
    app_log("connectors", "ssh-отбор файлов: " + lossy_utf8(run->err));
    return out;
  }
  std::string text = lossy_utf8(run->out);
  std::size_t at = 0;
  while (at < text.size()) {
    if (out.size() >= kMaxFetchFiles) break;
    auto nl = text.find('\n', at);
    // The last line may lack a newline; at then jumps to the end of the text, so the loop stops.
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    line = trim_text(line);
    if (line.empty()) continue;
    auto slash = line.rfind('/');
    // Only the last path component names the local copy, e.g. /srv/out/report.txt gives
    // report.txt.
    std::string name = slash == std::string::npos ? line : line.substr(slash + 1);
    if (name.empty()) name = "file";
    auto dest = stamped_file_name(name);
    if (!dest) {
      app_log("connectors", "files_dir: " + dest.error());
      continue;
    }
    auto copy = run_child_with_timeout(scp_spec(connector, *destination + ":" + line, dest->string()), 60);
    if (!copy || copy->exitCode != 0) {
      std::error_code ec;
      // A partial local file left by a failed copy is removed; an error from the removal is
      // ignored.
      fs::remove(*dest, ec);
      app_log("connectors", "scp " + line + " не удался: " + (copy ? lossy_utf8(copy->err) : copy.error()));
      continue;
    }
    out.push_back(attachment_from_file(*dest, name));
  }
  return out;
}

}  // namespace novra::turns
