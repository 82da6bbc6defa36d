// The JSON readers of every request body: the first byte picks the body, the rest is sent.

#include <boost/json/value.hpp>

#include "devices/factory.hpp"
#include "fuzz_target.hpp"
#include "types/commands/command.hpp"
#include "types/devices/action.hpp"
#include "types/devices/device_json.hpp"
#include "types/plans/plan.hpp"
#include "types/segments/segment.hpp"
#include "types/users/user.hpp"
#include "util/json.hpp"

namespace {

using namespace norvane;

// Default-constructs T and lets jsonio::Decode fill it. The result is discarded, because only a
// crash, leak or hang counts as a failure here.
template <class T>
void Decode(std::string_view body) {
  T record;
  (void)jsonio::Decode(body, record);
}

// As the device route reads it: the common keys, then the kind's parameters.
void DecodeDevice(std::string_view type, std::string_view body) {
  // An unknown type yields no device, and the input is simply skipped.
  auto device = devices::NewDeviceByType(type);
  if (!device) return;
  auto value = jsonio::Parse(body);
  if (!value) return;
  // The common keys are read onto a copy of the device's current base and written back before the
  // parameters are read from the same body. If the common keys fail, the parameters are never
  // read.
  types::BaseDevice base = device->GetBaseDevice();
  if (!types::FromJson(*value, base)) return;
  device->SetBaseDevice(std::move(base));
  (void)device->SetParamsFromBytes(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, so it is skipped.
  if (size == 0) return 0;
  const std::string_view body = fuzz::Text(data + 1, size - 1);
  namespace dt = types::device_types;
  // The first byte modulo 12 picks one of seven record readers (0 to 6) or five device kinds (7 to
  // 11). The default branch takes 11.
  switch (data[0] % 12) {
    case 0:
      Decode<types::LoginRequest>(body);
      break;
    case 1:
      Decode<types::NewUser>(body);
      break;
    case 2:
      Decode<types::User>(body);
      break;
    case 3:
      Decode<types::Segment>(body);
      break;
    case 4:
      Decode<types::Plan>(body);
      break;
    case 5:
      Decode<types::Command>(body);
      break;
    case 6:
      Decode<types::ActionRequest>(body);
      break;
    case 7:
      DecodeDevice(dt::kIcmp, body);
      break;
    case 8:
      DecodeDevice(dt::kQ5, body);
      break;
    case 9:
      DecodeDevice(dt::kQ5Circle, body);
      break;
    case 10:
      DecodeDevice(dt::kQ5CircleDeviceGx, body);
      break;
    default:
      DecodeDevice(dt::kQ5DevicePort, body);
      break;
  }
  return 0;
}
