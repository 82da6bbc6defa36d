/*
 * Maps devices and their sub-device trees to and from the devices table. ReadDevice turns one
 * result row into a device of the right kind through the factory, with device_params decrypted by
 * the shared cipher. Trees are read with one recursive query in LoadTree and linked in memory by
 * AssembleTree, while PutTree writes a parent before its children so that each child gets its
 * parent's new id. Writes go through a Runner, either the pool itself or a transaction, which is
 * how UpdateDeviceSchema makes a tree update and its deletions land together.
 */
#include "storage/db/device_storage.hpp"

#include <boost/json.hpp>

#include "devices/factory.hpp"
#include "storage/db/query_log.hpp"

namespace norvane::storage::db {
namespace {

// The column order here must match the Column enum below, since rows are read by enum index.
constexpr std::string_view kColumns =
    "d.id, d.descr, d.conn_timeout, d.device_type, d.parent_device_id, d.device_last_state, "
    "d.state_description, d.alarm_active, d.service_mode, d.alarms_disabled, d.device_params, "
    "d.created, d.updated, d.last_state_ts, d.main_parent_id, d.device_internal_addr, "
    "d.main_device_description";

// Indexes into kColumns; adding a column means adding it at the same position in both.
enum Column {
  kId,
  kDescr,
  kConnTimeout,
  kDeviceType,
  kParentDeviceId,
  kDeviceLastState,
  kStateDescription,
  kAlarmActive,
  kServiceMode,
  kAlarmsDisabled,
  kDeviceParams,
  kCreated,
  kUpdated,
  kLastStateTs,
  kMainParentId,
  kDeviceInternalAddr,
  kMainDeviceDescription,
};

std::string Select(std::string_view tail) {
  return "SELECT " + std::string(kColumns) + " FROM devices d " + std::string(tail);
}

// Upsert by id with device_params. A conflicting row keeps its stored device_last_state and has
// alarm_active cleared; $9 is the encrypted params and $10 to $12 are the trailing fields PutOne
// appends.
constexpr std::string_view kInsertWithIdParams =
    "INSERT INTO devices (id, descr, conn_timeout, parent_device_id, device_last_state, "
    "service_mode, alarms_disabled, device_type, device_params, updated, alarm_active, "
    "main_parent_id, device_internal_addr, main_device_description) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, now(), false, $10, $11, $12) "
    "ON CONFLICT (id) DO UPDATE SET descr = EXCLUDED.descr, conn_timeout = EXCLUDED.conn_timeout, "
    "device_type = EXCLUDED.device_type, parent_device_id = EXCLUDED.parent_device_id, "
    "service_mode = EXCLUDED.service_mode, alarms_disabled = EXCLUDED.alarms_disabled, "
    "device_params = EXCLUDED.device_params, updated = EXCLUDED.updated, "
    "main_parent_id = EXCLUDED.main_parent_id, "
    "device_internal_addr = EXCLUDED.device_internal_addr, "
    "main_device_description = EXCLUDED.main_device_description, "
    "device_last_state = devices.device_last_state, alarm_active = false RETURNING id";
// The same upsert without device_params, so a stored params value is left untouched and the
// trailing fields move to $9 to $11.
constexpr std::string_view kInsertWithId =
    "INSERT INTO devices (id, descr, conn_timeout, parent_device_id, device_last_state, "
    "service_mode, alarms_disabled, device_type, updated, alarm_active, main_parent_id, "
    "device_internal_addr, main_device_description) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now(), false, $9, $10, $11) "
    "ON CONFLICT (id) DO UPDATE SET descr = EXCLUDED.descr, conn_timeout = EXCLUDED.conn_timeout, "
    "device_type = EXCLUDED.device_type, parent_device_id = EXCLUDED.parent_device_id, "
    "service_mode = EXCLUDED.service_mode, alarms_disabled = EXCLUDED.alarms_disabled, "
    "updated = EXCLUDED.updated, main_parent_id = EXCLUDED.main_parent_id, "
    "device_internal_addr = EXCLUDED.device_internal_addr, "
    "main_device_description = EXCLUDED.main_device_description, "
    "device_last_state = devices.device_last_state, alarm_active = false RETURNING id";
// A new row whose id comes from the database, returned by RETURNING.
constexpr std::string_view kInsertNewParams =
    "INSERT INTO devices (descr, conn_timeout, parent_device_id, device_last_state, service_mode, "
    "alarms_disabled, device_type, device_params, created, main_parent_id, device_internal_addr, "
    "main_device_description) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now(), $9, $10, $11) RETURNING id";
constexpr std::string_view kInsertNew =
    "INSERT INTO devices (descr, conn_timeout, parent_device_id, device_last_state, service_mode, "
    "alarms_disabled, device_type, created, main_parent_id, device_internal_addr, "
    "main_device_description) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, now(), $8, $9, $10) RETURNING id";
constexpr std::string_view kUpdateChildDescriptions =
    "UPDATE devices SET main_device_description=$1 WHERE main_parent_id=$2";
// Removes the listed ids and their direct children only; deeper descendants are not matched by
// this statement.
constexpr std::string_view kDeleteWithChildren =
    "DELETE FROM devices d WHERE d.id = ANY ($1) OR d.parent_device_id = ANY($1)";
constexpr std::string_view kBeginSchemaUpdate =
    "BEGIN ISOLATION LEVEL READ COMMITTED READ WRITE DEFERRABLE";

}  // namespace

// A null logger becomes a discarding one and an empty factory falls back to the program's device
// kinds.
DeviceStorage::DeviceStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger,
                             Duration query_timeout, std::shared_ptr<const PasswordCipher> cipher,
                             DeviceFactory factory)
    : pool_(std::move(pool)),
      logger_(logger ? std::move(logger) : log::Discard()),
      query_timeout_(query_timeout),
      cipher_(std::move(cipher)),
      factory_(factory ? std::move(factory) : DeviceFactory(devices::NewDeviceByType)) {}

