// Data shared between threads, reachable only through its lock, so that no
// access can forget to take it.
//
// Example:
//   Guarded<std::map<uint32_t, Mark>> marks;
//   marks.lock()->insert_or_assign(pid, m);       // one statement under the lock
//   {
//     auto m = marks.lock();                       // held until m goes out of scope
//     if (auto it = m->find(pid); it != m->end()) ...
//   }
#pragma once

#include <mutex>
#include <utility>

namespace qvl {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class V>
  class Locked {
   public:
    Locked(Mutex& mu, V& value) : lock_(mu), value_(&value) {}
    V* operator->() const { return value_; }
    V& operator*() const { return *value_; }

   private:
    std::unique_lock<Mutex> lock_;
    V* value_;
  };

  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked<T> lock() { return Locked<T>(mu_, value_); }
  Locked<const T> lock() const { return Locked<const T>(mu_, value_); }

 private:
  mutable Mutex mu_;
  T value_{};
};

}  // namespace qvl
