/*
 * Holds a graph channel's value as plain JSON or as a shared chain of appended chunks, so each
 * append adds only its new items instead of copying the list. The joined array and a plain value's
 * depth are computed lazily, once per Rep. A chain's depth comes from a running maximum of item
 * depths. identity() and appended_since() let a caller recognise chunks it already holds and
 * collect only the items added after them.
 */
#include "tarnel/values/channel_value.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnel/support/json_text.hpp"

namespace tarnel::graph {

namespace {

std::size_t stored_depth(const json& value) { return support::json_depth(value, support::kMaxStoredJsonDepth); }

std::size_t deepest_item(const std::vector<json>& items) {
  std::size_t d = 0;
  for (const auto& item : items) d = std::max(d, stored_depth(item));
  return d;
}

}  // namespace

// A plain value, or a chain with its JSON form made on demand. The JSON form
// lives here, not in the chunk, so later values never keep it alive.
struct ChannelValue::Rep {
  json plain;
  // When non-null, the value is the chain ending at this chunk, and `plain` is unused.
  std::shared_ptr<const Chunk> tail;
  // The deepest item of the whole chain, so a store's depth check of a long
  // list costs what the append added.
  std::size_t item_depth = 0;
  mutable std::once_flag joined_once;
  mutable json joined;
  mutable std::once_flag depth_once;
  mutable std::size_t plain_depth = 0;

  explicit Rep(json v) : plain(std::move(v)) {}
  Rep(std::shared_ptr<const Chunk> t, std::size_t depth) : tail(std::move(t)), item_depth(depth) {}

  const json& value() const {
    if (!tail) return plain;
    // call_once lets the first get() from any thread build the array while concurrent callers wait
    // for it.
    std::call_once(joined_once, [this] { joined = join(); });
    return joined;
  }

  std::size_t depth() const {
    // A chain is an array one level above its deepest item: items of depth 2 give a depth of 3.
    if (tail) return 1 + item_depth;
    std::call_once(depth_once, [this] { plain_depth = stored_depth(plain); });
    return plain_depth;
  }

  json join() const {
    json out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    items.reserve(tail->size);
    chain_for_each(tail.get(), [&](const json& item) { items.push_back(item); });
    return out;
  }
};

namespace {

std::vector<json> items_of(const json& incoming) {
  // A non-array value is appended as one item. An array contributes each element, so appending
  // [1,2] adds two items, not a nested list.
  if (!incoming.is_array()) return {incoming};
  return std::vector<json>(incoming.begin(), incoming.end());
}

}  // namespace

ChannelValue::ChannelValue() : ChannelValue(json()) {}

ChannelValue::ChannelValue(json value) : rep_(std::make_shared<const Rep>(std::move(value))) {}

ChannelValue::ChannelValue(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

const json& ChannelValue::get() const { return rep_->value(); }

ChannelValue ChannelValue::appended(const json& incoming) const {
  std::shared_ptr<const Chunk> base = rep_->tail;
  std::size_t depth = rep_->item_depth;
  if (!base) {
    const json& current = rep_->plain;
    // Null counts as an empty list. Any other non-array value cannot take an append.
    if (!current.is_null() && !current.is_array())
      throw std::runtime_error(std::string("reducer 'append' needs an array as the channel's current value, got ") +
                               current.type_name());
    // A plain list (a default, a checkpoint, an overwrite) becomes the
    // chain's first chunk once; appends after it share it.
    if (current.is_array() && !current.empty()) {
      base = chain_append<json>(nullptr, items_of(current));
      depth = deepest_item(base->items);
    }
  }
  // With a null or empty current value, base stays null and the new chunk starts the chain.
  auto items = items_of(incoming);
  depth = std::max(depth, deepest_item(items));
  return ChannelValue(std::make_shared<const Rep>(chain_append(std::move(base), std::move(items)), depth));
}

bool ChannelValue::is_empty_or_null() const {
  if (rep_->tail) return rep_->tail->size == 0;
  return rep_->plain.is_null() || (rep_->plain.is_array() && rep_->plain.empty());
}

const json* ChannelValue::find_last(const std::function<bool(const json&)>& match) const {
  if (rep_->tail) return chain_find_last(rep_->tail.get(), match);
  return find_last_item(rep_->plain, match);
}

const json* find_last_item(const json& list, const std::function<bool(const json&)>& match) {
  if (!list.is_array()) return nullptr;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (match(*it)) return &*it;
  return nullptr;
}

bool ChannelValue::chained() const { return rep_->tail != nullptr; }

std::weak_ptr<const void> ChannelValue::identity() const {
  // For a chain, the identity is the shared tail chunk, so values that share a tail share an
  // identity even with different Reps.
  if (rep_->tail) return std::shared_ptr<const void>(rep_->tail);
  return std::shared_ptr<const void>(rep_);
}

const void* ChannelValue::identity_key() const {
  if (rep_->tail) return rep_->tail.get();
  return rep_.get();
}

std::size_t ChannelValue::depth() const { return rep_->depth(); }

ChannelValue ChannelValue::detached() const {
  if (!rep_->tail) return *this;
  // The new Rep over the same tail carries none of the cached joined array.
  return ChannelValue(std::make_shared<const Rep>(rep_->tail, rep_->item_depth));
}

std::string ChannelValue::strict_text() const {
  if (!rep_->tail) return support::dump_strict(rep_->plain);
  std::string out = "[";
  chain_for_each(rep_->tail.get(), [&](const json& item) {
    // Items are written one by one instead of building the joined array. A size above 1 means an
    // item already follows the '['.
    if (out.size() > 1) out.push_back(',');
    out += support::dump_strict(item);
  });
  out.push_back(']');
  return out;
}

std::optional<ChannelValue::Since> ChannelValue::appended_since(const std::function<bool(const void*)>& known,
                                                                std::size_t max_links) const {
  std::vector<const Chunk*> newer;
  // Walks back from the tail, collecting at most max_links newer chunks, to the nearest older
  // chunk that `known` accepts; the tail itself is never tested. For the chain A<-B<-C with A
  // known, the result has base A and B's then C's items. A plain value, or no known chunk within
  // the limit, gives nullopt.
  for (const Chunk* c = rep_->tail.get(); c && newer.size() <= max_links; c = c->prev.get()) {
    if (!newer.empty() && known(c)) {
      Since out;
      out.base = c;
      for (auto it = newer.rbegin(); it != newer.rend(); ++it)
        for (const auto& item : (*it)->items) out.items.push_back(&item);
      return out;
    }
    newer.push_back(c);
  }
  return std::nullopt;
}

}  // namespace tarnel::graph
