/*
 * Implements the plans storage over a shared Pool, one SQL statement per call, each bounded by
 * query_timeout_ and timed by a QueryLog named after the operation. Reads run one of the two
 * SELECT texts below and turn each row into a type through ReadPlan or ReadObject. Those readers
 * index columns by position, so the column order in kSelectPlans and kSelectObjects must stay as
 * they expect. Writes are upserts that write the id chosen by the database back into the caller's
 * object. Statements whose rows are not needed go through Exec.
 */
#include "storage/db/plan_storage.hpp"

#include <boost/json.hpp>

#include "storage/db/query_log.hpp"

namespace norvane::storage::db {
namespace {

// The left join keeps plans that have no background; for them columns 5 to 9 come back NULL.
constexpr std::string_view kSelectPlans =
    "SELECT p.id, p.name, p.description, p.created, p.updated, pb.filename, pb.original_filename, "
    "pb.width, pb.height, pb.added_at FROM plans p left join plans_backgrounds pb on p.id = "
    "pb.plan_id";
constexpr std::string_view kSelectObjects =
    "SELECT id, name, obj_type, obj_id, obj_params, visual_type, created, updated FROM "
    "plans_objects WHERE parent_plan_id=$1";

}  // namespace

PlanStorage::PlanStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger, Duration query_timeout)
    : pool_(std::move(pool)),
      logger_(logger ? std::move(logger) : log::Discard()),
      query_timeout_(query_timeout) {}

// Each required column is checked in the listed order, and the first NULL one is logged by name
// and ends the read with kErrIncorrectValue. Other NULL columns fall back to zero values.
Result<types::Plan> PlanStorage::ReadPlan(const Rows& rows, int row) const {
  static constexpr std::pair<int, std::string_view> kRequired[] = {
      {0, "Incorrect value for id"},
      {2, "Incorrect value for description"},
      {1, "Incorrect value for name"}};
  for (const auto& [column, message] : kRequired) {
    if (rows.IsNull(row, column)) {
      logger_->Error(message);
      return Fail(kErrIncorrectValue);
    }
  }
  types::Plan plan;
  plan.ID = rows.Int(row, 0).value_or(0);
  plan.Name = rows.Text(row, 1).value_or("");
  plan.Description = rows.Text(row, 2).value_or("");
  plan.CreatedAt = rows.Time(row, 3).value_or(TimePoint{});
  plan.UpdatedAt = rows.Time(row, 4).value_or(TimePoint{});
  // A NULL filename means the join found no background row, so plan.Background is left unset.
  if (auto filename = rows.Text(row, 5)) {
    types::Background bg;
    bg.Filename = *filename;
    bg.OriginalFilename = rows.Text(row, 6).value_or("");
    bg.Width = static_cast<int>(rows.Int(row, 7).value_or(0));
    bg.Height = static_cast<int>(rows.Int(row, 8).value_or(0));
    bg.AddedAt = rows.Time(row, 9).value_or(TimePoint{});
    plan.Background = std::move(bg);
  }
  return plan;
}

Result<std::optional<types::Plan>> PlanStorage::GetPlan(int64_t id) {
  QueryLog q(*logger_, "get_plan");
  const std::string context = "unable to get plan with id " + std::to_string(id);
  // The filter is appended to the shared SELECT, so GetPlan and GetPlans decode rows the same way.
  auto rows = pool_->Query(std::string(kSelectPlans) + " WHERE p.id=$1", {id}, query_timeout_);
  if (!rows) return Wrap(context, rows.error());
  // An unknown id is not an error: the call succeeds with an empty optional.
  if (rows->Size() == 0) return std::optional<types::Plan>{};
  auto plan = ReadPlan(*rows, 0);
  if (!plan) return Wrap(context, plan.error());
  return std::optional<types::Plan>(std::move(*plan));
}

Result<std::vector<types::Plan>> PlanStorage::GetPlans() {
  QueryLog q(*logger_, "get_all_plans");
  auto rows = pool_->Query(kSelectPlans, {}, query_timeout_);
  if (!rows) return Wrap("unable to get all plans", rows.error());
  std::vector<types::Plan> plans;
  // A single bad row fails the whole call; no partial list is returned.
  for (int i = 0; i < rows->Size(); ++i) {
    auto plan = ReadPlan(*rows, i);
    if (!plan) return Wrap("unable to get all plans", plan.error());
    plans.push_back(std::move(*plan));
  }
  return plans;
}

