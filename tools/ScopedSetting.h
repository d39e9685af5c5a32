// A value set for one scope: a class-level setting or a class's static
// pointer takes a new value for the lifetime of the object and gets its
// previous value back when the object goes out of scope, however the scope
// ends.
#ifndef MORVEXTOOLS_SCOPEDSETTING_H
#define MORVEXTOOLS_SCOPEDSETTING_H

namespace morvex {

template <typename T>
class ScopedSetting {
 public:
  ScopedSetting(T& setting, T value) : fSetting(setting), fPrevious(setting) {
    fSetting = value;
  }
  ~ScopedSetting() { fSetting = fPrevious; }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  T& fSetting;
  T fPrevious;
};

}  // namespace morvex

#endif
