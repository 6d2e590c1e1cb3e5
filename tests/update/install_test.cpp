// The updater against a loopback HTTPS server under the built-in addresses:
// checking, downloading with progress, installing beside the install
// folder, and every refusal, after which the old version must be there,
// whole and startable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "http/client.hpp"
#include "update/self_update.hpp"
#include "support/temp_home.hpp"
#include "support/update_rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = novra::update;
using novra::test::FakeReply;
using novra::test::PackEntry;
using novra::test::SigningKey;
using novra::test::UpdateServer;

// A folder's content: path -> "file:<bytes>", "link:<target>" or "dir".
std::map<std::string, std::string> tree(const fs::path& root) {
  // Maps each entry's path relative to root to a tag and content; a missing root gives an empty
  // map, so a deleted folder compares as empty.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  // The recursive iterator does not follow directory links by default, so a link is recorded once
  // and its target is never walked.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // The link test comes first because is_directory follows links, and a link to a folder would
    // otherwise be recorded as "dir".
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// Each test starts with version 0.5.90 installed under opt/novra-raveve and keeps two snapshots:
// the old install and what a correct 0.6.0 install should look like.
class SelfUpdate : public novra::test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    server_ = std::make_unique<UpdateServer>(home.path() / "tls");
    // The built-in update hosts are pointed at the loopback HTTPS server inside this process,
    // which is why TearDown resets the http test hooks.
    server_->map_in_process();
    install_ = home.path() / "opt" / "novra-raveve";
    novra::test::write_install(install_, novra::test::install_entries("0.5.90"));
    old_tree_ = tree(install_);
    novra::test::write_install(home.path() / "expected-new", novra::test::install_entries("0.6.0"));
    new_tree_ = tree(home.path() / "expected-new");
  }
  void TearDown() override {
    server_.reset();
    // The hooks are reset after the server is gone so the next test starts with no host mapping or
    // extra trust left over.
    novra::http::test_hooks::reset();
    TempHomeTest::TearDown();
  }

  // Two manifest addresses in the order they are tried, the current version 0.5.90 and the install
  // folder the updater works beside.
  update::Settings settings() const {
    return {.endpoints = {"https://" + novra::test::update_hosts()[0] + UpdateServer::kFirstPath,
                          "https://" + novra::test::update_hosts()[1] + UpdateServer::kSecondPath},
            .pubkey = key_.public_base64(),
            .current_version = "0.5.90",
            .install_dir = install_,
            .program = "novra-raveve"};
  }
  // Serves `package` signed by `signature` (this key over it by default)
  // under the first manifest address.
  update::Offer publish(const std::string& package, std::string signature = {}, FakeReply reply = {}) {
    // An empty signature means this test key signs the exact bytes served; cases that want a bad
    // signature pass one in.
    if (signature.empty()) signature = key_.sign(package);
    reply.body = package;
    reply.content_type = "application/gzip";
    server_->server().route("GET", "/dl/packages/novra-0.6.0.tar.gz", reply);
    const std::string url = server_->package_url("/dl/packages/novra-0.6.0.tar.gz");
    server_->server().route("GET", UpdateServer::kFirstPath, {.body = UpdateServer::manifest("0.6.0", url, signature)});
    auto found = update::check(settings());
    // If no offer is found, an empty Offer is returned so the caller's install fails visibly
    // instead of the test crashing here.
    EXPECT_TRUE(found && *found) << (found ? "no update" : found.error());
    return found && *found ? **found : update::Offer{};
  }
  // Nothing an install left beside the install folder.
  void expect_no_leftovers() {
    // Both the download folder and the unpack folder sit beside the install folder and must be
    // gone after any install, good or refused.
    EXPECT_FALSE(fs::exists(update::download_dir(install_)));
    EXPECT_FALSE(fs::exists(update::unpack_dir(install_)));
  }

  SigningKey key_ = SigningKey::make();
  std::unique_ptr<UpdateServer> server_;
  fs::path install_;
  std::map<std::string, std::string> old_tree_, new_tree_;
};

