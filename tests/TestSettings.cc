// Linked into every test program: a listener of the test framework that
// saves the library's class-level settings before each test and restores
// them after it (testsupport::SettingsGuard), so that a test that fails
// halfway, or sets a switch and returns, leaves nothing for the next one.
#include <gtest/gtest.h>

#include <memory>

#include "TestSupport.h"

namespace {

class SettingsRestorer : public testing::EmptyTestEventListener {
 public:
  // A program that ends during a test (the library's fatal end, a death
  // test's child) destroys the framework, and this listener, after the
  // library's settings, in no fixed order: the guard then goes without
  // restoring them into objects that may be gone.
  ~SettingsRestorer() override {
    if (fGuard) fGuard->Dismiss();
  }
  void OnTestStart(const testing::TestInfo&) override {
    fGuard = std::make_unique<testsupport::SettingsGuard>();
  }
  void OnTestEnd(const testing::TestInfo&) override { fGuard.reset(); }

 private:
  std::unique_ptr<testsupport::SettingsGuard> fGuard;
};

// Appended before main runs the tests; the framework owns the listener.
const bool kInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SettingsRestorer);
  return true;
}();

}  // namespace
