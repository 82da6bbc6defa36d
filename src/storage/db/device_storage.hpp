#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "log/logger.hpp"
#include "storage/db/password_cipher.hpp"
#include "storage/db/pool.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::db {

/// Makes an empty device of a kind; nullptr for an unknown kind.
using DeviceFactory = std::function<types::DevicePtr(std::string_view type)>;

/// Devices and their sub-device trees in the devices table. Controller passwords inside
/// device_params are kept encrypted.
class DeviceStorage final : public storage::DeviceStorage {
 public:
  /// Without a factory, the device kinds of the program are used.
  DeviceStorage(std::shared_ptr<Pool> pool, log::LoggerPtr logger, Duration query_timeout,
                std::shared_ptr<const PasswordCipher> cipher, DeviceFactory factory = {});

  Result<types::DevicePtr> GetDevice(int64_t id) override;
  Result<types::DevicesList> GetDevices() override;
  Result<types::DevicesList> GetDevicesBySegment(int64_t segment_id) override;
  Result<types::DeviceStates> GetDevicesStates() override;
  Status PutDevice(const types::DevicePtr& device) override;
  Status UpdateDeviceSchema(const types::DevicePtr& device, const IDs& removed) override;
  Status UpdateDeviceState(int64_t id, const types::State& state,
                           std::string_view description) override;
  Status DeactivateAlarm(int64_t id) override;
  Status DeleteDevice(int64_t id) override;
  Status DeleteDevicesByIDs(const IDs& ids) override;
  Result<bool> DeviceExists(int64_t id) override;
  Result<types::DevicePtr> GetMainParentDeviceByChildID(int64_t child_id) override;

 private:
  Result<types::DevicePtr> ReadDevice(const Rows& rows, int row) const;
  /// Row indexes of a tree's devices by parent id, in the order read.
  using ChildRows = std::map<int64_t, std::vector<int>>;
  /// Reads the whole sub-device tree below `device` and hands each device its children.
  Status LoadTree(types::Device& device);
  Status AssembleTree(types::Device& device, const Rows& rows, const ChildRows& children,
                      std::set<int64_t>& path) const;
  Status PutTree(Runner& runner, types::Device& device);
  Status PutOne(Runner& runner, types::Device& device);

  std::shared_ptr<Pool> pool_;
  log::LoggerPtr logger_;
  Duration query_timeout_;
  std::shared_ptr<const PasswordCipher> cipher_;
  DeviceFactory factory_;
};

}  // namespace norvane::storage::db
