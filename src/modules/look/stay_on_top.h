#pragma once

namespace lumora {

// A window that floats above others and can step down for a while, so that a
// system prompt opened from one of its child windows is not hidden behind it.
class StayOnTopHost {
 public:
  virtual ~StayOnTopHost() = default;
  virtual void suspend_always_on_top() = 0;
  virtual void restore_always_on_top() = 0;
};

}  // namespace lumora
