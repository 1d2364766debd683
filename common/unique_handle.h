// One owner per platform handle: the handle is released exactly once, on
// every path, when its owner goes out of scope.
#pragma once

#include <utility>

namespace platform {

// Close is a callable object type whose operator() releases a valid handle.
// Empty is the value that means "no handle" for this kind.
template <typename Handle, typename Close, Handle Empty = Handle{}>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle h) noexcept : handle_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  Handle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != Empty; }

  // For platform calls that hand out a handle through a pointer.
  Handle* put() noexcept {
    reset();
    return &handle_;
  }

  Handle release() noexcept { return std::exchange(handle_, Empty); }

  void reset(Handle h = Empty) noexcept {
    Handle old = std::exchange(handle_, h);
    if (old != Empty) Close{}(old);
  }

 private:
  Handle handle_ = Empty;
};

}  // namespace platform
