/*
 * Sums usage reports under one mutex. add() folds a final report into the totals and the charged
 * count, observe() keeps only the latest partial report, and reserve()/release() track tokens held
 * for requests still in flight. snapshot() adds the pending partial to the finals, and
 * total_tokens_wide() gives charged plus reserved, the figure budget checks compare against. Every
 * sum saturates at the 64-bit maximum instead of wrapping.
 */
#include "tarnel/provider/usage.hpp"

#include <limits>
#include <optional>

namespace tarnel {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A missing source leaves the target alone and a missing target takes the source as it is. A
// Derived source marks the sum Derived.
void add_count(std::optional<osk::Count>& into, const std::optional<osk::Count>& from) {
  if (!from) return;
  if (!into) {
    into = from;
    return;
  }
  into->value = saturating_add(into->value, from->value);
  if (from->evidence == osk::Evidence::Derived) into->evidence = osk::Evidence::Derived;
}

void add_usage(osk::Usage& into, const osk::Usage& from) {
  add_count(into.input_total, from.input_total);
  add_count(into.output_total, from.output_total);
  add_count(into.total, from.total);
  add_count(into.provider_reported_total, from.provider_reported_total);
  add_count(into.input_uncached, from.input_uncached);
  add_count(into.cache_read, from.cache_read);
  add_count(into.cache_write, from.cache_write);
  add_count(into.reasoning, from.reasoning);
  for (const auto& [k, v] : from.extra) {
    auto& slot = into.extra[k];
    slot.value = saturating_add(slot.value, v.value);
    // Unlike the named counts, an extra counter's evidence is overwritten by the latest report's.
    slot.evidence = v.evidence;
  }
  if (from.quality == osk::UsageQuality::Inconsistent) into.quality = osk::UsageQuality::Inconsistent;
  into.conflicts.insert(into.conflicts.end(), from.conflicts.begin(), from.conflicts.end());
}

std::uint64_t charge_of(const osk::Usage& u) {
  // Prefers total, then provider_reported_total, and only without both adds input and output:
  // input 100 plus output 20 charges 120.
  if (u.total) return u.total->value;
  if (u.provider_reported_total) return u.provider_reported_total->value;
  std::uint64_t sum = 0;
  if (u.input_total) sum = saturating_add(sum, u.input_total->value);
  if (u.output_total) sum = saturating_add(sum, u.output_total->value);
  return sum;
}

}  // namespace

void UsageAccumulator::add(const osk::Usage& usage) {
  std::lock_guard lock(mu_);
  add_usage(finals_, usage);
  finals_.stage = osk::UsageStage::Final;
  has_final_ = true;
  charged_ = saturating_add(charged_, charge_of(usage));
  // A final report supersedes the partial observed before it, so snapshot() stops adding that
  // partial.
  partial_ = osk::Usage{};
  has_partial_ = false;
}

void UsageAccumulator::observe(const osk::Usage& usage) {
  std::lock_guard lock(mu_);
  partial_ = usage;
  has_partial_ = true;
}

void UsageAccumulator::reserve(std::uint64_t tokens) {
  std::lock_guard lock(mu_);
  reserved_ = saturating_add(reserved_, tokens);
}

void UsageAccumulator::release(std::uint64_t tokens) {
  std::lock_guard lock(mu_);
  // Releasing more than is reserved floors at zero.
  reserved_ = tokens > reserved_ ? 0 : reserved_ - tokens;
}

osk::Usage UsageAccumulator::snapshot() const {
  std::lock_guard lock(mu_);
  osk::Usage out = finals_;
  if (has_partial_) {
    add_usage(out, partial_);
    out.stage = osk::UsageStage::Partial;
  }
  return out;
}

UsageAccumulator::AuthoritySnapshot UsageAccumulator::authority_snapshot() const {
  std::lock_guard lock(mu_);
  AuthoritySnapshot s;
  s.charged = charged_;
  s.reserved = reserved_;
  s.reports = finals_;
  s.has_report = has_final_;
  return s;
}

osk::Usage UsageAccumulator::reports() const {
  std::lock_guard lock(mu_);
  return finals_;
}

std::uint64_t UsageAccumulator::total_tokens_wide() const {
  std::lock_guard lock(mu_);
  return saturating_add(charged_, reserved_);
}

}  // namespace tarnel
