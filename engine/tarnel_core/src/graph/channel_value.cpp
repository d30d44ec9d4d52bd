#include "tarnel/graph/channel_value.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnel::graph {

// One append's items and the chain before them.
struct ChannelValue::Chunk {
  std::shared_ptr<const Chunk> prev;
  std::vector<json> items;
  std::size_t size = 0;  // items in the whole chain up to and including this chunk

  Chunk(std::shared_ptr<const Chunk> p, std::vector<json> own)
      : prev(std::move(p)), items(std::move(own)), size((prev ? prev->size : 0) + items.size()) {}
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

  explicit Rep(json v) : plain(std::move(v)) {}
  explicit Rep(std::shared_ptr<const Chunk> t) : tail(std::move(t)) {}

  const json& value() const {
    if (!tail) return plain;
    std::call_once(joined_once, [this] { joined = join(); });
    return joined;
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

}  // namespace tarnel::graph
