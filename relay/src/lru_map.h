// A map of at most `capacity` entries that forgets the least recently used one to make room, for
// the relay's records per remote address: an address flood costs the same as one address, and no
// record is pruned by a walk over all of them.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <utility>

namespace qv::relay {

template <class Key, class Value>
class LruMap {
 public:
  explicit LruMap(size_t capacity) : capacity_(capacity) {}

  // The entry, now the most recently used; null when there is none.
  Value* find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // The entry without counting as a use.
  const Value* peek(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // The entry, made with `value` if missing; the most recently used either way. Making one past the
  // capacity forgets the least recently used.
  Value& put(const Key& key, Value value = {}) {
    if (Value* found = find(key)) return *found;
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second;
  }
  void erase(const Key& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }
  size_t size() const { return order_.size(); }
  // Most recently used first.
  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }

 private:
  size_t capacity_;
  std::list<std::pair<Key, Value>> order_;  // most recently used first
  std::map<Key, typename std::list<std::pair<Key, Value>>::iterator> index_;
};

}  // namespace qv::relay
