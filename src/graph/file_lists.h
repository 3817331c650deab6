// FileLists: a list of numbers (node indices or edge ids) per source file,
// keyed by the file's name.
//
// The entries lie in one array (the file's name, its hash and its list), found
// through a HashSlots table that compares names only where 32 hash bits agree.
// The stored name is a SharedString: `list_for` makes the caller's copy share
// it, so a file's records and edges hold its name once. Removing an entry
// moves the last one into its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "graph/hash_slots.h"
#include "graph/shared_string.h"

namespace ostrel {

class FileLists {
 public:
  using List = std::vector<std::uint32_t>;

  // The list of `file`, made empty if missing; `file` then shares the stored
  // name. The reference lasts until the next change of the entries.
  List& list_for(SharedString& file);
  // The number of the entry of `file`, made with an empty list if missing;
  // `file` then shares the stored name. Numbers stay until an entry is removed.
  std::uint32_t entry_for(SharedString& file);
  // Appends `value` to the list of `file` (made if missing; `file` then shares
  // the stored name). If that fails, the lists are left as they were.
  void add(SharedString& file, std::uint32_t value);
  List& list_at(std::uint32_t entry) { return entries_[entry].list; }
  // The list of `file`, or nullptr.
  const List* find(std::string_view file) const;
  // Removes the entry of `file` and returns its list (empty if none).
  List take(std::string_view file);
  // Removes `value` from the list of `file`, and the entry once it is empty.
  void remove(std::string_view file, std::uint32_t value);
  // Calls visit(list) for every entry, which may change the numbers.
  template <typename Visit>
  void for_each_list(Visit visit) {
    for (Entry& entry : entries_) visit(entry.list);
  }
  // Calls visit(file, list) for every entry.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const Entry& entry : entries_) visit(entry.file, entry.list);
  }
  // Room for `count` entries without growing.
  void reserve(std::size_t count);
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    SharedString file;
    std::uint32_t hash = 0;
    List list;
  };

  std::uint32_t find_entry(std::string_view file, std::uint32_t hash) const;
  void erase_entry(std::uint32_t at);

  std::vector<Entry> entries_;
  HashSlots slots_;
};

}  // namespace ostrel
