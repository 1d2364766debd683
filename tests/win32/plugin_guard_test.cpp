// The transaction guard in this process: it takes access violations only,
// leaves the thread's handler chain as it found it, and lets every other
// exception reach the handlers outside it.
#include <gtest/gtest.h>

#include "plugin/transaction_guard.h"

namespace {

constexpr DWORD kOtherException = 0xE0424242;

void* HandlerChainHead() {
  void* head = nullptr;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

// Volatile, so that the compiler keeps every store where the code has it,
// around the faulting instruction.
struct Probe {
  volatile int reached = 0;     // set before the fault
  volatile bool after = false;  // set if the code after the fault ran
};

void Returns(void* context) { static_cast<Probe*>(context)->reached = 1; }

void WritesThroughNull(void* context) {
  auto& probe = *static_cast<Probe*>(context);
  probe.reached = 1;
  volatile int* volatile nowhere = nullptr;
  *nowhere = 9191;
  probe.after = true;
}

void ReadsUnmappedMemory(void* context) {
  auto& probe = *static_cast<Probe*>(context);
  probe.reached = 1;
  const volatile int* volatile unmapped = reinterpret_cast<const volatile int*>(0x10);
  probe.reached = probe.reached + *unmapped;
  probe.after = true;
}

void RaisesOther(void* context) {
  static_cast<Probe*>(context)->reached = 1;
  RaiseException(kOtherException, 0, 0, nullptr);
  static_cast<Probe*>(context)->after = true;
}

void DividesByZero(void* context) {
  static_cast<Probe*>(context)->reached = 1;
  volatile int zero = 0;
  static_cast<Probe*>(context)->reached = 1000 / zero;
  static_cast<Probe*>(context)->after = true;
}

TEST(PluginGuard, NormalCallRunsOnceAndReportsNoFault) {
  void* const head = HandlerChainHead();
  Probe probe;
  EXPECT_FALSE(velmora::RunGuarded(Returns, &probe));
  EXPECT_EQ(probe.reached, 1);
  EXPECT_EQ(HandlerChainHead(), head);
}

TEST(PluginGuard, AccessViolationsAreCaughtAndTheChainRestored) {
  void* const head = HandlerChainHead();
  for (const velmora::GuardedFunction function : {WritesThroughNull, ReadsUnmappedMemory}) {
    // Many times over: a guard that left a frame or stack behind would
    // show it here.
    for (int i = 0; i < 500; ++i) {
      Probe probe;
      ASSERT_TRUE(velmora::RunGuarded(function, &probe));
      ASSERT_EQ(probe.reached, 1);
      ASSERT_FALSE(probe.after);
      ASSERT_EQ(HandlerChainHead(), head);
    }
  }
}

struct Nested {
  explicit Nested(velmora::GuardedFunction function) : inner(function) {}
  velmora::GuardedFunction inner;
  Probe probe;
  bool innerCaught = false;
  bool innerReturned = false;
};

void RunsInnerGuard(void* context) {
  auto& nested = *static_cast<Nested*>(context);
  nested.innerCaught = velmora::RunGuarded(nested.inner, &nested.probe);
  nested.innerReturned = true;
}

// The guard declines other exceptions: the frame outside it sees them, and
// the guarded call's rest does not run.
TEST(PluginGuard, OtherExceptionsPassToTheFrameOutside) {
  void* const head = HandlerChainHead();
  const struct {
    velmora::GuardedFunction function;
    DWORD code;
  } cases[] = {{RaisesOther, kOtherException}, {DividesByZero, EXCEPTION_INT_DIVIDE_BY_ZERO}};
  for (const auto& c : cases) {
    Nested nested{c.function};
    EXPECT_TRUE(velmora::RunCatching(c.code, RunsInnerGuard, &nested));
    EXPECT_EQ(nested.probe.reached, 1);
    EXPECT_FALSE(nested.probe.after);
    EXPECT_FALSE(nested.innerReturned);
    EXPECT_EQ(HandlerChainHead(), head);
  }
}

// An access violation under two guards is taken by the inner one; the
// outer one sees a normal return.
TEST(PluginGuard, InnermostGuardTakesTheAccessViolation) {
  void* const head = HandlerChainHead();
  Nested nested{WritesThroughNull};
  EXPECT_FALSE(velmora::RunGuarded(RunsInnerGuard, &nested));
  EXPECT_TRUE(nested.innerCaught);
  EXPECT_TRUE(nested.innerReturned);
  EXPECT_EQ(HandlerChainHead(), head);
}

}  // namespace