Result<types::DevicePtr> DeviceStorage::ReadDevice(const Rows& rows, int row) const {
  // Columns that must not be NULL; the other columns fall back to zero, empty or epoch defaults
  // below.
  static constexpr std::pair<Column, std::string_view> kRequired[] = {
      {kDeviceType, "Incorrect value for device_type"},
      {kDescr, "Incorrect value for descr"},
      {kDeviceLastState, "Incorrect value for device_last_state"},
      {kAlarmActive, "Incorrect value for alarm_active"},
      {kServiceMode, "Incorrect value for service_mode"},
      {kAlarmsDisabled, "Incorrect value for alarms_disabled"},
      {kStateDescription, "Incorrect value for state_description"},
      {kDeviceInternalAddr, "Incorrect value for device_internal_addr"},
  };
  for (const auto& [column, message] : kRequired) {
    if (rows.IsNull(row, column)) {
      // The row's id is logged with the message so the broken row can be found, and the first NULL
      // column ends the read.
      logger_->Error(message, {{"id", static_cast<long long>(rows.Int(row, kId).value_or(0))}});
      return Fail(kErrIncorrectValue);
    }
  }
  std::string type = rows.Text(row, kDeviceType).value_or("");
  // The device kind decides the concrete type; an unknown type string fails rather than being
  // returned as a bare device.
  types::DevicePtr device = factory_(type);
  if (!device) return Fail(kErrUnknownDeviceType);

  types::BaseDevice base;
  base.ID = rows.Int(row, kId).value_or(0);
  base.Description = rows.Text(row, kDescr).value_or("");
  // The column holds the Duration's tick count, the same value PutOne writes from count().
  base.ConnectionTimeout = Duration(rows.Int(row, kConnTimeout).value_or(0));
  base.Type = type;
  base.ParentDeviceID = rows.Int(row, kParentDeviceId).value_or(0);
  base.LastState = types::State(rows.Text(row, kDeviceLastState).value_or(""));
  base.StateDescription = rows.Text(row, kStateDescription).value_or("");
  base.AlarmActive = rows.Bool(row, kAlarmActive).value_or(false);
  base.ServiceMode = rows.Bool(row, kServiceMode).value_or(false);
  base.AlarmsDisabled = rows.Bool(row, kAlarmsDisabled).value_or(false);
  base.CreatedTimestamp = rows.Time(row, kCreated).value_or(TimePoint{});
  base.LastUpdatedTimestamp = rows.Time(row, kUpdated).value_or(TimePoint{});
  base.LastStateTimestamp = rows.Time(row, kLastStateTs).value_or(TimePoint{});
  base.MainParentID = rows.Int(row, kMainParentId).value_or(0);
  base.DeviceInternalAddr = rows.Text(row, kDeviceInternalAddr).value_or("");
  base.MainDeviceDescription = rows.Text(row, kMainDeviceDescription).value_or("");
  // Only kinds implementing ActionDevice are marked controllable and list their commands.
  if (const auto* actions = dynamic_cast<const types::ActionDevice*>(device.get())) {
    base.Controllable = true;
    base.SupportedCommands = actions->ListCommands();
  }

  // A NULL device_params is treated as an empty JSON object before decryption.
  auto params = cipher_->DecryptParams(rows.Text(row, kDeviceParams).value_or("{}"));
  if (!params) return Fail(params.error());
  if (auto ok = device->SetParamsFromBytes(*params); !ok) return Fail(ok.error());
  // The base fields are set after the params, so a failed params load returns before the device is
  // touched.
  device->SetBaseDevice(std::move(base));
  return device;
}

