#include "tarnel/graph/channel_value.hpp"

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

// One append's items and the chain before them.
struct ChannelValue::Chunk {
  std::shared_ptr<const Chunk> prev;
  std::vector<json> items;
  std::size_t size = 0;  // items in the whole chain up to and including this chunk
  // The deepest item of the whole chain, so a store's depth check of a long
  // list costs what the append added.
  std::size_t item_depth = 0;

  Chunk(std::shared_ptr<const Chunk> p, std::vector<json> own)
      : prev(std::move(p)),
        items(std::move(own)),
        size((prev ? prev->size : 0) + items.size()),
        item_depth(std::max(prev ? prev->item_depth : 0, deepest_item(items))) {}
  // Unlinks the chain iteratively: a conversation of many thousand appends
  // would otherwise free itself by recursion deep enough to end the stack.
  ~Chunk() {
    std::shared_ptr<const Chunk> next = std::move(prev);
    while (next && next.use_count() == 1) next = std::move(const_cast<Chunk&>(*next).prev);
  }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
};

// A plain value, or a chain with its JSON form made on demand. The JSON form
// lives here, not in the chunk, so later values never keep it alive.
struct ChannelValue::Rep {
  json plain;
  std::shared_ptr<const Chunk> tail;
  mutable std::once_flag joined_once;
  mutable json joined;
  mutable std::once_flag depth_once;
  mutable std::size_t plain_depth = 0;

  explicit Rep(json v) : plain(std::move(v)) {}
  explicit Rep(std::shared_ptr<const Chunk> t) : tail(std::move(t)) {}

  const json& value() const {
    if (!tail) return plain;
    std::call_once(joined_once, [this] { joined = join(); });
    return joined;
  }

  std::size_t depth() const {
    if (tail) return 1 + tail->item_depth;
    std::call_once(depth_once, [this] { plain_depth = stored_depth(plain); });
    return plain_depth;
  }

  json join() const {
    std::vector<const Chunk*> chain;
    for (const Chunk* c = tail.get(); c; c = c->prev.get()) chain.push_back(c);
    json out = json::array();
    out.get_ref<json::array_t&>().reserve(tail->size);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      for (const auto& item : (*it)->items) out.push_back(item);
    return out;
  }
};

namespace {

std::vector<json> items_of(const json& incoming) {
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
  if (!base) {
    const json& current = rep_->plain;
    if (!current.is_null() && !current.is_array())
      throw std::runtime_error(std::string("reducer 'append' needs an array as the channel's current value, got ") +
                               current.type_name());
    // A plain list (a default, a checkpoint, an overwrite) becomes the
    // chain's first chunk once; appends after it share it.
    if (current.is_array() && !current.empty()) base = std::make_shared<const Chunk>(nullptr, items_of(current));
  }
  return ChannelValue(std::make_shared<const Rep>(std::make_shared<const Chunk>(std::move(base), items_of(incoming))));
}

bool ChannelValue::chained() const { return rep_->tail != nullptr; }

std::weak_ptr<const void> ChannelValue::identity() const {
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
  return ChannelValue(std::make_shared<const Rep>(rep_->tail));
}

std::string ChannelValue::strict_text() const {
  if (!rep_->tail) return support::dump_strict(rep_->plain);
  std::vector<const Chunk*> chain;
  for (const Chunk* c = rep_->tail.get(); c; c = c->prev.get()) chain.push_back(c);
  std::string out = "[";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const auto& item : (*it)->items) {
      if (out.size() > 1) out.push_back(',');
      out += support::dump_strict(item);
    }
  out.push_back(']');
  return out;
}

std::optional<ChannelValue::Since> ChannelValue::appended_since(const std::function<bool(const void*)>& known,
                                                                std::size_t max_links) const {
  std::vector<const Chunk*> newer;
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