TEST_F(SelfUpdate, ChecksTheAddressesInOrderAndTheFirstAnswerDecides) {
  auto& srv = server_->server();
  // The second address reports the version already installed, so once the first returns 503 the
  // check succeeds with no offer.
  srv.route("GET", UpdateServer::kSecondPath, {.body = R"({"version":"0.5.90"})"});
  // The first address down: the second decides.
  srv.route("GET", UpdateServer::kFirstPath, {.status = 503, .body = "down"});
  auto none = update::check(settings());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(srv.count("GET", UpdateServer::kSecondPath), 1u);

  // The first answers: the second is never asked, even when the first's
  // manifest does not read.
  srv.clear_requests();
  const std::string sig = novra::test::base64("x");
  // The check alone does not verify the signature, so "x" is enough to get an offer back.
  srv.route("GET", UpdateServer::kFirstPath, {.body = UpdateServer::manifest("0.6.0", "https://h/p.tar.gz", "x")});
  auto found = update::check(settings());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "0.6.0");
  EXPECT_EQ((*found)->notes, "Исправления и улучшения");
  // 50u << 20 is 52428800 spaces before "{}", a body over 50 MiB; either error text is accepted
  // for either body.
  for (const std::string& bad : {std::string("not json {"), std::string(50u << 20, ' ') + "{}"}) {
    srv.route("GET", UpdateServer::kFirstPath, {.body = bad});
    auto r = update::check(settings());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == "манифест обновления не читается" || r.error() == "манифест обновления слишком большой")
        << r.error();
  }
  // Across the good manifest and both unreadable ones, the second address got no request at all.
  EXPECT_EQ(srv.count("GET", UpdateServer::kSecondPath), 0u);

  // Neither answers.
  srv.route("GET", UpdateServer::kFirstPath, {.status = 404});
  srv.route("GET", UpdateServer::kSecondPath, {.status = 500});
  auto down = update::check(settings());
  ASSERT_FALSE(down);
  // When both fail, the error quotes the status from the last address tried, 500 rather than 404.
  EXPECT_EQ(down.error(), "сервер обновлений недоступен: HTTP 500");
}

TEST_F(SelfUpdate, InstallsBesideKeepsThePreviousUntilTheNewOneStarted) {
  const std::string package = novra::test::make_package(novra::test::install_entries("0.6.0"));
  FakeReply slow;
  // Pieces with pauses, so that progress arrives in more than one report.
  for (std::size_t at = 0; at < package.size(); at += package.size() / 3 + 1)
    slow.stream.push_back({package.substr(at, package.size() / 3 + 1), std::chrono::milliseconds(150)});
  // With Content-Length set, started must get the full package size as its total.
  slow.headers = {{"Content-Length", std::to_string(package.size())}};
  const update::Offer offer = publish(package, {}, slow);

  std::vector<std::string> events;
  std::uint64_t total = 0, received = 0;
  update::Progress progress;
  progress.started = [&](std::optional<std::uint64_t> n) {
    events.push_back("Started");
    total = n.value_or(0);
  };
  progress.chunk = [&](std::uint64_t n) {
    // Consecutive chunks collapse into one "Progress" word while their sizes are summed;
    // events.back() relies on started having been called first.
    if (events.back() != "Progress") events.push_back("Progress");
    received += n;
  };
  progress.finished = [&] { events.push_back("Finished"); };
  auto st = update::download_and_install(settings(), offer, progress);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(tree(install_), new_tree_);
  // The old version is kept intact in the previous folder beside the install until the new one has
  // started.
  EXPECT_EQ(tree(update::previous_dir(install_)), old_tree_);
  expect_no_leftovers();

  // A second install in the same process has nothing left to do but the
  // restart; the previous version is not lost to it.
  EXPECT_TRUE(update::download_and_install(settings(), offer, progress));
  EXPECT_EQ(tree(update::previous_dir(install_)), old_tree_);
}