Result<types::DevicePtr> DeviceStorage::GetDevice(int64_t id) {
  types::DevicePtr device;
  {
    QueryLog q(*logger_, "get_device");
    auto rows = pool_->Query(Select("WHERE id=$1"), {id}, query_timeout_);
    if (!rows) return Wrap("couldn't get device", rows.error());
    // An id with no row is reported as not found rather than as an empty result.
    if (rows->Size() == 0) return Wrap("couldn't get device", kErrDeviceNotFound);
    auto read = ReadDevice(*rows, 0);
    if (!read) return Wrap("couldn't get device", read.error());
    device = std::move(*read);
  }
  if (auto ok = LoadTree(*device); !ok) return Wrap("couldn't get subdevices", ok.error());
  return device;
}

Result<types::DevicesList> DeviceStorage::GetDevices() {
  types::DevicesList list;
  {
    QueryLog q(*logger_, "get_devices");
    // Only top-level devices, whose parent is NULL or 0, are listed; their descendants arrive
    // through LoadTree.
    auto rows = pool_->Query(Select("WHERE (parent_device_id IS NULL OR parent_device_id=0)"), {},
                             query_timeout_);
    if (!rows) return Wrap("coudln't get devices from database", rows.error());
    for (int i = 0; i < rows->Size(); ++i) {
      auto read = ReadDevice(*rows, i);
      if (!read) return Wrap("coudln't get devices from database", read.error());
      list.push_back(std::move(*read));
    }
  }
  for (auto& device : list) {
    // Any failing tree fails the whole list, with nothing partial returned.
    if (auto ok = LoadTree(*device); !ok) return Wrap("unable to get subdevices", ok.error());
  }
  return list;
}

Status DeviceStorage::LoadTree(types::Device& device) {
  // Kinds without sub-devices need no query at all.
  if (!device.SupportSubDevices()) return Ok();
  QueryLog q(*logger_, "get_devices_by_parent_id");
  // The whole tree in one statement: a statement per level and parent made a site's polls a
  // storm of round trips. UNION ends the walk even on a damaged, cyclic parent chain. Left to
  // itself the planner cannot tell how small a tree is and scans every device per level;
  // OFFSET 0 keeps the lateral lookup per parent on the index, and the ids then fetch the rows
  // by primary key.
  auto rows = pool_->Query(
      "WITH RECURSIVE tree AS (SELECT id FROM devices WHERE parent_device_id = $1 "
      "UNION SELECT c.id FROM tree CROSS JOIN LATERAL "
      "(SELECT id FROM devices WHERE parent_device_id = tree.id OFFSET 0) c) " +
          Select("WHERE d.id = ANY (ARRAY(SELECT id FROM tree)) ORDER BY d.id"),
      {device.DeviceID()}, query_timeout_);
  if (!rows) return Fail(rows.error());
  // With ORDER BY d.id, each parent's row indexes are in ascending id order, which becomes the
  // order of its children.
  ChildRows children;
  for (int i = 0; i < rows->Size(); ++i) {
    children[rows->Int(i, kParentDeviceId).value_or(0)].push_back(i);
  }
  // Ids on the current root-to-node chain, used by AssembleTree to detect cycles.
  std::set<int64_t> path;
  return AssembleTree(device, *rows, children, path);
}

