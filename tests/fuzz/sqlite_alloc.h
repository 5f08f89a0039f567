// SQLite's own allocations go to the C library's allocator, past the sanitizer's, which made
// every statement preparation cost several times the code under test. Little is lost: SQLite
// is not instrumented, and the values it hands out lie inside its large page buffers, where
// a read past a value's end would reach no red zone anyway.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace varkoll::fuzz {

// Each block carries its size in front, as SQLite asks for it back.
inline void UseLibcAllocatorForSQLite() {
  static sqlite3_mem_methods methods = {
      [](int n) -> void* {
        auto* p = static_cast<int64_t*>(__libc_malloc(static_cast<size_t>(n) + 8));
        if (p == nullptr) return nullptr;
        *p = n;
        return p + 1;
      },
      [](void* p) {
        if (p != nullptr) __libc_free(static_cast<int64_t*>(p) - 1);
      },
      [](void* p, int n) -> void* {
        auto* q = static_cast<int64_t*>(__libc_realloc(static_cast<int64_t*>(p) - 1, static_cast<size_t>(n) + 8));
        if (q == nullptr) return nullptr;
        *q = n;
        return q + 1;
      },
      [](void* p) -> int { return p == nullptr ? 0 : static_cast<int>(static_cast<int64_t*>(p)[-1]); },
      [](int n) -> int { return (n + 7) & ~7; },
      [](void*) -> int { return SQLITE_OK; },
      [](void*) {},
      nullptr,
  };
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) std::abort();
}

}  // namespace varkoll::fuzz