Result<types::PlanObject> PlanStorage::ReadObject(const Rows& rows, int row) const {
  types::PlanObject object;
  boost::system::error_code ec;
  // A NULL obj_params reads as the text "null", which parses to a JSON null and leaves Params
  // empty; any other non-object value fails the read.
  boost::json::value params = boost::json::parse(rows.Text(row, 4).value_or("null"), ec);
  if (ec || !(params.is_object() || params.is_null())) {
    Error cause(ec ? ec.message() : "obj_params is not an object");
    logger_->Error("unable to unmarshal params", {{"error", cause}});
    return Wrap("unable to unmarshal params", cause);
  }
  if (params.is_object()) {
    object.Params = std::make_shared<const boost::json::object>(std::move(params.as_object()));
  }
  // Params are parsed before these checks, so a row with broken params and a NULL id reports the
  // params error.
  static constexpr std::pair<int, std::string_view> kRequired[] = {
      {0, "Incorrect value for id"},         {3, "Incorrect value for objID"},
      {1, "Incorrect value for name"},       {2, "Incorrect value for objType"},
      {6, "Incorrect value for created"},    {7, "Incorrect value for updated"},
      {5, "Incorrect value for visualType"},
  };
  for (const auto& [column, message] : kRequired) {
    if (rows.IsNull(row, column)) {
      logger_->Error(message);
      return Fail(kErrIncorrectValue);
    }
  }
  object.ID = rows.Int(row, 0).value_or(0);
  object.Name = rows.Text(row, 1).value_or("");
  object.Type = rows.Text(row, 2).value_or("");
  object.ObjectID = rows.Int(row, 3).value_or(0);
  object.VisualType = rows.Text(row, 5).value_or("");
  object.Created = rows.Time(row, 6).value_or(TimePoint{});
  object.Updated = rows.Time(row, 7).value_or(TimePoint{});
  return object;
}

Result<std::vector<types::PlanObject>> PlanStorage::GetPlanObjects(int64_t plan_id) {
  QueryLog q(*logger_, "get_plan_objects");
  auto rows = pool_->Query(kSelectObjects, {plan_id}, query_timeout_);
  if (!rows) return Wrap("unable to get plan objects", rows.error());
  std::vector<types::PlanObject> objects;
  for (int i = 0; i < rows->Size(); ++i) {
    auto object = ReadObject(*rows, i);
    if (!object) return Wrap("unable to get plan objects", object.error());
    objects.push_back(std::move(*object));
  }
  return objects;
}

// With a non-zero ID the plan is inserted under that id or overwrites the existing row; with ID 0
// the database assigns the id. Either way RETURNING id is written back into plan.ID.
Status PlanStorage::PutPlan(types::Plan& plan) {
  QueryLog q(*logger_, "put_plan");
  // Starts as an empty Rows so either branch below can assign into it.
  Result<Rows> rows = Rows{};
  if (plan.ID != 0) {
    rows = pool_->Query(
        "INSERT INTO plans (id, description, \"name\", updated) VALUES ($1, $2, $3, now()) "
        "ON CONFLICT (id) DO UPDATE SET id = EXCLUDED.id, description = EXCLUDED.description, "
        "\"name\" = EXCLUDED.\"name\", updated = EXCLUDED.updated RETURNING id",
        {plan.ID, plan.Description, plan.Name}, query_timeout_);
  } else {
    rows = pool_->Query(
        "INSERT INTO plans (description, \"name\", created, updated) "
        "VALUES ($1, $2, now(), now()) RETURNING id",
        {plan.Description, plan.Name}, query_timeout_);
  }
  if (!rows) return Wrap("unable to put plan", rows.error());
  // If no row came back, plan.ID keeps its previous value.
  plan.ID = rows->Int(0, 0).value_or(plan.ID);
  return Ok();
}