// Builds children from the prefetched rows alone, with no further queries. For example, with
// children[1] = {0, 1} and row 1 being device 5 with children[5] = {2}, device 1 gets two children
// and device 5 gets one.
Status DeviceStorage::AssembleTree(types::Device& device, const Rows& rows,
                                   const ChildRows& children, std::set<int64_t>& path) const {
  // parent_device_id has no foreign key; a damaged row naming its own descendant as parent
  // must not send the walk round in circles.
  if (!path.insert(device.DeviceID()).second) {
    // The failure leaves the path set as it is, but the whole load fails anyway.
    return Fail("device " + std::to_string(device.DeviceID()) + " is its own ancestor");
  }
  types::DevicesList list;
  if (auto it = children.find(device.DeviceID()); it != children.end()) {
    for (int row : it->second) {
      auto read = ReadDevice(rows, row);
      if (!read) return Fail(read.error());
      list.push_back(std::move(*read));
    }
  }
  // Each kind takes its children through its own operation, and only kinds that have any.
  for (auto& child : list) {
    // A child that takes no sub-devices is still listed under its parent but is not descended
    // into.
    if (!child->SupportSubDevices()) continue;
    if (auto ok = AssembleTree(*child, rows, children, path); !ok) return ok;
  }
  // Removed on the way back up, so a device that appears on separate branches is not mistaken for
  // a cycle.
  path.erase(device.DeviceID());
  device.SetSubDevices(std::move(list));
  return Ok();
}

Result<types::DevicesList> DeviceStorage::GetDevicesBySegment(int64_t segment_id) {
  // A flat list: the devices of the segment are returned without their sub-device trees.
  auto rows = pool_->Query(
      Select("INNER JOIN segment_relation sr on sr.device_id=d.id WHERE sr.segment_id=$1"),
      {segment_id}, query_timeout_);
  if (!rows) return Wrap("unable to get devices", rows.error());
  types::DevicesList list;
  for (int i = 0; i < rows->Size(); ++i) {
    auto read = ReadDevice(*rows, i);
    if (!read) return Wrap("unable to get devices", read.error());
    list.push_back(std::move(*read));
  }
  return list;
}

Result<types::DeviceStates> DeviceStorage::GetDevicesStates() {
  QueryLog q(*logger_, "get_devices_states");
  auto rows = pool_->Query("SELECT device_last_state, id FROM devices", {}, query_timeout_);
  if (!rows) return Wrap("couldn't get devices states", rows.error());
  types::DeviceStates states;
  for (int i = 0; i < rows->Size(); ++i) {
    auto id = rows->Int(i, 1);
    auto state = rows->Text(i, 0);
    if (!id) logger_->Error("Incorrect value for id");
    if (!state) logger_->Error("Incorrect value for state");
    // A NULL id or state in any row fails the whole read after logging which value was missing.
    if (!id || !state) return Wrap("couldn't get devices states", kErrIncorrectValue);
    states.emplace(*id, types::State(*state));
  }
  return states;
}

