// Rule commands through the API processor, against the real database.

#include "api/api_test_base.hpp"
#include "util/random.hpp"

namespace norvane::api {
namespace {

using testing::ApiTest;

// A fixed rule: one expression holding one segment condition, and one action turning on a channel
// of device 11; Rule("") serves as the expected expressions and actions.
types::Command Rule(std::string name) {
  types::Command command;
  command.Name = std::move(name);
  command.Description = "switches the siren";
  command.Expressions = {
      types::Expression{types::Statement{types::Condition{"segment", 3, "alarm"}}}};
  command.Actions = {types::Action{.DeviceID = 11, .Action = "channel_turn_on"}};
  return command;
}

// Counts the commands with that id; 1 means the listing holds the command exactly once.
size_t CountWithID(const std::vector<types::Command>& commands, const std::string& id) {
  return std::ranges::count_if(commands, [&](const types::Command& c) { return c.ID == id; });
}

class RuleCommandsTest : public ApiTest {};

TEST_F(RuleCommandsTest, CreateReadUpdateToggleAndDelete) {
  auto created = processor_->AddCommand(Rule("siren"));
  ASSERT_TRUE(created) << created.error()->Error();
  // 36 characters with '4' at index 14 is the layout of a version 4 UUID.
  ASSERT_EQ(created->ID.size(), 36u);
  EXPECT_EQ(created->ID[14], '4');
  const std::string id = created->ID;

  auto read = processor_->GetCommandByID(id);
  ASSERT_TRUE(read) << read.error()->Error();
  EXPECT_EQ(read->Name, "siren");
  // A new command starts out disabled.
  EXPECT_FALSE(read->Enabled);
  // Expressions are compared through their JSON form.
  EXPECT_EQ(types::ToJson(read->Expressions), types::ToJson(Rule("").Expressions));
  EXPECT_EQ(read->Actions, Rule("").Actions);

  auto changed = *read;
  changed.Name = "siren at night";
  changed.Description = "only at night";
  auto updated = processor_->UpdateCommand(changed);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->ID, id);
  read = processor_->GetCommandByID(id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "siren at night");
  EXPECT_EQ(read->Description, "only at night");

  // Each switch inverts Enabled and returns the whole command: first true, since it started
  // disabled, then false again.
  for (bool expected : {true, false}) {
    auto toggled = processor_->SwitchCommandState(id);
    ASSERT_TRUE(toggled) << toggled.error()->Error();
    EXPECT_EQ(toggled->Enabled, expected);
    EXPECT_EQ(toggled->Name, "siren at night");
  }

  auto all = processor_->GetCommands();
  ASSERT_TRUE(all);
  EXPECT_EQ(CountWithID(*all, id), 1u);

  ASSERT_TRUE(processor_->DeleteCommand(id));
  auto gone = processor_->GetCommandByID(id);
  ASSERT_FALSE(gone);
  // A deleted command is reported with the device-not-found error type.
  EXPECT_EQ(gone.error()->Type(), error_types::kDeviceNotFound);
}

TEST_F(RuleCommandsTest, MissingCommandsAndUpdatesWithoutAnID) {
  const std::string missing = *NewUUID();
  auto read = processor_->GetCommandByID(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error()->Type(), error_types::kDeviceNotFound);
  EXPECT_TRUE(sink_->Has(log::Level::kWarn, "command not found"));

  auto toggled = processor_->SwitchCommandState(missing);
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error()->Type(), error_types::kDeviceNotFound);

  // Deleting a command that does not exist still succeeds.
  EXPECT_TRUE(processor_->DeleteCommand(missing));

  auto before = processor_->GetCommands();
  ASSERT_TRUE(before);
  EXPECT_EQ(CountWithID(*before, missing), 0u);

  // An update whose body has no id creates a command, every time anew.
  auto first = processor_->UpdateCommand(Rule("no id"));
  auto second = processor_->UpdateCommand(Rule("no id"));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->ID.empty());
  EXPECT_NE(first->ID, second->ID);
  auto after = processor_->GetCommands();
  ASSERT_TRUE(after);
  // The two creations both show in the listing, which is exactly two longer than before.
  EXPECT_EQ(after->size(), before->size() + 2);
}

}  // namespace
}  // namespace norvane::api
