#pragma once
// NeverDestroyed<T>: a process-wide object that is built on first use and never destroyed.
// Threads that outlive main (the probe's callback threads, the side pool's lanes, the log's
// output thread) may still use such an object while the process exits; a destructor run by
// exit() would pull it from under them. Declare it as a function-local static: its
// construction is thread-safe, and it holds no heap block and registers no destructor.
#include <new>
#include <type_traits>
#include <utility>

namespace corvid {

template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() noexcept { return get(); }
  const T& operator*() const noexcept { return get(); }
  T* operator->() noexcept { return &get(); }
  const T* operator->() const noexcept { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace corvid
