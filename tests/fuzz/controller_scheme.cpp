// The reader of the controller's scheme and the checks that turn it into states.

#include "devices/q5/model/scheme.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvane;
  const std::string_view text = fuzz::Text(data, size);
  namespace model = devices::q5::model;
  if (auto scheme = model::ParseScheme(text)) {
    (void)scheme->Check();
    for (const auto& [id, circle] : scheme->Circles) {
      for (const auto& [number, device] : circle.Devices) (void)device.Check();
    }
  }
  if (auto port = model::ParsePort(text)) (void)port->Check();
  (void)model::ParseTime(text);
  return 0;
}
