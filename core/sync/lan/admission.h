// The process's budget for inbound LAN connections, checked before a byte is read from a new socket:
// a token bucket of 10 refilled at 10 per second, at most 8 connections in flight and 2 per source
// address. A connection holds an InboundPermit while it runs; dropping the permit (however the task
// ends) releases its slot and, unless it failed or was revoked, gives its token back.
//
// All state sits behind one plain mutex ("lan admission"), a leaf held only for short sections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::sync::lan_net {

// Milliseconds of a monotonic clock; tests pass their own.
using MonotonicMs = std::function<uint64_t()>;

inline constexpr double kAdmissionTokens = 10.0;
inline constexpr double kAdmissionRefillPerSecond = 10.0;
inline constexpr size_t kInboundInFlight = 8;
inline constexpr uint64_t kInboundPerAddress = 2;

class InboundAdmission;

// One admitted inbound connection. Move-only; releases on destruction.
class InboundPermit {
 public:
  InboundPermit(InboundPermit&& other) noexcept;
  InboundPermit& operator=(InboundPermit&&) = delete;
  InboundPermit(const InboundPermit&) = delete;
  ~InboundPermit();

  uint64_t id() const { return id_; }
  const std::string& ip() const { return ip_; }
  // The connection failed, timed out or was refused: its token stays spent.
  void mark_failed() { failed_ = true; }

 private:
  friend class InboundAdmission;
  InboundPermit(std::shared_ptr<InboundAdmission> owner, uint64_t id, std::string ip)
      : owner_(std::move(owner)), id_(id), ip_(std::move(ip)) {}
  std::shared_ptr<InboundAdmission> owner_;  // empty once moved from
  uint64_t id_;
  std::string ip_;
  bool failed_ = false;
};

class InboundAdmission : public std::enable_shared_from_this<InboundAdmission> {
 public:
  static std::shared_ptr<InboundAdmission> create(MonotonicMs clock);

  // A permit for a connection from `ip` (the address as the socket reports it), or none when the
  // bucket holds under one token, 8 are in flight, or 2 from this address are.
  std::optional<InboundPermit> admit_inbound(const std::string& ip);
  // Marks the connection revoked (its peer left the roster): it keeps its token when released.
  void revoke(uint64_t id);

  size_t in_flight() const;
  double tokens();  // after a refill

 private:
  explicit InboundAdmission(MonotonicMs clock);
  friend class InboundPermit;
  void release(const InboundPermit& permit);
  void refill_locked();  // REQUIRES: mu_ held

  struct Entry {
    std::string ip;
    bool revoked = false;
  };
  MonotonicMs clock_;
  mutable std::mutex mu_;  // "lan admission": guards everything below
  double tokens_ = kAdmissionTokens;
  uint64_t refilled_at_ = 0;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Entry> inbound_;
  std::map<std::string, uint64_t> per_ip_;
};

}  // namespace qv::sync::lan_net