Status PlanStorage::PutPlanObject(types::PlanObject& object, int64_t plan_id) {
  QueryLog q(*logger_, "put_plan_object");
  // Without Params the text "null" is stored, which ReadObject turns back into empty Params.
  std::string params = object.Params ? boost::json::serialize(*object.Params) : "null";
  Result<Rows> rows = Rows{};
  if (object.ID != 0) {
    rows = pool_->Query(
        "INSERT INTO plans_objects (id, \"name\", obj_type, obj_id, obj_params, parent_plan_id, "
        "visual_type, updated) VALUES ($1, $2, $3, $4, $5, $6, $7, now()) "
        "ON CONFLICT (id) DO UPDATE SET id = EXCLUDED.id, \"name\" = EXCLUDED.\"name\", "
        "obj_type = EXCLUDED.obj_type, obj_id = EXCLUDED.obj_id, "
        "obj_params = EXCLUDED.obj_params, parent_plan_id = EXCLUDED.parent_plan_id, "
        "visual_type = EXCLUDED.visual_type, updated = EXCLUDED.updated RETURNING id",
        {object.ID, object.Name, object.Type, object.ObjectID, params, plan_id, object.VisualType},
        query_timeout_);
  } else {
    rows = pool_->Query(
        "INSERT INTO plans_objects (\"name\", obj_type, obj_id, obj_params, parent_plan_id, "
        "visual_type, created) VALUES ($1, $2, $3, $4, $5, $6, now()) RETURNING id",
        {object.Name, object.Type, object.ObjectID, params, plan_id, object.VisualType},
        query_timeout_);
  }
  if (!rows) return Wrap("unable to put plan object", rows.error());
  // The id from RETURNING replaces object.ID; for a new object this is the id the database
  // assigned.
  object.ID = rows->Int(0, 0).value_or(object.ID);
  return Ok();
}

// Upserts on plan_id, so each plan keeps one background and a new image replaces the old row and
// refreshes added_at.
Status PlanStorage::SetPlanBackgroundImage(int64_t plan_id, const types::Background& background) {
  return Exec("put_plan_background", "unable to update plan background image",
              "INSERT INTO plans_backgrounds (filename, original_filename, width, height, "
              "added_at, plan_id) VALUES ($1, $2, $3, $4, now(), $5) ON CONFLICT (plan_id) DO "
              "UPDATE SET filename = EXCLUDED.filename, original_filename = "
              "EXCLUDED.original_filename, width = EXCLUDED.width, height = EXCLUDED.height, "
              "added_at = now()",
              {background.Filename, background.OriginalFilename, background.Width,
               background.Height, plan_id});
}

Status PlanStorage::RemovePlan(int64_t id) {
  return Exec("remove_plan", "unable to remove plan", "DELETE FROM plans WHERE id = $1", {id});
}

Status PlanStorage::RemovePlanObjectByID(int64_t object_id) {
  return Exec("remove_plan_objects_by_id", "unable to delete plan object by ID",
              "DELETE FROM plans_objects WHERE id = $1", {object_id});
}

Status PlanStorage::RemovePlanObjectsByPlanID(int64_t plan_id) {
  return Exec("remove_plan_objects_by_plan_id", "unable to delete plan objects by plan ID",
              "DELETE FROM plans_objects WHERE parent_plan_id = $1", {plan_id});
}

Status PlanStorage::RemovePlanObjectsByObjectIDAndType(std::string_view type, int64_t object_id) {
  constexpr std::string_view kContext = "unable to delete plan object by id and type";
  // For devices the recursive query gathers the device and every descendant through
  // parent_device_id. Plan objects of this type that point at any of them are deleted.
  if (type == types::plan_object_types::kDevice) {
    return Exec("remove_plan_objects_by_object_id_and_type", kContext,
                "WITH RECURSIVE rec AS (SELECT id FROM devices WHERE id = $1 "
                "UNION SELECT d.id FROM devices d JOIN rec ON d.parent_device_id = rec.id) "
                "DELETE FROM plans_objects WHERE obj_type=$2 and obj_id in (select id from rec)",
                {object_id, type});
  }
  if (type == types::plan_object_types::kSegment || type == types::plan_object_types::kTeleport) {
    return Exec("remove_plan_objects_by_object_id_and_type", kContext,
                "DELETE FROM plans_objects WHERE obj_id = $1 AND obj_type=$2", {object_id, type});
  }
  // Any other type runs no statement and fails with kErrUnknownDeviceType.
  return Wrap(kContext, kErrUnknownDeviceType);
}

// Runs a statement for its effect only; the returned rows are dropped and only the failure is
// wrapped with `context`.
Status PlanStorage::Exec(std::string_view name, std::string_view context, std::string_view sql,
                         const Params& params) {
  QueryLog q(*logger_, std::string(name));
  if (auto rows = pool_->Query(sql, params, query_timeout_); !rows) {
    return Wrap(context, rows.error());
  }
  return Ok();
}

}  // namespace norvane::storage::db