Status DeviceStorage::PutOne(Runner& runner, types::Device& device) {
  QueryLog q(*logger_, "put_device");
  types::BaseDevice& base = device.GetBaseDevice();
  boost::json::object params;
  std::optional<std::string> params_json;
  // Params are only written when the kind produces them; otherwise the variants without
  // device_params leave the stored params alone.
  if (device.ParamsToJson(params)) {
    auto encrypted = cipher_->EncryptParams(boost::json::serialize(params));
    if (!encrypted) return Fail(encrypted.error());
    params_json = std::move(*encrypted);
  }
  const int64_t timeout_ns = base.ConnectionTimeout.count();
  const std::string type = device.Type();
  std::string_view sql;
  Params args;
  // A non-zero id upserts that exact row, while a zero id inserts a new row and takes the id the
  // database assigns.
  if (base.ID != 0) {
    // The state is always written as unknown, which an existing row ignores because the upsert
    // keeps its stored device_last_state.
    args = {base.ID,
            base.Description,
            timeout_ns,
            base.ParentDeviceID,
            types::states::kUnknown.str(),
            base.ServiceMode,
            base.AlarmsDisabled,
            type};
    sql = params_json ? kInsertWithIdParams : kInsertWithId;
  } else {
    args = {base.Description,
            timeout_ns,
            base.ParentDeviceID,
            types::states::kUnknown.str(),
            base.ServiceMode,
            base.AlarmsDisabled,
            type};
    sql = params_json ? kInsertNewParams : kInsertNew;
  }
  // The append order matches the placeholders: the params, when present, come right after the
  // type, then the three trailing fields.
  if (params_json) args.emplace_back(*params_json);
  args.emplace_back(base.MainParentID);
  args.emplace_back(base.DeviceInternalAddr);
  args.emplace_back(base.MainDeviceDescription);

  auto rows = runner.Query(sql, args, query_timeout_);
  if (!rows) return Fail(rows.error());
  auto id = rows->Int(0, 0);
  if (!id) return Fail("no id returned");
  // The id is written back into the device, so PutTree can give it to the children as their parent
  // id.
  base.ID = *id;

  // Only a top-level device pushes its description to every row whose main_parent_id names it.
  if (base.ParentDeviceID == 0) {
    // Through the same runner: inside a schema update the transaction already holds these rows.
    auto updated =
        runner.Query(kUpdateChildDescriptions, {base.Description, base.ID}, query_timeout_);
    if (!updated) return Wrap("unable to update childs devices description", updated.error());
    logger_->Debug("set child devices description result: " + updated->CommandStatus());
  }
  return Ok();
}

// Depth first, parent before children. The first failure stops the walk, and rows written before
// it stay unless the runner is a transaction that is rolled back.
Status DeviceStorage::PutTree(Runner& runner, types::Device& device) {
  if (auto ok = PutOne(runner, device); !ok) return Wrap("couldn't add device", ok.error());
  for (const auto& sub : device.GetSubDevices()) {
    if (!sub) continue;
    // Each child's parent id is overwritten with the id its parent just received, so new subtrees
    // link up even when the parent was new.
    sub->GetBaseDevice().ParentDeviceID = device.DeviceID();
    if (auto ok = PutTree(runner, *sub); !ok) return Wrap("couldn't put sub devices", ok.error());
  }
  return Ok();
}

Status DeviceStorage::PutDevice(const types::DevicePtr& device) {
  if (!device) return Fail("incorrect base device");
  // Runs straight on the pool with no transaction, so each statement commits on its own.
  return PutTree(*pool_, *device);
}

Status DeviceStorage::UpdateDeviceSchema(const types::DevicePtr& device, const IDs& removed) {
  if (!device) return Fail("incorrect base device");
  auto fields = [&] {
    return log::Fields{{"device_id", static_cast<long long>(device->DeviceID())}};
  };
  // The put and the deletions share this one transaction, so either all of them are stored or
  // none.
  auto tx = pool_->Begin(kBeginSchemaUpdate, query_timeout_);
  if (!tx) return Wrap("unable to begin tx", tx.error());

  // A failed rollback is logged, but the caller always receives the original cause.
  auto rollback = [&](const Error& cause) -> Status {
    if (auto ok = tx->Rollback(query_timeout_); ok) {
      logger_->Warn("transaction rollback successfully", fields());
    } else {
      auto f = fields();
      f.emplace_back("error", ok.error());
      logger_->Error("unable to rollback transaction", f);
    }
    return Fail(cause);
  };

  if (auto ok = PutTree(*tx, *device); !ok) {
    return rollback(Error::Wrap("unable to put device", ok.error()));
  }
  if (!removed.empty()) {
    // The deletions run after the put, within the same transaction.
    auto deleted = tx->Query(kDeleteWithChildren, {removed}, query_timeout_);
    if (!deleted) return rollback(Error::Wrap("unable to delete devices", deleted.error()));
    logger_->Debug("delete devices result: " + deleted->CommandStatus(), fields());
  }
  // A commit that fails leaves nothing stored, so the caller must hear of it.
  if (auto ok = tx->Commit(query_timeout_); !ok) {
    auto f = fields();
    f.emplace_back("error", ok.error());
    logger_->Error("unable to commit transaction", f);
    return Wrap("unable to commit tx", ok.error());
  }
  logger_->Debug("transaction commit successfully", fields());
  return Ok();
}

