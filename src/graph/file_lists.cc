/*
 * Maps file names to lists of numbers, with the entries in one dense array and a slot table that
 * turns a name's hash into an entry number. Lookups go through find_entry, and insertions through
 * entry_for, which also swaps the caller's name for the stored one. Removals end in erase_entry,
 * which keeps the array dense by moving the last entry, so entry numbers and list references do
 * not outlive a removal.
 */
#include "graph/file_lists.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/error.h"

namespace ostrel {

std::uint32_t FileLists::find_entry(std::string_view file, std::uint32_t hash) const {
  return slots_.find(hash, [&](std::uint32_t at) { return entries_[at].file == file; });
}

FileLists::List& FileLists::list_for(SharedString& file) {
  return entries_[entry_for(file)].list;
}

std::uint32_t FileLists::entry_for(SharedString& file) {
  const std::uint32_t hash = HashSlots::hash_of(file);
  std::uint32_t at = find_entry(file, hash);
  if (at == HashSlots::kNone) {
    if (entries_.size() >= HashSlots::kNone) fail(ErrorKind::limit, "too many source files");
    at = static_cast<std::uint32_t>(entries_.size());
    // Room in the slots and the entry itself come before the insert, so a failed allocation leaves
    // no slot naming an entry that does not exist.
    slots_.prepare_insert();
    entries_.push_back({file, hash, {}});
    slots_.insert(hash, at);  // room was made above: cannot throw
  } else {
    file = entries_[at].file;
  }
  return at;
}

void FileLists::add(SharedString& file, std::uint32_t value) {
  List& list = list_for(file);
  try {
    list.push_back(value);
  } catch (...) {
    if (list.empty()) take(file);  // the entry made above, left empty
    throw;
  }
}

const FileLists::List* FileLists::find(std::string_view file) const {
  const std::uint32_t at = find_entry(file, HashSlots::hash_of(file));
  return at == HashSlots::kNone ? nullptr : &entries_[at].list;
}

FileLists::List FileLists::take(std::string_view file) {
  const std::uint32_t at = find_entry(file, HashSlots::hash_of(file));
  if (at == HashSlots::kNone) return {};
  List list = std::move(entries_[at].list);
  erase_entry(at);
  return list;
}

void FileLists::remove(std::string_view file, std::uint32_t value) {
  const std::uint32_t at = find_entry(file, HashSlots::hash_of(file));
  if (at == HashSlots::kNone) return;
  List& list = entries_[at].list;
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
  if (list.empty()) erase_entry(at);
}

void FileLists::erase_entry(std::uint32_t at) {
  slots_.erase(entries_[at].hash, at);
  const auto last = static_cast<std::uint32_t>(entries_.size() - 1);
  if (at != last) {
    // Erasing entry 1 of 4 redirects the slot of entry 3 to 1, then moves the entry there. Without
    // the redirect, that file's lookups would reach past the end.
    slots_.move(entries_[last].hash, last, at);
    entries_[at] = std::move(entries_[last]);
  }
  entries_.pop_back();
}

void FileLists::reserve(std::size_t count) {
  entries_.reserve(count);
  slots_.reserve(count);
}

void FileLists::clear() {
  entries_.clear();
  slots_.clear();
}

}  // namespace ostrel
