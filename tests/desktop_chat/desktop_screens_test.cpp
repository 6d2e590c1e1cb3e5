// The agent screens and the viewers in the real application window (GTK and
// WebKitGTK under a private Xvfb): the agent-settings panel opens from the
// chat header with its facts and controls, the files view lists the store,
// and a PDF from it is drawn page by page in the document viewer by the PDF
// library's worker served from the embedded files. Escape closes the viewer,
// then the view. Pictures of each state are kept under
// build/test-artifacts/desktop_chat/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_chat/window_rig.hpp"
#include "support/desktop_env.hpp"
#include "support/temp_home.hpp"

using namespace novra;
using novra::test::DesktopEnv;
using novra::test::RealWindow;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kArtifacts = fs::path(NOVRA_TEST_BIN_DIR).parent_path() / "test-artifacts" / "desktop_chat";

// A PDF of `pages` A4 pages with a line of text and a frame on each.
std::string make_pdf(int pages) {
  std::vector<std::string> objects(3);
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  std::string kids;
  for (int n = 1; n <= pages; ++n) {
    std::string text = "BT /F1 36 Tf 72 720 Td (Page " + std::to_string(n) + ") Tj ET 4 w 40 40 515 762 re S";
    objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
    std::size_t content = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(content) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    std::string n = std::to_string(o);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

class DesktopScreens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new DesktopEnv({.display = true}); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(env_->ok()) << env_->error();
    config_ = home_.path() / ".claude-anna";
    fs::create_directories(config_);
    fs::create_directories(home_.data_dir() / "files");
    std::ofstream(home_.data_dir() / "agents.json") << json::array({
        {{"id", "anna"}, {"name", "Анна"}, {"role", "Юрист"}, {"model", "sonnet"}, {"status", "online"},
         {"avatarInitial", "А"}, {"color", "#6d5ef8"},
         {"connector", {{"kind", "local"}, {"configDir", config_.string()}}}},
    }).dump();
    std::ofstream(home_.data_dir() / "files" / "договор.pdf", std::ios::binary) << make_pdf(3);
    std::ofstream(home_.data_dir() / "files" / "notes.txt") << "Заметка\n";
  }

  static DesktopEnv* env_;
  test::TempHome home_;
  fs::path config_;
};
DesktopEnv* DesktopScreens::env_ = nullptr;

TEST_F(DesktopScreens, AgentPanelFilesViewAndAPdfInTheViewer) {
  RealWindow w(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  ASSERT_TRUE(w.wait_js("document.querySelector('.agent-row.selected[data-agent=\"anna\"]')")) << w.diagnosis();

  // The panel, from the header's button.
  ASSERT_TRUE(w.click("#hdr-info")) << w.last_error();
  auto name = w.wait_js("!document.querySelector('#detail-panel').classList.contains('hidden') && "
                        "document.querySelector('#detail-panel .dp-name')?.innerText");
  ASSERT_TRUE(name) << w.diagnosis();
  EXPECT_EQ(*name, "Анна");
  EXPECT_EQ(w.js("return [...document.querySelectorAll('#detail-panel [data-ctl] span:last-child')].map((s) => s.innerText);"),
            json({"Запустить", "Остановить", "Перезапустить", "Логи", "Открыть папку"}));
  ASSERT_TRUE(w.wait_js("document.querySelector('#dp-mem')?.innerText === 'Агент помнит 0 сообщений этого диалога'")) << w.diagnosis();
  EXPECT_TRUE(w.snapshot("screens-agent-panel")) << w.last_error();
  ASSERT_TRUE(w.click("#detail-close")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#detail-panel').classList.contains('hidden')")) << w.diagnosis();

  // The files view, from the sidebar.
  ASSERT_TRUE(w.click("#sb-files")) << w.last_error();
  auto count = w.wait_js("document.querySelectorAll('#files-grid .file-card').length === 2 && "
                         "document.querySelector('#files-count').innerText");
  ASSERT_TRUE(count) << w.diagnosis();
  EXPECT_EQ(*count, "2");
  EXPECT_TRUE(w.snapshot("screens-files-view")) << w.last_error();

  // A PDF from it: the first page is drawn into a canvas with visible pixels.
  ASSERT_TRUE(w.click("#files-grid .file-card[data-name=\"договор.pdf\"]")) << w.last_error();
  auto drawn = w.wait_js(
      "(() => { const c = document.querySelector('#docviewer .pdf-page[data-page=\"1\"] canvas');"
      " if (!c || !c.width) return false;"
      " const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
      " for (let i = 3; i < px.length; i += 4 * 97) if (px[i]) return document.querySelector('.pdf-page-label').innerText;"
      " return false; })()",
      90s);
  ASSERT_TRUE(drawn) << w.diagnosis();
  EXPECT_EQ(*drawn, "Стр. 1 из 3");
  EXPECT_EQ(w.js("return document.querySelectorAll('#docviewer .pdf-page').length;"), json(3));
  EXPECT_TRUE(w.snapshot("screens-pdf-viewer")) << w.last_error();

  // Escape closes the viewer first, then the view.
  w.key("Escape");
  ASSERT_TRUE(w.wait_js("document.querySelector('#docviewer').classList.contains('hidden') && "
                        "!document.querySelector('#files-view').classList.contains('hidden')"))
      << w.diagnosis();
  w.key("Escape");
  ASSERT_TRUE(w.wait_js("document.querySelector('#files-view').classList.contains('hidden')")) << w.diagnosis();

  auto errors = w.js("return window.__novraPageErrors ?? null;");
  ASSERT_TRUE(errors) << w.last_error();
  EXPECT_EQ(*errors, json::array()) << errors->dump(2);
}

}  // namespace
