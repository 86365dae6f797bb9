// Named locks around shared records.
//
// A lock is poisoned only when a holder panicked (qv::panic while the guard was alive); a qv::Error or
// SqlError unwinding through a guard leaves it usable. Taking a poisoned lock panics with its text:
// "<name> mutex poisoned" for Mutex, "<name> lock poisoned" for RwLock ("db mutex poisoned",
// "live lock poisoned").
#pragma once

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/error.h"

namespace qv {

namespace detail {
// Poisons the lock when the guard is destroyed by the unwinding of a panic raised while it was held.
class PoisonOnPanic {
 public:
  explicit PoisonOnPanic(bool& poisoned) : poisoned_(&poisoned), uncaught_(std::uncaught_exceptions()) {}
  PoisonOnPanic(PoisonOnPanic&& other) noexcept
      : poisoned_(std::exchange(other.poisoned_, nullptr)), uncaught_(other.uncaught_) {}
  PoisonOnPanic(const PoisonOnPanic&) = delete;
  PoisonOnPanic& operator=(const PoisonOnPanic&) = delete;
  // The guard gives the lock up without ever having held it for a holder (the poisoned refusal).
  void disarm() { poisoned_ = nullptr; }
  ~PoisonOnPanic() {
    if (poisoned_ && thread_panicking() && std::uncaught_exceptions() > uncaught_) *poisoned_ = true;
  }

 private:
  bool* poisoned_;
  int uncaught_;
};
}  // namespace detail

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex& owner) : owner_(&owner), lock_(owner.mutex_), poison_(owner.poisoned_) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    detail::PoisonOnPanic poison_;  // destroyed before lock_, so the mark is set while still held
  };

  template <class... Args>
  explicit Mutex(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() {
    Guard guard(*this);
    if (poisoned_) {
      guard.poison_.disarm();  // the flag is already set; no write after the unlock
      guard.lock_.unlock();
      panic(name_ + " mutex poisoned");
    }
    return guard;
  }

  bool is_poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

template <class T>
class RwLock {
 public:
  class WriteGuard {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock& owner) : owner_(&owner), lock_(owner.mutex_), poison_(owner.poisoned_) {}
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    detail::PoisonOnPanic poison_;
  };

  class ReadGuard {
   public:
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock& owner) : owner_(&owner), lock_(owner.mutex_) {}
    RwLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  template <class... Args>
  explicit RwLock(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  WriteGuard write() {
    WriteGuard guard(*this);
    if (poisoned_) {
      guard.poison_.disarm();
      guard.lock_.unlock();
      panic(name_ + " lock poisoned");
    }
    return guard;
  }

  // Readers cannot poison: they see the value only as const.
  ReadGuard read() {
    ReadGuard guard(*this);
    if (poisoned_) {
      guard.lock_.unlock();
      panic(name_ + " lock poisoned");
    }
    return guard;
  }

 private:
  std::string name_;
  std::shared_mutex mutex_;
  bool poisoned_ = false;  // written under the exclusive lock only
  T value_;
};

}  // namespace qv
