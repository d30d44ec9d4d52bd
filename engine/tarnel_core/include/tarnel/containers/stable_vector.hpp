// A vector whose elements live in their own heap nodes.
//
// Copies are deep (value semantics, like std::vector<T>), but an element keeps
// its address while the vector grows, shrinks or is reordered, and a node
// detached by erase/pop stays alive for whoever still shares it. The Python
// bindings rely on this: an element object handed out by `L[i]` shares the
// node, so it never dangles.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnel {

// Each element lives in its own shared_ptr node and nodes_ holds only the pointers, so growing,
// shrinking or reordering nodes_ moves pointers and never elements.
template <class T>
class stable_vector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using node_ptr = std::shared_ptr<T>;

  // Wraps an iterator over nodes_ and adds one dereference, so algorithms see T rather than node
  // pointers; Const picks the const base and const T& results, and distance and comparison pass
  // straight to the wrapped iterator.
  template <bool Const>
  class basic_iterator {
   public:
    using base = std::conditional_t<Const, typename std::vector<node_ptr>::const_iterator,
                                    typename std::vector<node_ptr>::iterator>;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;

    basic_iterator() = default;
    explicit basic_iterator(base it) : it_(it) {}
    // The first star yields the node_ptr, the second the element in its node.
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    // it_[n] is the node_ptr n slots away and the outer star reaches its element; e.g. with it_ at
    // slot 2, (*this)[1] is the element of slot 3.
    reference operator[](difference_type n) const { return *it_[n]; }
    basic_iterator& operator++() { ++it_; return *this; }
    basic_iterator operator++(int) { auto t = *this; ++it_; return t; }
    basic_iterator& operator--() { --it_; return *this; }
    basic_iterator operator--(int) { auto t = *this; --it_; return t; }
    basic_iterator& operator+=(difference_type n) { it_ += n; return *this; }
    basic_iterator& operator-=(difference_type n) { it_ -= n; return *this; }
    friend basic_iterator operator+(basic_iterator a, difference_type n) { return a += n; }
    friend basic_iterator operator+(difference_type n, basic_iterator a) { return a += n; }
    friend basic_iterator operator-(basic_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const basic_iterator& a, const basic_iterator& b) { return a.it_ - b.it_; }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.it_ == b.it_; }
    friend auto operator<=>(const basic_iterator& a, const basic_iterator& b) { return a.it_ <=> b.it_; }
    // The wrapped iterator into nodes_.
    base raw() const { return it_; }

   private:
    base it_{};
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  stable_vector() = default;
  stable_vector(std::initializer_list<T> init) {
    nodes_.reserve(init.size());
    for (const auto& v : init) nodes_.push_back(std::make_shared<T>(v));
  }
  template <class It>
  stable_vector(It first, It last) {
    for (; first != last; ++first) nodes_.push_back(std::make_shared<T>(*first));
  }
  stable_vector(const stable_vector& other) { copy_from(other); }
  stable_vector(stable_vector&&) noexcept = default;
  // The deep copy is built in fresh and then swapped in, so if copying an element throws, this
  // vector keeps its old nodes; old nodes shared elsewhere survive with their sharers.
  stable_vector& operator=(const stable_vector& other) {
    if (this != &other) {
      std::vector<node_ptr> fresh;
      fresh.reserve(other.size());
      for (const auto& n : other.nodes_) fresh.push_back(std::make_shared<T>(*n));
      nodes_.swap(fresh);
    }
    return *this;
  }
  stable_vector& operator=(stable_vector&&) noexcept = default;

  size_type size() const noexcept { return nodes_.size(); }
  bool empty() const noexcept { return nodes_.empty(); }
  void reserve(size_type n) { nodes_.reserve(n); }
  // Drops only this vector's references; a node shared through node() or detach() survives.
  void clear() noexcept { nodes_.clear(); }

  // Unchecked like std::vector; at() throws std::out_of_range through nodes_.at, and front/back
  // need a non-empty vector.
  T& operator[](size_type i) { return *nodes_[i]; }
  const T& operator[](size_type i) const { return *nodes_[i]; }
  T& at(size_type i) { return *nodes_.at(i); }
  const T& at(size_type i) const { return *nodes_.at(i); }
  T& front() { return *nodes_.front(); }
  const T& front() const { return *nodes_.front(); }
  T& back() { return *nodes_.back(); }
  const T& back() const { return *nodes_.back(); }

  iterator begin() noexcept { return iterator(nodes_.begin()); }
  iterator end() noexcept { return iterator(nodes_.end()); }
  const_iterator begin() const noexcept { return const_iterator(nodes_.begin()); }
  const_iterator end() const noexcept { return const_iterator(nodes_.end()); }

  void push_back(const T& v) { nodes_.push_back(std::make_shared<T>(v)); }
  void push_back(T&& v) { nodes_.push_back(std::make_shared<T>(std::move(v))); }
  template <class... A>
  T& emplace_back(A&&... a) {
    nodes_.push_back(std::make_shared<T>(std::forward<A>(a)...));
    // The returned reference points into the new node, so it stays valid through later growth.
    return *nodes_.back();
  }
  // pos counts from 0 and must be at most size(); pos == size() appends.
  void insert(size_type pos, T v) { nodes_.insert(nodes_.begin() + pos, std::make_shared<T>(std::move(v))); }
  // Removes only this vector's pointer; anyone still sharing the node keeps the element.
  void erase(size_type pos) { nodes_.erase(nodes_.begin() + pos); }
  void pop_back() { nodes_.pop_back(); }

  // Node access for holders that must outlive the element's place in the list.
  const node_ptr& node(size_type i) const { return nodes_[i]; }
  // Inserts an existing node without copying, so its sharers see later writes made through this
  // vector; with detach() an element can move between positions or vectors and keep its address.
  void insert_node(size_type pos, node_ptr n) { nodes_.insert(nodes_.begin() + pos, std::move(n)); }
  // The pointer is moved out before erase, which then removes the emptied slot; e.g. detach(1) on
  // [a, b, c] returns b's node and leaves [a, c].
  node_ptr detach(size_type pos) {
    node_ptr n = std::move(nodes_[pos]);
    nodes_.erase(nodes_.begin() + pos);
    return n;
  }
  // Puts a fresh node in the slot, so holders of the old node keep the old value, whereas writing
  // through operator[] changes the shared node.
  void replace(size_type pos, T v) { nodes_[pos] = std::make_shared<T>(std::move(v)); }

  // Conversion helpers for code that wants a plain vector.
  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size());
    // Copies each element, so the result shares no node with this vector.
    for (const auto& n : nodes_) out.push_back(*n);
    return out;
  }
  // v is taken by value so each element can be moved into its new node.
  static stable_vector from_vector(std::vector<T> v) {
    stable_vector out;
    out.reserve(v.size());
    for (auto& e : v) out.push_back(std::move(e));
    return out;
  }

 private:
  // Only the copy constructor calls this, when nodes_ is still empty; every node is a new deep
  // copy.
  void copy_from(const stable_vector& other) {
    nodes_.reserve(other.size());
    for (const auto& n : other.nodes_) nodes_.push_back(std::make_shared<T>(*n));
  }
  // Slot i holds the node of element i.
  std::vector<node_ptr> nodes_;
};

}  // namespace tarnel
