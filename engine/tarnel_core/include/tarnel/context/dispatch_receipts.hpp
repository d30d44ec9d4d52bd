// The two journal entries of one provider dispatch: the receipt written before
// the request leaves, and the outcome receipt that settles it.
#pragma once

#include <string>
#include <string_view>

#include "tarnel/context/enums.hpp"
#include "tarnel/context/sealed_record.hpp"

namespace tarnel {

struct ProviderDispatchReceiptData {
  std::string dispatch_id;
  std::string provider_binding_identity;
  std::string assembly_receipt_id;
  std::string normalized_request_digest;
  std::string model;
  // The guarantee profile the dispatch was admitted under.
  RuntimeGuaranteeProfile guarantee_profile = RuntimeGuaranteeProfile::Legacy;
};

class ProviderDispatchReceipt : public SealedRecord<ProviderDispatchReceiptData> {
 public:
  // Validation failures throw std::invalid_argument.
  static ProviderDispatchReceipt create(ProviderDispatchReceiptData data);
  static ProviderDispatchReceipt parse(std::string_view text);

  const std::string& dispatch_id() const noexcept { return data_.dispatch_id; }
  const std::string& provider_binding_identity() const noexcept { return data_.provider_binding_identity; }
  const std::string& assembly_receipt_id() const noexcept { return data_.assembly_receipt_id; }
  const std::string& normalized_request_digest() const noexcept { return data_.normalized_request_digest; }
  const std::string& model() const noexcept { return data_.model; }
  RuntimeGuaranteeProfile guarantee_profile() const noexcept { return data_.guarantee_profile; }

 private:
  ProviderDispatchReceipt() = default;
};

struct ProviderDispatchOutcomeReceiptData {
  std::string dispatch_id;
  std::string dispatch_receipt_id;
  ProviderDispatchState state = ProviderDispatchState::ReconciliationRequired;
  std::string response_digest;
  std::string error;
};

class ProviderDispatchOutcomeReceipt : public SealedRecord<ProviderDispatchOutcomeReceiptData> {
 public:
  // Only a settled state (Succeeded, Failed, ReconciliationRequired) makes an
  // outcome. Validation failures throw std::invalid_argument.
  static ProviderDispatchOutcomeReceipt create(ProviderDispatchOutcomeReceiptData data);
  static ProviderDispatchOutcomeReceipt parse(std::string_view text);

  const std::string& dispatch_id() const noexcept { return data_.dispatch_id; }
  const std::string& dispatch_receipt_id() const noexcept { return data_.dispatch_receipt_id; }
  ProviderDispatchState state() const noexcept { return data_.state; }
  const std::string& response_digest() const noexcept { return data_.response_digest; }
  const std::string& error() const noexcept { return data_.error; }

 private:
  ProviderDispatchOutcomeReceipt() = default;
};

}  // namespace tarnel
