/*
 * Keeps rule commands in the commands table, with each command serialized whole to JSON in
 * command_json and a few fields also held in columns of their own. AddOrUpdateCommand writes a row
 * by id, and every read goes through Read, which rebuilds commands from the JSON and then lets the
 * columns overrule it. Each statement runs on the shared pool with the timeout given at
 * construction.
 */
#include "storage/db/command_storage.hpp"

#include <boost/json.hpp>

namespace norvane::storage::db {

CommandStorage::CommandStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger,
                               Duration query_timeout)
    : pool_(std::move(pool)),
      logger_(logger ? std::move(logger) : log::Discard()),
      query_timeout_(query_timeout) {}

Status CommandStorage::AddOrUpdateCommand(const types::Command& command) {
  // The whole command is serialized, so its JSON also carries copies of the fields that have
  // columns.
  std::string json = boost::json::serialize(types::ToJson(command));
  // An update takes the new description too: it is read back from its column, so keeping the
  // first one would silently undo the operator's edit.
  auto rows = pool_->Query(
      "INSERT INTO commands (id, \"name\", enabled, \"description\", command_json, created_at, "
      "updated_at) VALUES ($1, $2, $3, $4, $5, now(), now()) ON CONFLICT (id) DO UPDATE SET "
      "command_json = EXCLUDED.command_json, enabled = EXCLUDED.enabled, "
      "\"description\" = EXCLUDED.\"description\", updated_at = now()",
      {command.ID, command.Name, command.Enabled, command.Description, json}, query_timeout_);
  // A failed upsert stores nothing; on an existing id the row's name and created_at keep their
  // first values.
  if (!rows) return Wrap("unable to add or update command", rows.error());
  return Ok();
}

Result<std::vector<types::Command>> CommandStorage::Read(std::string_view where,
                                                         const Params& params,
                                                         std::string_view query_context) {
  // `where` is appended as is after the table name, so an empty string selects every row and
  // callers pass their filter values only through `params`.
  auto rows = pool_->Query(
      "SELECT id, \"name\", enabled, \"description\", command_json, created_at, updated_at "
      "FROM commands " +
          std::string(where),
      params, query_timeout_);
  if (!rows) return Wrap(query_context, rows.error());
  std::vector<types::Command> commands;
  // The first bad row ends the read with an error, and the rows scanned before it are dropped.
  for (int i = 0; i < rows->Size(); ++i) {
    boost::system::error_code ec;
    // A NULL command_json reads as an empty string, which fails to parse and so fails the whole
    // read.
    boost::json::value doc = boost::json::parse(rows->Text(i, 4).value_or(""), ec);
    if (ec) return Wrap("unable to scan command row", Error(ec.message()));
    types::Command command;
    if (auto ok = types::FromJson(doc, command); !ok) {
      return Wrap("unable to scan command row", ok.error());
    }
    // These assignments come after FromJson, so the column values win over whatever the JSON held
    // for the same fields; a NULL column yields the zero or empty default.
    command.CreatedAt = rows->Time(i, 5).value_or(TimePoint{});
    command.UpdatedAt = rows->Time(i, 6).value_or(TimePoint{});
    command.Description = rows->Text(i, 3).value_or("");
    command.Enabled = rows->Bool(i, 2).value_or(false);
    commands.push_back(std::move(command));
  }
  return commands;
}

Result<std::optional<types::Command>> CommandStorage::GetCommandByID(std::string_view id) {
  auto commands = Read("WHERE id = $1", {id}, "unable to scan command row");
  if (!commands) return Fail(commands.error());
  // An unknown id is a success with no command, not an error.
  if (commands->empty()) return std::optional<types::Command>{};
  return std::optional<types::Command>(std::move(commands->front()));
}

Result<std::vector<types::Command>> CommandStorage::GetCommands() {
  return Read("", {}, "unable to add or update command");
}

Status CommandStorage::SetCommandState(std::string_view id, bool enabled) {
  // An unknown id updates no row and still returns Ok.
  auto rows =
      pool_->Query("UPDATE commands SET enabled = $1 WHERE id = $2", {enabled, id}, query_timeout_);
  if (!rows) return Wrap("unable to change command state", rows.error());
  return Ok();
}

Status CommandStorage::DeleteCommand(std::string_view id) {
  if (auto rows = pool_->Query("DELETE FROM commands WHERE id = $1", {id}, query_timeout_); !rows) {
    return Wrap("unable to delete command", rows.error());
  }
  return Ok();
}

}  // namespace norvane::storage::db
