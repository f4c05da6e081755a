#pragma once

// Owners of Win32 handles: each kind is closed once, by the function that kind needs, when its
// owner goes away. Includes wincrypt.h: OpenSSL's headers must come after this one, as they undo
// its X509_NAME and similar macros only then.

#include "platform/win32/wintext.hpp"
// After windows.h:
#include <wincrypt.h>

#include <type_traits>
#include <utility>

namespace wm::platform::win32 {

template <typename T>
bool IsNotNull(T value) {
  return value != T{};
}

// Owns a `T` and passes it to `Close` once; values for which `Valid` is false mean "none".
// Move-only.
template <typename T, void (*Close)(T), bool (*Valid)(T) = IsNotNull<T>>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(T value) : value_(value) {}
  UniqueResource(UniqueResource&& other) noexcept : value_(std::exchange(other.value_, T{})) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, T{}));
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  T get() const { return value_; }
  explicit operator bool() const { return Valid(value_); }

  // Closes the current value, if any, and takes `value`.
  void reset(T value = T{}) {
    if (Valid(value_)) Close(value_);
    value_ = value;
  }
  // Gives up ownership without closing, e.g. to close by hand and check the result.
  [[nodiscard]] T release() { return std::exchange(value_, T{}); }
  // For functions that return a new value through a pointer: closes the current value first.
  T* put() {
    reset();
    return &value_;
  }

 private:
  T value_{};
};

namespace detail {

inline void closeHandle(HANDLE h) { CloseHandle(h); }
// Functions differ in what they return on failure: nullptr or INVALID_HANDLE_VALUE.
inline bool validHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
inline void closeRegKey(HKEY key) { RegCloseKey(key); }
inline void closeServiceHandle(SC_HANDLE h) { CloseServiceHandle(h); }
inline void closeCertStore(HCERTSTORE store) { CertCloseStore(store, 0); }
inline void freeCertContext(PCCERT_CONTEXT cert) { CertFreeCertificateContext(cert); }
inline void freeCertChain(PCCERT_CHAIN_CONTEXT chain) { CertFreeCertificateChain(chain); }
template <typename T>
void localFree(T* memory) {
  LocalFree(const_cast<std::remove_const_t<T>*>(memory));
}

}  // namespace detail

// Kernel objects: files, processes, threads, events, tokens (CloseHandle).
using UniqueHandle = UniqueResource<HANDLE, detail::closeHandle, detail::validHandle>;
// Registry keys (RegCloseKey).
using UniqueRegKey = UniqueResource<HKEY, detail::closeRegKey>;
// The service manager and services (CloseServiceHandle).
using UniqueServiceHandle = UniqueResource<SC_HANDLE, detail::closeServiceHandle>;
// Certificate stores (CertCloseStore).
using UniqueCertStore = UniqueResource<HCERTSTORE, detail::closeCertStore>;
// Certificate contexts (CertFreeCertificateContext).
using UniqueCertContext = UniqueResource<PCCERT_CONTEXT, detail::freeCertContext>;
// Certificate chains (CertFreeCertificateChain).
using UniqueCertChain = UniqueResource<PCCERT_CHAIN_CONTEXT, detail::freeCertChain>;
// Memory that the system allocated for the caller to release with LocalFree; `T` is what it points
// at (void for a security descriptor, wchar_t* for CommandLineToArgvW's array).
template <typename T>
using UniqueLocal = UniqueResource<T*, detail::localFree<T>>;

}  // namespace wm::platform::win32
