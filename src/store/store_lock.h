// The locks that let several threads share one Store.
//
// StoreMutex: a reader-writer lock that prefers writers. Once a writer waits, new
// readers wait behind it, so a steady stream of overlapping searches cannot
// keep a commit out for ever (the platform's rwlock prefers readers). The
// writer holding the lock may let readers in beside it for a while
// (`admit_readers`, while it only reads, as a commit writing its snapshot
// does) and take the store back to itself (`exclude_readers`); other writers
// wait all along, and readers do not wait for them meanwhile, since none of
// them could run before this writer is done. A reader that means to tidy the
// store may wait as a writer and join the admitted readers instead
// (`lock_or_join`).
//
// SearchContexts: hands out the thread-context ids of the vector index to
// concurrent searches. The index keeps one search context per CPU the process may use;
// two searches running at once on the same context would overwrite each other's
// candidate buffers, so each holder gets an id no other holder has, and a search
// that finds every id taken waits for one to come back.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace ostrel {

class StoreMutex {
 public:
  StoreMutex() = default;
  StoreMutex(const StoreMutex&) = delete;
  StoreMutex& operator=(const StoreMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> guard(state_);
    ++writers_waiting_;
    changed_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> guard(state_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(state_);
      writer_ = false;
      sharing_ = false;
    }
    changed_.notify_all();
  }

  void lock_shared() {
    std::unique_lock<std::mutex> guard(state_);
    changed_.wait(guard, [this] { return admits_reader(); });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard<std::mutex> guard(state_);
    if (!admits_reader()) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(state_);
      last = --readers_ == 0;
    }
    if (last) changed_.notify_all();
  }

  // Takes the lock, or joins the readers that the writer holding it lets in,
  // whichever comes first; true when it took the lock. For a reader that
  // would take the store to itself only to tidy it: a writer that admits
  // readers has tidied it already, and waiting for that writer to finish
  // would hold the reader for the whole of its write.
  bool lock_or_join() {
    std::unique_lock<std::mutex> guard(state_);
    ++writers_waiting_;
    changed_.wait(guard, [this] { return writer_ ? sharing_ : readers_ == 0; });
    --writers_waiting_;
    if (writer_) {
      ++readers_;
      return false;
    }
    writer_ = true;
    return true;
  }

  // For the writer that holds the lock: readers may come in beside it.
  void admit_readers() {
    {
      std::lock_guard<std::mutex> guard(state_);
      sharing_ = true;
    }
    changed_.notify_all();
  }
  // For the writer that admitted readers: new readers wait again, and this
  // returns once those inside have left.
  void exclude_readers() {
    std::unique_lock<std::mutex> guard(state_);
    sharing_ = false;
    changed_.wait(guard, [this] { return readers_ == 0; });
  }

 private:
  std::mutex state_;
  std::condition_variable changed_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;   // a writer holds the lock
  bool sharing_ = false;  // and lets readers in beside it

  bool admits_reader() const { return writer_ ? sharing_ : writers_waiting_ == 0; }
};

class SearchContexts {
 public:
  // Holds one context id until destroyed.
  class Lease {
   public:
    Lease(SearchContexts& owner, std::size_t id) : owner_(&owner), id_(id) {}
    Lease(Lease&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_) owner_->give_back(id_);
    }
    std::size_t id() const { return id_; }

   private:
    SearchContexts* owner_;
    std::size_t id_;
  };

  SearchContexts() = default;
  SearchContexts(const SearchContexts&) = delete;
  SearchContexts& operator=(const SearchContexts&) = delete;

  // The lowest free id below `count` (at least 1), waiting while all are taken.
  Lease acquire(std::size_t count) {
    if (count == 0) count = 1;
    std::unique_lock<std::mutex> guard(state_);
    if (busy_.size() < count) busy_.resize(count, false);
    std::size_t id = 0;
    changed_.wait(guard, [&] {
      for (id = 0; id < count; ++id)
        if (!busy_[id]) return true;
      return false;
    });
    busy_[id] = true;
    return Lease(*this, id);
  }

  // At least one free id below `count`, waiting for it as acquire does, and
  // up to `wanted` in all when more are free (a search of many queries).
  std::vector<Lease> acquire_some(std::size_t count, std::size_t wanted) {
    std::vector<Lease> leases;
    leases.reserve(std::max<std::size_t>(wanted, 1));
    leases.push_back(acquire(count));
    std::lock_guard<std::mutex> guard(state_);
    for (std::size_t id = 0; id < busy_.size() && id < count && leases.size() < wanted; ++id) {
      if (busy_[id]) continue;
      busy_[id] = true;
      leases.emplace_back(*this, id);
    }
    return leases;
  }

  // Ids held at this moment (for tests).
  std::size_t in_use() {
    std::lock_guard<std::mutex> guard(state_);
    std::size_t n = 0;
    for (bool b : busy_) n += b ? 1 : 0;
    return n;
  }

 private:
  void give_back(std::size_t id) {
    {
      std::lock_guard<std::mutex> guard(state_);
      busy_[id] = false;
    }
    changed_.notify_all();
  }

  std::mutex state_;
  std::condition_variable changed_;
  std::vector<bool> busy_;
};

}  // namespace ostrel
