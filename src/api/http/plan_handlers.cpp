/*
 * Handles the plan routes: each reads a path variable or a JSON or multipart body, calls one
 * processor operation and answers. A body that is missing or unparsable gets a 400 with a parse
 * error; a processor error gets a 500 through ServerError; success gets the plan's JSON or 204.
 */
#include <boost/json/array.hpp>

#include "api/http/handler_errors.hpp"
#include "api/http/handlers.hpp"
#include "api/http/multipart.hpp"
#include "util/json.hpp"

namespace norvane::api::http::handlers {
namespace {

constexpr std::string_view kBackgroundField = "background";

Response PlanResponse(const ApiResult<types::Plan>& plan) {
  if (!plan) return ServerError(plan.error());
  return JsonResponse(bhttp::status::ok, types::ToJson(*plan));
}

Response StatusResponse(const ApiStatus& st) {
  if (!st) return ServerError(st.error());
  return NoContent();
}

}  // namespace

Response GetPlans(Request& request) {
  auto plans = request.Processor().GetPlans(*request.Session());
  if (!plans) return ServerError(plans.error());
  boost::json::array list;
  for (const auto& plan : *plans) list.push_back(types::ToJson(plan));
  return JsonResponse(bhttp::status::ok, list);
}

Response PutPlan(Request& request) {
  // An empty body is refused before decoding.
  if (request.Body().empty()) return BadRequest(error_types::kParseError);
  types::Plan plan;
  if (!jsonio::Decode(request.Body(), plan)) return BadRequest(error_types::kParseError);
  return PlanResponse(request.Processor().PutPlan(*request.Session(), std::move(plan)));
}

Response GetPlan(Request& request) {
  // A non-numeric plan_id arrives as 0 and is passed on as such.
  return PlanResponse(request.Processor().GetPlan(*request.Session(), request.IntVar("plan_id")));
}

Response RemovePlan(Request& request) {
  return StatusResponse(request.Processor().RemovePlan(request.IntVar("plan_id")));
}

Response UploadPlanBackground(Request& request) {
  if (request.Body().empty()) return BadRequest(error_types::kParseError);
  // The whole body must be in memory; the boundary comes from the message's own Content-Type.
  auto form = MultipartForm::Parse(request.Message()[bhttp::field::content_type], request.Body());
  // A form error and a missing "background" file collapse into one error, so both give the same
  // 400.
  Result<const FormPart*> file = form ? form->File(kBackgroundField) : Fail(form.error());
  if (!file) {
    return BadRequest(error_types::kParseError,
                      "couldn't open multipart form file: " + file.error().Message());
  }
  // File returns only parts whose FileName is set, so it can be dereferenced; Data points into the
  // request body, which outlives this call.
  return StatusResponse(request.Processor().StorePlanBackgroundImage(
      request.IntVar("plan_id"), *(*file)->FileName, (*file)->Data));
}

Response RemovePlanObject(Request& request) {
  return StatusResponse(request.Processor().RemovePlanObject(request.IntVar("plan_obj_id")));
}

}  // namespace norvane::api::http::handlers