// Each refusal leaves the old version in place, whole, and nothing beside it.
TEST_F(SelfUpdate, EveryRefusalKeepsTheOldVersion) {
  using E = PackEntry;
  // Builds a valid 0.6.0 install package with extra entries added, so only the added entry can be
  // the cause of the refusal.
  auto with = [](std::vector<PackEntry> extra) {
    auto entries = novra::test::install_entries("0.6.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return novra::test::make_package(entries);
  };
  const std::string good = novra::test::make_package(novra::test::install_entries("0.6.0"));
  const SigningKey stranger = SigningKey::make();
  SigningKey::SignOptions forged{};
  // The stranger signs but claims our key id, so the check reaches signature verification and
  // reports a mismatch rather than a different key.
  forged.claimed_id = key_.id;
  FakeReply cut;
  cut.truncate_missing = 1000;
  // A length over the limit is refused from the answer's head, the count in
  // words that agree with it.
  FakeReply huge;
  // Chosen so that the package size plus this amount is 4294967296 + 6 = 4294967302, the byte
  // count the expected error quotes.
  huge.truncate_missing = (4ull << 30) + 6 - good.size();

  struct Case {
    const char* name;
    std::string package;
    std::string signature;  // empty: signed by our key
    FakeReply reply;
    std::string error;  // what the error starts with
  };
  const std::vector<Case> cases = {
      {"another key under our key id", good, stranger.sign(good, forged), {}, "подпись пакета не совпадает"},
      {"another key id", good, stranger.sign(good), {}, "пакет подписан другим ключом"},
      {"signed over other bytes", good, key_.sign(good + "x"), {}, "подпись пакета не совпадает"},
      {"a truncated download", good, {}, cut, "загрузка пакета прервалась"},
      {"a package over the limit", good, {}, huge, "пакет слишком большой (4294967302 байта)"},
      {"the package is not found", good, {}, {.status = 404}, "сервер обновлений ответил HTTP 404"},
      {"a path with ..", with({{.path = "resources/../../escape.txt", .content = "x"}}), {}, {},
       "в пакете есть путь за пределы папки установки: resources/../../escape.txt"},
      {"an absolute path", with({{.path = "/tmp/novra-escape.txt", .content = "x"}}), {}, {},
       "в пакете есть путь за пределы папки установки"},
      {"a link pointing outside", with({{.path = "resources/out", .kind = E::Symlink, .target = "../../../etc"}}),
       {}, {}, "в пакете есть ссылка за пределы папки установки: resources/out -> ../../../etc"},
      {"an absolute link", with({{.path = "out", .kind = E::Symlink, .target = "/etc/passwd"}}), {}, {},
       "в пакете есть ссылка за пределы папки установки"},
      {"a file written through a link",
       with({{.path = "up", .kind = E::Symlink, .target = "resources"}, {.path = "up/x", .content = "x"}}), {}, {},
       "в пакете есть путь за пределы папки установки: up/x"},
      {"a hard link outside", with({{.path = "hard", .kind = E::Hardlink, .target = "../etc/passwd"}}), {}, {},
       "в пакете есть ссылка за пределы папки установки"},
      {"no version mark",
       novra::test::make_package({{.path = "novra-raveve", .content = "#!/bin/sh\n", .mode = 0755}}), {}, {},
       "в пакете нет отметки версии"},
      {"another version inside", novra::test::make_package(novra::test::install_entries("0.5.0")), {}, {},
       "в пакете версия 0.5.0, а не 0.6.0"},
      {"no program", novra::test::make_package({{.path = ".novra-install", .content = "0.6.0\n"}}), {}, {},
       "в пакете нет программы novra-raveve"},
      {"not an archive", std::string(4000, 'z'), {}, {}, "пакет не"},
  };
  // Routes are cleared per case so each case's package and reply replace the previous one under
  // the same paths.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->server().clear_routes();
    const update::Offer offer = publish(c.package, c.signature, c.reply);
    auto st = update::download_and_install(settings(), offer, {});
    ASSERT_FALSE(st);
    // Only the start of the error is compared, so cases can check a fixed prefix and leave out the
    // detail that follows.
    EXPECT_EQ(st.error().substr(0, c.error.size()), c.error) << st.error();
    EXPECT_EQ(tree(install_), old_tree_);
    expect_no_leftovers();
    // A package path that escaped the install folder would have left one of these two files
    // behind.
    EXPECT_FALSE(fs::exists(home.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/novra-escape.txt"));
  }
}

TEST_F(SelfUpdate, ADownloadWithoutALengthInstallsWithoutATotal) {
  const std::string package = novra::test::make_package(novra::test::install_entries("0.6.0"));
  FakeReply chunked;
  // Two pieces with no Content-Length header, so the download length is unknown until it ends.
  chunked.stream = {{package.substr(0, 100)}, {package.substr(100)}};
  const update::Offer offer = publish(package, {}, chunked);
  // Starts at 1 so the test can tell a reported empty total apart from started never being called.
  std::optional<std::uint64_t> total = 1;
  update::Progress progress;
  progress.started = [&](std::optional<std::uint64_t> n) { total = n; };
  auto st = update::download_and_install(settings(), offer, progress);
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(total);
  EXPECT_EQ(tree(install_), new_tree_);
}

TEST_F(SelfUpdate, AFolderThatIsNoInstallOrNotWritableIsNeverTouched) {
  const std::string package = novra::test::make_package(novra::test::install_entries("0.6.0"));
  const update::Offer offer = publish(package);
  server_->server().clear_requests();

  // A development build: no install mark, so nothing beside it is touched.
  fs::remove(install_ / update::kInstallMarker);
  const auto dev_tree = tree(install_.parent_path());
  auto dev = update::download_and_install(settings(), offer, {});
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().find("установлена не из пакета"), std::string::npos) << dev.error();
  // The build folder is for the log, not for the window.
  EXPECT_EQ(dev.error().find(install_.string()), std::string::npos) << dev.error();
  // The start-up clean-up must not touch a folder without the mark either.
  update::finish_started_update(install_);
  EXPECT_EQ(tree(install_.parent_path()), dev_tree);
  // Puts the mark back so the next refusal comes from the locked parent folder, not from the
  // missing mark.
  novra::test::write_install(install_, {{.path = ".novra-install", .content = "0.5.90\n"}});

  // The folder that holds the install folder cannot be written to.
  const fs::path parent = install_.parent_path();
  // Root ignores permission bits, so as root the parent folder is made immutable with chattr;
  // otherwise its write bit is removed, and the comma expression then gives false so the test is
  // not skipped.
  const bool root = geteuid() == 0;
  if (root ? std::system(("chattr +i '" + parent.string() + "' 2>/dev/null").c_str()) != 0
           : (fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec), false))
    GTEST_SKIP() << "cannot make a folder read-only here";
  auto locked = update::download_and_install(settings(), offer, {});
  // Write access is restored before any assertion can return early, so TearDown can still delete
  // the temporary home.
  if (root) std::system(("chattr -i '" + parent.string() + "'").c_str());
  else fs::permissions(parent, fs::perms::owner_all);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().find("папка установки недоступна для записи"), std::string::npos) << locked.error();
  // Writability is checked before downloading, so the package was never requested.
  EXPECT_EQ(server_->server().count("GET", "/dl/packages/novra-0.6.0.tar.gz"), 0u);
  EXPECT_TRUE(fs::exists(install_ / "novra-raveve"));
}