Status DeviceStorage::UpdateDeviceState(int64_t id, const types::State& state,
                                        std::string_view description) {
  QueryLog q(*logger_, "update_device_state");
  auto rows = pool_->Query(
      "UPDATE devices SET device_last_state=$1, state_description=$2, last_state_ts=now(), "
      "alarm_active=$3 WHERE id = $4",
      {state.str(), description, state.MustBeManuallySwitched(), id}, query_timeout_);
  if (!rows) return Wrap("couldn't add device", rows.error());
  return Ok();
}

Status DeviceStorage::DeactivateAlarm(int64_t id) {
  QueryLog q(*logger_, "deactivate_alarm");
  // UNION (not UNION ALL) ends both walks even on a damaged, cyclic parent chain.
  auto rows = pool_->Query(
      "WITH RECURSIVE up AS ("
      "SELECT id, parent_device_id FROM devices WHERE id = $1 "
      "UNION SELECT d.id, d.parent_device_id FROM devices d JOIN up ON d.id = up.parent_device_id"
      "), down AS ("
      "SELECT id FROM devices WHERE id = $1 "
      "UNION SELECT d.id FROM devices d JOIN down ON d.parent_device_id = down.id"
      ") UPDATE devices SET alarm_active = false, device_last_state = $2 "
      "WHERE id IN (SELECT id FROM up UNION SELECT id FROM down)",
      {id, types::states::kUnknown.str()}, query_timeout_);
  if (!rows) return Wrap("couldn't deactivate alarm", rows.error());
  return Ok();
}

Status DeviceStorage::DeleteDevice(int64_t id) {
  QueryLog q(*logger_, "delete_device");
  // Unlike DeleteDevicesByIDs, this walks the whole subtree below the id and removes every level.
  auto rows = pool_->Query(
      "WITH RECURSIVE rec AS (SELECT id FROM devices WHERE id = $1 "
      "UNION SELECT d.id FROM devices d JOIN rec ON d.parent_device_id = rec.id) "
      "delete from devices d2 where id in (select id from rec)",
      {id}, query_timeout_);
  if (!rows) return Wrap("couldn't delete device", rows.error());
  return Ok();
}

Status DeviceStorage::DeleteDevicesByIDs(const IDs& ids) {
  // An empty list returns Ok without running any query.
  if (ids.empty()) return Ok();
  auto rows = pool_->Query(kDeleteWithChildren, {ids}, query_timeout_);
  if (!rows) return Wrap("couldn't delete devices", rows.error());
  return Ok();
}

Result<bool> DeviceStorage::DeviceExists(int64_t id) {
  QueryLog q(*logger_, "check_device_exists");
  auto rows =
      pool_->Query("SELECT device_last_state FROM devices WHERE ID=$1", {id}, query_timeout_);
  if (!rows) return Wrap("couldn't check device exists", rows.error());
  // Existence is the same as the row being present, whatever its state.
  return rows->Size() > 0;
}

Result<types::DevicePtr> DeviceStorage::GetMainParentDeviceByChildID(int64_t child_id) {
  // Walks up from the child to the first row with no parent; a top-level id finds itself, and a
  // cycle with no root finds nothing.
  auto rows = pool_->Query(
      "WITH RECURSIVE up AS ("
      "SELECT id, parent_device_id FROM devices WHERE id = $1 "
      "UNION SELECT d.id, d.parent_device_id FROM devices d JOIN up ON d.id = up.parent_device_id"
      ") SELECT id FROM up WHERE parent_device_id IS NULL OR parent_device_id = 0 LIMIT 1",
      {child_id}, query_timeout_);
  if (!rows) return Wrap("couldn't get main parent device", rows.error());
  if (rows->Size() == 0) return Wrap("couldn't get main parent device", kErrDeviceNotFound);
  // The root is read again through GetDevice, so it comes back with its full sub-device tree.
  return GetDevice(rows->Int(0, 0).value_or(0));
}

}  // namespace norvane::storage::db
