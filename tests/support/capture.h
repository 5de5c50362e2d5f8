// Records what the library writes on the calling thread, through the output channel every
// progress and diagnostic line takes.
#pragma once

#include <memory>
#include <string>

#include "reg/core/output.h"

namespace reg::fixture {

namespace detail {
struct Capture {
  RecordingSink sink;
  out::Scope scope{sink};
};
inline std::unique_ptr<Capture>& active() {
  static std::unique_ptr<Capture> capture;
  return capture;
}
}  // namespace detail

// Starts recording (a capture already running is replaced).
inline void captureOutput() {
  detail::active().reset();
  detail::active() = std::make_unique<detail::Capture>();
}

// Stops recording and returns what was written since captureOutput().
inline std::string capturedOutput() {
  std::string text = detail::active() ? detail::active()->sink.text() : std::string();
  detail::active().reset();
  return text;
}

}  // namespace reg::fixture