// kill -9 at each step of an install: the next start finds the old version
// or the new one, whole, and its clean-up leaves nothing else behind.
TEST_F(SelfUpdate, AKilledInstallLeavesTheOldOrTheNewVersionNeverAMix) {
  const std::string package = novra::test::make_package(novra::test::install_entries("0.6.0"));
  FakeReply slow;
  // The package arrives in two halves with a 300 ms pause between them.
  slow.stream = {{package.substr(0, package.size() / 2), std::chrono::milliseconds(300)},
                 {package.substr(package.size() / 2)}};
  const update::Offer offer = publish(package, {}, slow);
  // A separate helper binary does the install in a child process, so it can be killed without
  // killing the test.
  const fs::path program = fs::path(NOVRA_TEST_BIN_DIR) / "update_installer";
  struct Step {
    const char* name;
    bool new_version;  // what the install folder holds after the kill
  };
  // Each named step is expected to end the helper by SIGKILL at that point; the empty name lets it
  // finish with exit 0. Only a kill after "switched", or a full run, leaves the new version.
  for (const Step& s : {Step{"download", false}, Step{"started", false}, Step{"unpack", false},
                        Step{"check", false}, Step{"switch", false}, Step{"switched", true}, Step{"", true}}) {
    SCOPED_TRACE(s.name);
    // Each step starts from a fresh 0.5.90 install with no previous folder, so leftovers from the
    // last step cannot hide a mix.
    fs::remove_all(install_);
    fs::remove_all(update::previous_dir(install_));
    novra::test::write_install(install_, novra::test::install_entries("0.5.90"));
    const pid_t pid = fork();
    if (pid == 0) {
      // The child gets the test key, the host mapping and the loopback CA through its environment,
      // because the in-process mapping does not carry over into the program it starts.
      setenv("NOVRA_TEST_UPDATE_PUBKEY", key_.public_base64().c_str(), 1);
      setenv("NOVRA_TEST_MAP_HOST", server_->map_host_env().c_str(), 1);
      setenv("NOVRA_TEST_EXTRA_CA", server_->ca_file().c_str(), 1);
      execl(program.c_str(), program.c_str(), install_.c_str(), "novra-raveve", "0.6.0", offer.url.c_str(),
            offer.signature.c_str(), s.name, static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit skips the exit handlers and destructors of the test
      // process that the child copied.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (*s.name)
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(tree(install_), s.new_version ? new_tree_ : old_tree_);
    // The next start.
    update::finish_started_update(install_);
    EXPECT_EQ(tree(install_), s.new_version ? new_tree_ : old_tree_);
    expect_no_leftovers();
    EXPECT_FALSE(fs::exists(update::previous_dir(install_)));
  }
}

}  // namespace
