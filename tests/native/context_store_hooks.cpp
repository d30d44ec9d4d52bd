// A context store that counts the history records the engine reads through
// it, over any engine store: what a turn costs in reads, whatever the store.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "tarnel/context/context_store.hpp"

namespace py = pybind11;

namespace {

using tarnel::ContextHistoryRange;
using tarnel::ContextStore;
using tarnel::ContextStoreFeed;

// Every record a call reads counts: the window a snapshot digests, the
// records a hydrate returns, a record found by its message id.
class CountingContextStore final : public ContextStore, public tarnel::NativeReplayCapability {
 public:
  // Every call forwards to inner_; only the read methods add to reads_, and writes, the head and
  // artifacts count nothing.
  explicit CountingContextStore(std::shared_ptr<ContextStore> inner) : inner_(std::move(inner)) {}

  tarnel::ContextStoreAppendResult append_history(const ContextStoreFeed& feed,
                                                  const tarnel::RuntimeHistoryRecord& record,
                                                  const std::optional<std::string>& expected) override {
    return inner_->append_history(feed, record, expected);
  }
  tarnel::ContextStoreHead history_head(const ContextStoreFeed& feed) const override {
    return inner_->history_head(feed);
  }
  std::optional<tarnel::RuntimeHistoryRecord> history_record_by_message_id(const ContextStoreFeed& feed,
                                                                           std::string_view id) const override {
    // A lookup counts one record only when it finds one.
    auto found = inner_->history_record_by_message_id(feed, id);
    if (found) ++reads_;
    return found;
  }
  ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from,
                                       std::uint64_t through) const override {
    auto range = inner_->snapshot_history(feed, from, through);
    // The inclusive range is counted, so from 3 through 7 adds 5; a from of 0 adds nothing.
    if (from != 0) reads_ += through - from + 1;
    return range;
  }
  std::string hydrate_history(const ContextHistoryRange& range) const override {
    auto text = inner_->hydrate_history(range);
    // This uses the same inclusive count as snapshot_history, taken from the range's own bounds.
    if (range.from_sequence != 0) reads_ += range.through_sequence - range.from_sequence + 1;
    return text;
  }
  std::vector<tarnel::RuntimeHistoryRecord> hydrate_records(const ContextHistoryRange& range) const override {
    auto records = inner_->hydrate_records(range);
    // Here the records actually returned are counted, not the range asked for.
    reads_ += records.size();
    return records;
  }
  tarnel::ContextArtifactPutResult put_artifact(std::string_view owner_id,
                                                const tarnel::ContextArtifact& artifact) override {
    return inner_->put_artifact(owner_id, artifact);
  }
  std::optional<tarnel::ContextArtifact> get_artifact(std::string_view owner_id,
                                                      std::string_view artifact_id) const override {
    return inner_->get_artifact(owner_id, artifact_id);
  }
  bool keeps_native_replay() const noexcept override {
    // An inner store that lacks the capability is reported as keeping native replay; otherwise its
    // own answer is passed on.
    const auto* capability = dynamic_cast<const tarnel::NativeReplayCapability*>(inner_.get());
    return !capability || capability->keeps_native_replay();
  }

  std::uint64_t reads() const { return reads_; }

 private:
  std::shared_ptr<ContextStore> inner_;
  // It is mutable because the const read methods increment it, and atomic so that concurrent reads
  // do not race on the count.
  mutable std::atomic<std::uint64_t> reads_{0};
};

}  // namespace

void register_context_store_hooks(py::module_& m) {
  // Python receives the wrapper typed as a plain ContextStore, usable wherever an engine store is.
  m.def("counting_context_store", [](std::shared_ptr<ContextStore> inner) -> std::shared_ptr<ContextStore> {
    return std::make_shared<CountingContextStore>(std::move(inner));
  });
  m.def("records_read", [](const std::shared_ptr<ContextStore>& store) {
    // Only stores made by counting_context_store are accepted; any other store raises TypeError.
    auto* counting = dynamic_cast<const CountingContextStore*>(store.get());
    if (!counting) throw py::type_error("not a counting context store");
    return counting->reads();
  });
}
