// Arbitrary-precision integers on GMP, for the curve arithmetic and the keys.
#pragma once

#include <gmp.h>

#include <compare>
#include <cstddef>
#include <string>

#include "bytes/bytes.h"

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2 {

// An owned GMP integer.
class Int {
 public:
  Int() { mpz_init(v_); }
  explicit Int(unsigned long v) { mpz_init_set_ui(v_, v); }
  Int(const Int& o) { mpz_init_set(v_, o.v_); }
  Int(Int&& o) noexcept {
    mpz_init(v_);
    mpz_swap(v_, o.v_);
  }
  Int& operator=(const Int& o) {
    if (this != &o) mpz_set(v_, o.v_);
    return *this;
  }
  Int& operator=(Int&& o) noexcept {
    mpz_swap(v_, o.v_);
    return *this;
  }
  ~Int() { mpz_clear(v_); }

  static Int FromBigEndian(bytes::View b);
  static Int FromLittleEndian(bytes::View b);

  // The magnitude most significant byte first, zero-filled on the left to at least size
  // bytes (a longer value keeps all its bytes).
  bytes::Bytes BigEndian(size_t size = 0) const;
  // The same, least significant byte first.
  bytes::Bytes LittleEndian(size_t size = 0) const;

  bool IsZero() const { return mpz_sgn(v_) == 0; }
  int Sign() const { return mpz_sgn(v_); }
  size_t BitLen() const { return IsZero() ? 0 : mpz_sizeinbase(v_, 2); }

  friend bool operator==(const Int& a, const Int& b) { return mpz_cmp(a.v_, b.v_) == 0; }
  friend std::strong_ordering operator<=>(const Int& a, const Int& b) { return mpz_cmp(a.v_, b.v_) <=> 0; }

  // Decimal text.
  std::string String() const;

  mpz_srcptr get() const { return v_; }
  mpz_ptr get() { return v_; }

 private:
  mpz_t v_;
};

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2
