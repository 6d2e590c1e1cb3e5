// Files dropped onto the window, as browser tests drive them through the
// harness: a drop (test_drop) allows one attach of that path.
#include <gtest/gtest.h>

#include "harness_process.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using novra::test::HarnessProcess;

class FileDrop : public novra::test::TempHomeTest {};

TEST_F(FileDrop, ADropAllowsOneAttachByPath) {
  auto file = home.path() / "Desktop" / "plan.pdf";
  novra::test::write_file(file, "%PDF-");
  HarnessProcess h;
  json args = {{"path", file.string()}};
  EXPECT_EQ(h.call("attach_file_from_path", args), json({{"err", "Этот файл не перетаскивали в окно"}}));
  EXPECT_EQ(h.call("test_drop", {{"paths", {file.string()}}}), json({{"ok", nullptr}}));
  json attached = h.call("attach_file_from_path", args);
  ASSERT_TRUE(attached.contains("ok")) << attached;
  EXPECT_EQ(attached["ok"]["name"], "plan.pdf");
  EXPECT_EQ(attached["ok"]["mime"], "application/pdf");
  EXPECT_EQ(novra::test::read_file(attached["ok"]["path"].get<std::string>()), "%PDF-");
  EXPECT_EQ(h.call("attach_file_from_path", args), json({{"err", "Этот файл не перетаскивали в окно"}}));
  h.close_stdin();
  EXPECT_EQ(h.wait_exit(), 0);
}
