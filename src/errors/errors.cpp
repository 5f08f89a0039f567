/*
 * Implements the error values: fixed-text base errors, chains that add context messages to a
 * cause, and system call errors, plus how each one prints. Wrapping a chain appends to it in
 * place, so every holder of the handle sees the new message. Detach rebuilds chains so that a kept
 * copy stops sharing them. Is and Unwrap look only at a chain's direct cause.
 */
#include "errors/errors.h"

#include <cctype>
#include <cstring>

namespace varkoll::errors {
namespace {

// The node behind New; its text is fixed at construction.
class Plain final : public Node {
 public:
  explicit Plain(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

void Node::Format(fmt::State& st, char verb) const { fmt::detail::FormatTextLike(st, verb, Text(), "error"); }

std::string Error::Text() const { return node_ ? node_->Text() : "<nil>"; }

void Error::Format(fmt::State& st, char verb) const {
  if (!node_) {
    // With no error, %q prints <nil> unquoted, the same as %v.
    fmt::FormatString(st, verb == 'q' ? 'v' : verb, "<nil>");
    return;
  }
  node_->Format(st, verb);
}

Chain* Error::AsChain() const { return dynamic_cast<Chain*>(node_.get()); }

Chain::Chain(Error cause, std::string message) : cause_(std::move(cause)) {
  messages_.push_back(std::move(message));
}

// Negative widths count as zero. With messages {"open","read"}, prefix 0 and step 2, the result is
// "read\n  open\n    <cause>\n". Each line of a multi-line message gets its message's indent.
std::string Chain::Full(int prefix, int step) const {
  const std::string pre(static_cast<size_t>(std::max(prefix, 0)), ' ');
  const std::string stp(static_cast<size_t>(std::max(step, 0)), ' ');
  std::string out;
  const size_t n = messages_.size();
  for (size_t k = 0; k < n; ++k) {
    std::string_view msg = messages_[n - 1 - k];
    std::string indent = pre;
    for (size_t j = 0; j < k; ++j) indent += stp;
    size_t start = 0;
    while (true) {
      size_t nl = msg.find('\n', start);
      out += indent;
      out.append(msg.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      out += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  out += pre;
  for (size_t j = 0; j < n; ++j) out += stp;
  out += cause_.Text();
  out += '\n';
  return out;
}

void Chain::Format(fmt::State& st, char verb) const {
  switch (verb) {
    case 'v':
      if (st.Flag('+')) {
        // The width is the prefix and the precision is the step; they default to 0 and 2.
        st.Write(Full(st.Width().value_or(0), st.Precision().value_or(2)));
        return;
      }
      [[fallthrough]];
    case 's':
      st.Write(Text());
      return;
    case 'q':
      st.Write(fmt::Quote(Text()));
      return;
    default:
      // Any other verb writes nothing.
      return;
  }
}

Error New(std::string text) { return Error(std::make_shared<Plain>(std::move(text))); }

namespace detail {
Error WrapMessage(Error err, std::string message) {
  // A nil error becomes a fresh "<nil>" error so the message still has a cause.
  if (!err) err = New("<nil>");
  if (Chain* c = err.AsChain()) {
    c->Append(std::move(message));
    return err;
  }
  return Error(std::make_shared<Chain>(std::move(err), std::move(message)));
}
}  // namespace detail

Error Detach(const Error& err) {
  const Chain* c = err.AsChain();
  if (c == nullptr) return err;
  // The cause is detached recursively. The first message goes to the constructor and the rest are
  // appended in order.
  auto copy = std::make_shared<Chain>(Detach(c->Cause()), c->Messages().front());
  for (size_t i = 1; i < c->Messages().size(); ++i) copy->Append(c->Messages()[i]);
  return Error(std::move(copy));
}

bool Is(const Error& err, const Error& target) {
  // Compares only the direct cause, by identity.
  if (Chain* c = err.AsChain()) return c->Cause() == target;
  return err == target;
}

Error Unwrap(const Error& err) {
  if (Chain* c = err.AsChain()) return c->Cause();
  return err;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // "No such file" becomes "no such file"; a text whose first two letters are both upper case
  // keeps its case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string SyscallError::Text() const {
  std::string out;
  // op "open" with an empty path gives "open " and then "open: ". When both op and path are empty,
  // only the errno text remains.
  if (!op_.empty()) out += op_ + " ";
  if (!path_.empty()) out += path_;
  if (!out.empty()) {
    if (out.back() == ' ') out.pop_back();
    out += ": ";
  }
  return out + ErrnoText(errnum_);
}

Error FromErrno(int errnum, std::string op, std::string path) {
  return Error(std::make_shared<SyscallError>(std::move(op), std::move(path), errnum));
}

const Error ErrEOF = New("EOF");
const Error ErrUnexpectedEOF = New("unexpected EOF");

}  // namespace varkoll::errors
