#pragma once

#include <string_view>

#include "core/json.h"

namespace halvern {

// Where the back end's named events go ("chat:event", "local:progress").
// `emit` may be called from any thread; each transport delivers the events of one caller
// in the order they were emitted. Emitting never fails from the caller's point of view.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const ordered_json& payload) = 0;
};

}  // namespace halvern
