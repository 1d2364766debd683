// Every owner of a platform handle in the project, one alias per handle
// kind, and the typed lookup of a module's exports. Both DLLs, the tools and
// the tests take their owners from here. Includes <winsock2.h> before
// <windows.h>, so it comes first among a file's Windows headers.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <msi.h>

#include <bit>

#include "common/unique_handle.h"

namespace platform {

struct CloseSocket {
  void operator()(SOCKET s) const noexcept { closesocket(s); }
};
using UniqueSocket = UniqueHandle<SOCKET, CloseSocket, INVALID_SOCKET>;

struct ReleaseCryptContext {
  void operator()(HCRYPTPROV h) const noexcept { CryptReleaseContext(h, 0); }
};
using UniqueCryptProvider = UniqueHandle<HCRYPTPROV, ReleaseCryptContext>;

struct DestroyCryptKey {
  void operator()(HCRYPTKEY h) const noexcept { CryptDestroyKey(h); }
};
using UniqueCryptKey = UniqueHandle<HCRYPTKEY, DestroyCryptKey>;

struct FreeModule {
  void operator()(HMODULE h) const noexcept { FreeLibrary(h); }
};
using UniqueModule = UniqueHandle<HMODULE, FreeModule>;

// Kernel objects that are either valid or null (processes, threads, pipes,
// events, files). CreateFileA fails with INVALID_HANDLE_VALUE instead:
// FileHandle turns that into the owner's empty value.
struct CloseKernelHandle {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using UniqueKernelHandle = UniqueHandle<HANDLE, CloseKernelHandle, nullptr>;

inline UniqueKernelHandle FileHandle(HANDLE h) noexcept {
  return UniqueKernelHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// A search of a folder's entries. FindFirstFileA fails with
// INVALID_HANDLE_VALUE: FindHandle turns that into the owner's empty value.
struct CloseFind {
  void operator()(HANDLE h) const noexcept { FindClose(h); }
};
using UniqueFind = UniqueHandle<HANDLE, CloseFind, nullptr>;

inline UniqueFind FindHandle(HANDLE h) noexcept {
  return UniqueFind(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

struct CloseRegistryKey {
  void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using UniqueRegistryKey = UniqueHandle<HKEY, CloseRegistryKey>;

// A record or an installer session of the installer's own actions.
struct CloseMsiHandle {
  void operator()(MSIHANDLE h) const noexcept { MsiCloseHandle(h); }
};
using UniqueMsiHandle = UniqueHandle<MSIHANDLE, CloseMsiHandle>;

struct UnhookHook {
  void operator()(HHOOK hook) const noexcept { UnhookWindowsHookEx(hook); }
};
using UniqueHook = UniqueHandle<HHOOK, UnhookHook>;

struct CloseDesktopHandle {
  void operator()(HDESK desktop) const noexcept { CloseDesktop(desktop); }
};
using UniqueDesktop = UniqueHandle<HDESK, CloseDesktopHandle>;

struct DeleteGdiObject {
  void operator()(HGDIOBJ object) const noexcept { DeleteObject(object); }
};
using UniqueBrush = UniqueHandle<HBRUSH, DeleteGdiObject>;
using UniqueBitmap = UniqueHandle<HBITMAP, DeleteGdiObject>;
using UniqueFont = UniqueHandle<HFONT, DeleteGdiObject>;

// Device contexts made with CreateCompatibleDC.
struct DeleteMemoryDc {
  void operator()(HDC dc) const noexcept { DeleteDC(dc); }
};
using UniqueMemoryDc = UniqueHandle<HDC, DeleteMemoryDc>;

// A window's device context, released to its window: its client area
// (GetDC), or the whole window, frame included (GetWindowDC).
class UniqueWindowDc {
 public:
  static constexpr bool kWholeWindow = true;
  explicit UniqueWindowDc(HWND window, bool wholeWindow = false) noexcept
      : window_(window), dc_(wholeWindow ? GetWindowDC(window) : GetDC(window)) {}
  UniqueWindowDc(const UniqueWindowDc&) = delete;
  UniqueWindowDc& operator=(const UniqueWindowDc&) = delete;
  ~UniqueWindowDc() {
    if (dc_ != nullptr) ReleaseDC(window_, dc_);
  }
  HDC get() const noexcept { return dc_; }
  explicit operator bool() const noexcept { return dc_ != nullptr; }

 private:
  HWND window_;
  HDC dc_;
};

// Selects an object into a device context and puts the one it replaced
// back when it goes out of scope.
class UniqueSelectObject {
 public:
  UniqueSelectObject(HDC dc, HGDIOBJ object) noexcept
      : dc_(dc), previous_(SelectObject(dc, object)) {}
  UniqueSelectObject(const UniqueSelectObject&) = delete;
  UniqueSelectObject& operator=(const UniqueSelectObject&) = delete;
  ~UniqueSelectObject() {
    if (previous_ != nullptr && previous_ != HGDI_ERROR) SelectObject(dc_, previous_);
  }

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

// The export called name (or an ordinal made with MAKEINTRESOURCEA) of
// module as a function of type Fn; null when the module lacks it.
template <typename Fn>
Fn FindExport(HMODULE module, const char* name) {
  return std::bit_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace platform
