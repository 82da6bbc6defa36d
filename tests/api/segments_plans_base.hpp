/*
 * Builds, for each test, a cache over the suite's database, a segment processor on that cache and
 * an empty image directory, then an ApiProcessor from them through Make. Tests may call Make again
 * with other options, a monitoring controller or a storage without the cache, and replace api_.
 * The static helpers write segments and read plan objects through db_, so they bypass cache_.
 * TearDown drops api_ before deleting the directory, and Outcome turns a result into "ok" or its
 * error type for comparisons.
 */
#pragma once

#include <boost/json.hpp>
#include <filesystem>

#include "api/api_test_base.hpp"
#include "processors/segments/segment_processor.hpp"
#include "storage/cache/cache.hpp"
#include "storage/filesystem/file_storage.hpp"

namespace norvane::testing {

/// The API processor wired for segments and plans as start-up wires it: the cache in front of
/// the suite's database, the real segment processor, and a plan image directory of its own.
class SegmentsPlansTest : public ApiTest {
 public:
  void SetUp() override {
    ApiTest::SetUp();
    cache_ = std::make_shared<storage::cache::Cache>(*db_, log::Discard());
    segments_ = processors::segments::New(cache_, log::Discard(), nullptr);
    // The directory name joins the process id and the test name, so tests do not share it. It is
    // removed first in case an earlier run left files behind.
    images_dir_ = std::filesystem::temp_directory_path() /
                  ("norvane-plans-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(images_dir_);
    auto images = storage::filesystem::FileStorage::New(
        {.WorkingDirectory = images_dir_.string(), .InitIfNotExists = true}, log::Discard());
    ASSERT_TRUE(images) << images.error().Message();
    images_ = std::move(*images);
    api_ = Make();
  }
  void TearDown() override {
    // The processor is released before its image directory is deleted.
    api_.reset();
    std::filesystem::remove_all(images_dir_);
    ApiTest::TearDown();
  }

  std::unique_ptr<api::ApiProcessor> Make(
      options::APIProcessorOptions options = {},
      std::shared_ptr<processors::monitoring::MonitoringController> monitoring = nullptr,
      std::shared_ptr<storage::Storage> storage = nullptr) {
    // Falls back to cache_ when no storage is given. Every processor made here logs to sink_ and
    // shares the fixture's images, segments and sessions.
    return std::make_unique<api::ApiProcessor>(
        api::ProcessorDeps{.Storage = storage ? storage : cache_,
                           .Logger = CaptureLogger(sink_),
                           .Options = std::move(options),
                           .Monitoring = std::move(monitoring),
                           .Images = images_,
                           .Segments = segments_,
                           .Sessions = sessions_});
  }

  static int64_t StoreSegment(const std::string& name, std::vector<int64_t> members) {
    types::Segment segment{.Name = name, .DeviceIDs = std::move(members)};
    auto stored = db_->SegmentsStorage().PutSegment(segment);
    EXPECT_TRUE(stored) << stored.error().Message();
    // Returns segment.ID as it stands after PutSegment. A failed put is recorded as a test failure
    // and still returns that value.
    return segment.ID;
  }

  static types::PlanObject Object(std::string_view type, int64_t target, std::string name,
                                  int64_t id = 0) {
    return types::PlanObject{
        .ID = id, .Name = std::move(name), .Type = std::string(type), .ObjectID = target};
  }

  /// The names of the plan's objects as stored, sorted.
  static std::vector<std::string> StoredObjectNames(int64_t plan_id) {
    auto objects = db_->PlansStorage().GetPlanObjects(plan_id);
    EXPECT_TRUE(objects) << objects.error().Message();
    std::vector<std::string> names;
    if (objects) {
      for (const auto& o : *objects) names.push_back(o.Name);
    }
    std::ranges::sort(names);
    return names;
  }

  /// The files of the plan image directory, sorted.
  std::vector<std::string> ImageFiles() const {
    std::vector<std::string> out;
    // Lists only the top level of the directory and sorts it, so tests can compare it with a
    // one-element vector or take its size.
    for (const auto& entry : std::filesystem::directory_iterator(images_dir_)) {
      out.push_back(entry.path().filename().string());
    }
    std::ranges::sort(out);
    return out;
  }

  static std::string Json(const auto& record) {
    return boost::json::serialize(types::ToJson(record));
  }

  std::shared_ptr<storage::cache::Cache> cache_;
  std::shared_ptr<processors::segments::SegmentProcessor> segments_;
  std::filesystem::path images_dir_;
  std::shared_ptr<storage::Filesystem> images_;
  std::unique_ptr<api::ApiProcessor> api_;
  const types::Session admin_ = SessionOf("admin");
};

/// The error type of a failed result, or "ok".
inline std::string Outcome(const auto& result) {
  // The error is reached through a pointer, so this works for any result whose error() returns a
  // pointer to an object with Type().
  return result ? std::string("ok") : result.error()->Type();
}

}  // namespace norvane::testing
