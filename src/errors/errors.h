// Package errors: the one error type of the system.
//
// An `Error` is a handle to an error value, or empty for "no error". Three kinds exist:
//   - base errors made once by `New` (a fixed text), compared by identity with `Is`;
//   - the chain made by `Wrapf`: a root cause and context messages, extended in place;
//   - error types of other packages, derived from `Node` (a card status word, say).
// The plain text of a chain is its cause's text; `%+v` prints the whole chain.
//
// Sharing: `Wrapf` extends a chain in place, so every holder of the handle sees the new
// message. An error kept beyond the call that got it (a cached or remembered error, a status
// record) or handed to another thread is first copied with `Detach`; later wrapping then
// changes only the copy, and two threads never wrap the same chain.
//
// Fallible operations return `Result<T>` (or an `Error` alone); `VK_TRY` and `VK_TRY_ASSIGN`
// (errors/result.h) pass a failure on to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fmt/fmt.h"

namespace varkoll::errors {

// One error value. Derive from it for an error type of your own.
class Node {
 public:
  virtual ~Node() = default;
  virtual std::string Text() const = 0;
  // How the value prints; the default is that of a plain error: %v %s the text, %q quoted,
  // %x %X the hexadecimal of the text.
  virtual void Format(fmt::State& st, char verb) const;
};

class Chain;

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: lets functions `return nullptr;` for success
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The plain text: a chain's cause text, a plain error's text, "<nil>" for no error.
  std::string Text() const;
  void Format(fmt::State& st, char verb) const;

  // The chain behind this handle, or null when it is no chain.
  Chain* AsChain() const;
  const Node* node() const { return node_.get(); }
  const std::shared_ptr<Node>& shared() const { return node_; }

  // Identity: the same error value.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<Node> node_;
};

// A root cause with context messages, oldest first. Wrapping changes it in place, so every
// holder sees the new message; it belongs to one thread at a time.
class Chain final : public Node {
 public:
  Chain(Error cause, std::string message);
  std::string Text() const override { return cause_.Text(); }
  void Format(fmt::State& st, char verb) const override;
  const Error& Cause() const { return cause_; }
  const std::vector<std::string>& Messages() const { return messages_; }
  void Append(std::string message) { messages_.push_back(std::move(message)); }
  // The full form: newest message first, each older one indented by one more step.
  std::string Full(int prefix = 0, int step = 2) const;

 private:
  Error cause_;
  std::vector<std::string> messages_;
};

// A base error with a fixed text. Make each one once; compare with Is.
Error New(std::string text);

// A plain error whose text is the filled format (no base error behind it).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return New(fmt::Sprintf(format, args...));
}

namespace detail {
Error WrapMessage(Error err, std::string message);
}

// Adds a context message. A chain gets the message appended and is returned itself; any
// other error becomes the cause of a new chain. Base errors are never changed.
template <class... A>
Error Wrapf(Error err, std::string_view format, const A&... args) {
  return detail::WrapMessage(std::move(err), fmt::Sprintf(format, args...));
}

// A deep copy of err: a chain gets a chain of its own with the same cause and messages, so
// that wrapping either one leaves the other as it was. Other error values are immutable and
// stay shared, so identity (Is) holds for the copy too.
Error Detach(const Error& err);

// Whether err is target, or a chain whose cause is target (one level).
bool Is(const Error& err, const Error& target);
// The cause of a chain, otherwise err itself (one level).
Error Unwrap(const Error& err);

// The error value behind err (or behind its cause, when err is a chain) as type T, or null.
template <class T>
const T* As(const Error& err) {
  if (auto* t = dynamic_cast<const T*>(err.node())) return t;
  if (auto* c = err.AsChain()) return dynamic_cast<const T*>(c->Cause().node());
  return nullptr;
}

// The first n bytes of data when it is longer, else data itself.
inline std::span<const uint8_t> Limit(std::span<const uint8_t> data, size_t n) {
  return data.size() > n ? data.first(n) : data;
}

// Yes for an absent value and for a null pointer or handle; no for every other value.
template <class T>
bool IsNil(const T& v) {
  if constexpr (std::is_null_pointer_v<T>) {
    return true;
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    return false;
  }
}
inline bool IsNil(const Error& e) { return e.IsNil(); }

// A system call failure. Its text is Go's: "open config.ini: no such file or directory".
class SyscallError final : public Node {
 public:
  SyscallError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  std::string Text() const override;
  int Errno() const { return errnum_; }

 private:
  std::string op_, path_;
  int errnum_;
};
// op and path may be empty; errnum is an errno value.
Error FromErrno(int errnum, std::string op = {}, std::string path = {});
// The lower-case system text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

// End of a stream before any byte of a record, and end in the middle of one.
extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"

}  // namespace varkoll::errors

#include "errors/result.h"
