/*
 * Computes the digest of a window of history records, taken over the canonical JSON of the owner,
 * the feed, the window bounds and the record ids in order, so a change to any of them changes the
 * digest.
 */
#include "tarnel/context/history_window.hpp"

#include "record_form.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

// The owner, feed and each record id must be valid text. The bounds are not checked against the
// ids here; callers pass matching values.
std::string history_window_digest(std::string_view owner_id, std::string_view feed_id, std::uint64_t from,
                                  std::uint64_t through, const std::vector<std::string>& record_ids) {
  constexpr std::string_view what = "history window";
  context_detail::check_text(what, "owner_id", owner_id);
  context_detail::check_text(what, "feed_id", feed_id);
  context_detail::check_texts(what, "record_ids", record_ids);
  json window = context_detail::record_body("history_window");
  window["owner_id"] = std::string(owner_id);
  window["feed_id"] = std::string(feed_id);
  window["from"] = from;
  window["through"] = through;
  window["record_ids"] = record_ids;
  return context_detail::digest_of(support::dump_canonical(window));
}

}  // namespace tarnel
