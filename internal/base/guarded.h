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

// Sets `key` to `value` in a map (std::map and kin) behind `g`'s lock, with
// the map's entry made before the lock is taken and any entry it replaces
// freed after, so that the lock's holder never waits for the memory
// allocator: on a busy machine a thread that asks it can wait long for a
// starved thread that holds the allocator's own lock, and a lock that a
// time-critical thread takes must not pass that wait on.
//
//   PutOutsideLock(origins, pid, group);
template <class Map, class Mutex, class K, class V>
void PutOutsideLock(Guarded<Map, Mutex>& g, K&& key, V&& value) {
  Map made;
  made.emplace(std::forward<K>(key), std::forward<V>(value));
  auto node = made.extract(made.begin());
  {
    auto m = g.lock();
    auto put = m->insert(std::move(node));
    if (!put.inserted) {
      using std::swap;
      swap(put.position->second, put.node.mapped());
    }
    node = std::move(put.node);
  }
}  // the entry replaced, if any, is freed here

}  // namespace qvl
