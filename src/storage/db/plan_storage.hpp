/*
 * Declares PlanStorage, the PlansStorage implementation backed by a shared Pool, together with its
 * private row readers and statement helper.
 */
#pragma once

#include <memory>

#include "log/logger.hpp"
#include "storage/db/pool.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::db {

/// Floor plans, their backgrounds and the objects placed on them.
class PlanStorage final : public storage::PlansStorage {
 public:
  // A null logger is replaced by a discarding one; query_timeout bounds each statement, including
  // time spent waiting for a connection.
  PlanStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger, Duration query_timeout);

  Result<std::optional<types::Plan>> GetPlan(int64_t id) override;
  Result<std::vector<types::Plan>> GetPlans() override;
  Result<std::vector<types::PlanObject>> GetPlanObjects(int64_t plan_id) override;
  // Writes the database's id back into plan.ID.
  Status PutPlan(types::Plan& plan) override;
  // Writes the database's id back into object.ID and links the object to plan_id.
  Status PutPlanObject(types::PlanObject& object, int64_t plan_id) override;
  Status SetPlanBackgroundImage(int64_t plan_id, const types::Background& background) override;
  Status RemovePlan(int64_t id) override;
  Status RemovePlanObjectByID(int64_t object_id) override;
  Status RemovePlanObjectsByObjectIDAndType(std::string_view type, int64_t object_id) override;
  Status RemovePlanObjectsByPlanID(int64_t plan_id) override;

 private:
  // Column positions follow kSelectPlans; the readers fail on NULL required columns.
  Result<types::Plan> ReadPlan(const Rows& rows, int row) const;
  Result<types::PlanObject> ReadObject(const Rows& rows, int row) const;
  // Shared path for statements whose rows are not used.
  Status Exec(std::string_view name, std::string_view context, std::string_view sql,
              const Params& params);

  // Shared with other users of the pool, which is kept alive as long as this storage.
  std::shared_ptr<Pool> pool_;
  log::LoggerPtr logger_;
  Duration query_timeout_;
};

}  // namespace norvane::storage::db
