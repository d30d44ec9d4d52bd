// Heap objects too large for the allocator's per-thread fast path, made in a
// block the thread keeps for its next one.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace tarnel::support {

// Makes a T in the calling thread's spare block for T, or in a new block
// while the spare is out (a second T alive on the thread, such as a run
// nested in a node of another). An object's block goes back to the spare of
// the thread that destroys it (work that moved between threads ends on
// another one), or to the heap when that spare is already kept; a thread's
// spare goes with the thread. Blocks are plain memory, so a forked child's
// copy of the forking thread's spare is as good as any.
//
// With `Live`, the spare is a whole default-made T that stays alive between
// users, so its members keep their capacity: the next user on the thread
// gets it as the last one left it (users empty it before they give it back,
// so it holds nothing of theirs).
template <class T, bool Live = false>
class thread_spare {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  struct deleter {
    void operator()(T* object) const noexcept {
      if constexpr (!Live) object->~T();
      give_back(object);
    }
  };
  using pointer = std::unique_ptr<T, deleter>;

  template <class... Args>
  static pointer make(Args&&... args) {
    if constexpr (Live) {
      static_assert(sizeof...(Args) == 0, "a live spare is made by default");
      if (!closed)
        if (void* kept = std::exchange(spare.block, nullptr)) return pointer(static_cast<T*>(kept));
      return pointer(new T());
    } else {
      void* block = take();
      try {
        return pointer(new (block) T(std::forward<Args>(args)...));
      } catch (...) {
        give_back(block);
        throw;
      }
    }
  }

 private:
  // The thread's spare, released with the thread. `closed` is trivial, so
  // it stays readable until the thread is gone: an object destroyed after
  // the spare was released (by a later thread_local's destructor) frees its
  // block instead of touching the released spare.
  struct slot {
    void* block = nullptr;
    ~slot() {
      release(block);
      closed = true;
    }
  };
  static inline thread_local slot spare;
  static inline thread_local bool closed = false;

  static void* take() {
    if (!closed)
      if (void* block = std::exchange(spare.block, nullptr)) return block;
    return ::operator new(sizeof(T));
  }
  static void release(void* block) noexcept {
    if constexpr (Live)
      delete static_cast<T*>(block);
    else
      ::operator delete(block);
  }
  static void give_back(void* block) noexcept {
    if (closed || spare.block)
      release(block);
    else
      spare.block = block;
  }
};

}  // namespace tarnel::support
