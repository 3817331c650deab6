// A global operator new that fails on request, for the allocation-failure
// programs: include it in exactly one file of a program, which then replaces
// the global allocation functions.
//
// `allocations_before_failure` = n makes the allocation after the next n
// throw std::bad_alloc (and the count return to -1, none failing); a count
// still >= 0 after a call means the failure was never reached.
#pragma once

#include <cstdlib>
#include <new>

namespace failing_new {
inline long allocations_before_failure = -1;  // -1: none fails
}  // namespace failing_new

void* operator new(std::size_t size) {
  if (failing_new::allocations_before_failure >= 0 &&
      failing_new::allocations_before_failure-- == 0)
    throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
