/*
 * Holds inbound connections to a token bucket and two in-flight limits, all under one mutex. An
 * admission spends a token, counts the connection in total and per address, and returns a permit
 * that keeps the budget alive. When the permit is destroyed both counts are taken back, and its
 * failed flag and the entry's revoked flag decide whether the token returns.
 */
#include "sync/lan/admission.h"

#include <algorithm>

namespace qv::sync::lan_net {

// The moved-from permit is left without an owner, so its destructor releases nothing and the slot
// is given back once.
InboundPermit::InboundPermit(InboundPermit&& other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_), ip_(std::move(other.ip_)), failed_(other.failed_) {}

InboundPermit::~InboundPermit() {
  if (owner_) owner_->release(*this);
}

std::shared_ptr<InboundAdmission> InboundAdmission::create(MonotonicMs clock) {
  return std::shared_ptr<InboundAdmission>(new InboundAdmission(std::move(clock)));
}

InboundAdmission::InboundAdmission(MonotonicMs clock) : clock_(std::move(clock)), refilled_at_(clock_()) {}

void InboundAdmission::refill_locked() {
  const uint64_t now = clock_();
  // A clock reading earlier than the last refill adds nothing.
  const double elapsed_s = now > refilled_at_ ? static_cast<double>(now - refilled_at_) / 1000.0 : 0.0;
  refilled_at_ = now;
  // After 250 ms the bucket gains 2.5 tokens; the cap keeps a long idle period from saving up a
  // larger burst.
  tokens_ = std::min(tokens_ + kAdmissionRefillPerSecond * elapsed_s, kAdmissionTokens);
}

std::optional<InboundPermit> InboundAdmission::admit_inbound(const std::string& ip) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    refill_locked();
    if (tokens_ < 1.0 || inbound_.size() >= kInboundInFlight) return std::nullopt;
    auto at = per_ip_.find(ip);
    if (at != per_ip_.end() && at->second >= kInboundPerAddress) return std::nullopt;
    id = ++next_id_;
    tokens_ = std::max(tokens_ - 1.0, 0.0);
    ++per_ip_[ip];
    inbound_[id] = Entry{ip, false};
  }
  return InboundPermit(shared_from_this(), id, ip);
}

void InboundAdmission::revoke(uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto at = inbound_.find(id); at != inbound_.end()) at->second.revoked = true;
}

void InboundAdmission::release(const InboundPermit& permit) {
  std::lock_guard lock(mu_);
  bool revoked = false;
  if (auto at = inbound_.find(permit.id_); at != inbound_.end()) {
    revoked = at->second.revoked;
    inbound_.erase(at);
  }
  if (auto at = per_ip_.find(permit.ip_); at != per_ip_.end() && --at->second == 0) per_ip_.erase(at);
  if (!permit.failed_ && !revoked) {
    // Elapsed time is credited before the token, and the cap applies again after it: 9.5 tokens
    // become 10, not 10.5.
    refill_locked();
    tokens_ = std::min(tokens_ + 1.0, kAdmissionTokens);
  }
}

size_t InboundAdmission::in_flight() const {
  std::lock_guard lock(mu_);
  return inbound_.size();
}

double InboundAdmission::tokens() {
  std::lock_guard lock(mu_);
  refill_locked();
  return tokens_;
}

}  // namespace qv::sync::lan_net
