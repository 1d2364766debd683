// A lock of the simulator's: a platform critical section, because the
// released simulator is built by the runtime that runs on Windows XP, which
// has no std::mutex. One owner, entered and left by a scope.
#pragma once

#include "common/win32_handles.h"

namespace ktn::sim {

class CriticalSection {
 public:
  CriticalSection() noexcept { InitializeCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  ~CriticalSection() { DeleteCriticalSection(&section_); }

  // Holds the section for its own lifetime.
  class Scope {
   public:
    explicit Scope(CriticalSection& lock) noexcept : section_(lock.section_) {
      EnterCriticalSection(&section_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { LeaveCriticalSection(&section_); }

   private:
    CRITICAL_SECTION& section_;
  };

 private:
  CRITICAL_SECTION section_;
};

}  // namespace ktn::sim
