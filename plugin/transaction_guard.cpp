// The guard is a hand-built structured exception frame, because mingw's
// i686 compiler has no __try/__except: an EXCEPTION_REGISTRATION_RECORD is
// pushed on the thread's handler chain (fs:0, the first word of the TIB), a
// resume point is taken with setjmp, and the frame's handler jumps back to
// it for the one exception code it accepts, after unwinding the frames that
// lie above it. For every other code, and while unwinding, the handler
// declines, so the search goes on to the caller's frames.
#include "plugin/transaction_guard.h"

namespace velmora {
namespace {

// The registration record must come first: the system hands the handler the
// address of the record, and the handler finds the rest of the frame there.
struct GuardFrame {
  EXCEPTION_REGISTRATION_RECORD registration;
  DWORD exceptionCode;
  void* resume[5];  // __builtin_setjmp's buffer: five words
};

// The head of the thread's handler chain: the first word of the TIB, at
// fs:0. The memory clobber keeps the frame's stores before the write.
EXCEPTION_REGISTRATION_RECORD* HandlerChainHead() {
  EXCEPTION_REGISTRATION_RECORD* head = nullptr;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void SetHandlerChainHead(EXCEPTION_REGISTRATION_RECORD* head) {
  asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

EXCEPTION_DISPOSITION NTAPI GuardHandler(EXCEPTION_RECORD* record, void* establisherFrame, CONTEXT*,
                                         void*) {
  constexpr DWORD kUnwinding = EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND;
  auto* frame = static_cast<GuardFrame*>(establisherFrame);
  if ((record->ExceptionFlags & kUnwinding) != 0 || record->ExceptionCode != frame->exceptionCode) {
    return ExceptionContinueSearch;
  }
  // Let the frames registered above this one (the dispatcher's own, any of
  // the guarded code's) clean up and leave the chain; RtlUnwind returns
  // here with the chain's head at this frame.
  RtlUnwind(&frame->registration, nullptr, record, nullptr);
  __builtin_longjmp(frame->resume, 1);
}

}  // namespace

bool RunCatching(DWORD exceptionCode, GuardedFunction function, void* context) {
  GuardFrame frame{};
  frame.exceptionCode = exceptionCode;
  frame.registration.Handler = GuardHandler;
  frame.registration.Next = HandlerChainHead();
  // The frame is live from here until the chain's head is put back below,
  // on both paths.
  SetHandlerChainHead(&frame.registration);
  bool caught = false;
  if (__builtin_setjmp(frame.resume) == 0) {
    function(context);
  } else {
    caught = true;
  }
  SetHandlerChainHead(frame.registration.Next);
  return caught;
}

}  // namespace velmora
