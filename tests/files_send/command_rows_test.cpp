// The two file-sending commands as the window calls them: through the
// dispatcher, by name, with the attachment as an object or by position.

#include "../commands/call_helpers.hpp"
#include "commands/dispatcher.hpp"
#include "send_fixture.hpp"
#include "turns/history.hpp"

namespace novra::test {
namespace {

using commands::Answer;
using commands::Call;

class SendRows : public FileSendTest {
 protected:
  Answer call(const std::string& name, json args) {
    return novra::commands::test_support::call_once(dispatcher, name, std::move(args));
  }
  commands::Dispatcher dispatcher{shell};
};

TEST_F(SendRows, AttachmentsByKeyOrPositionAndABadOneIsRefusedFirst) {
  add_agent({{"id", "demo"}, {"connector", {{"kind", "mock"}}}});
  auto a = stored("a.txt", "x");
  json by_key = {{"kind", a.kind}, {"path", a.path}, {"name", a.name}, {"mime", a.mime}};
  json by_position = json::array({a.kind, a.path, a.name, a.mime});

  auto one = call("send_file_to_agent", {{"agentId", "demo"}, {"attachment", by_key}, {"message", "раз"}});
  ASSERT_TRUE(one.ok) << one.text;
  EXPECT_EQ(json::parse(one.text)["role"], "agent");

  auto batch = call("send_files_to_agent", {{"agentId", "demo"},
                                            {"attachments", json::array({by_key, by_position})},
                                            {"message", "два"},
                                            {"topic", "t"},
                                            {"clientMsgId", "m#files"}});
  ASSERT_TRUE(batch.ok) << batch.text;
  EXPECT_EQ(turns::load_history("demo@t")->at(0).attachments, (std::vector<turns::Attachment>{a, a}));

  auto bad = call("send_file_to_agent", {{"agentId", "demo"}, {"attachment", 5}, {"message", ""}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("attachment"), std::string::npos) << bad.text;
  EXPECT_EQ(turns::load_history("demo")->size(), 2u);
}

}  // namespace
}  // namespace novra::test
