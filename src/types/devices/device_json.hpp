#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>
#include <string>

#include "types/devices/action.hpp"
#include "types/devices/device.hpp"
#include "util/error.hpp"

/// JSON forms of the device records. Kept apart from device.hpp so that Boost.JSON stays out of
/// the headers most of the code includes.
namespace norvane::types {

/// The common keys of a device document; "subdevices" holds each sub-device's whole document.
/// Everything is allocated from `sp`.
boost::json::object ToJson(const BaseDevice& device, boost::json::storage_ptr sp = {});
/// A whole device document: the common keys, the kind's parameters and display members beside
/// them, and the sub-devices recursively.
boost::json::object DeviceToJson(const Device& device, boost::json::storage_ptr sp = {});
/// A list as an array of whole device documents.
boost::json::array ToJson(const DevicesList& devices, boost::json::storage_ptr sp = {});

/// DeviceToJson as JSON text, built without an allocation per member: the form of answers.
std::string DeviceJsonText(const Device& device);
/// ToJson of a list as JSON text.
std::string DevicesJsonText(const DevicesList& devices);

/// Reads the common keys into `out`. Members that are absent keep their values, and
/// "subdevices" is ignored: sub-devices never come from client input.
Status FromJson(const boost::json::value& value, BaseDevice& out);

boost::json::object ToJson(const DeviceEventParameters& params);
Status FromJson(const boost::json::value& value, DeviceEventParameters& out);

boost::json::object ToJson(const SupportedCommand& command);
Status FromJson(const boost::json::value& value, SupportedCommand& out);

/// {"action": ...}; DeviceID comes from the request path, not from JSON.
boost::json::object ToJson(const ActionRequest& request);
Status FromJson(const boost::json::value& value, ActionRequest& out);

boost::json::object ToJson(const ActionResponse& response);
Status FromJson(const boost::json::value& value, ActionResponse& out);

}  // namespace norvane::types
