// Package gob: the record stream spoken with the remote card registry, in Go's gob encoding
// so that a registry written in any language with a gob codec can talk to us.
//
// Only what the registry exchange needs is written: flat records whose fields are yes/no,
// bytes or text. The decoder still understands every type description a gob peer may send,
// so that fields we do not know (of any type) are skipped, and it maps the peer's type ids
// per connection. Each message is capped at kMaxMessage bytes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::sc_registry_client::gob {

extern const errors::Error ErrCorrupt;       // "gob: corrupted data"
extern const errors::Error ErrTooBig;        // "gob: message too big"
extern const errors::Error ErrTypeMismatch;  // "gob: type mismatch"

// The largest message (type description or record) we accept from a peer.
inline constexpr size_t kMaxMessage = 64 * 1024;

// A byte stream, such as a network connection.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buf (which is never empty); ErrEOF at the end of the stream.
  virtual tl::expected<size_t, errors::Error> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data.
  virtual errors::Error Write(bytes::View data) = 0;
};

// A byte stream both ways, such as a network connection.
class ReadWriter : public Reader, public Writer {};

enum class Kind { kBool, kBytes, kString };

struct Field {
  std::string name;
  Kind kind;
};

// A local record type: its name, the type id it is sent under and its fields in order.
struct Type {
  std::string name;
  int id;
  std::vector<Field> fields;
};

using Value = std::variant<bool, bytes::Bytes, std::string>;
// One record: a value per field of its Type, in the same order.
using Record = std::vector<Value>;

// Writes records; each type's description goes before its first record on this stream.
class Encoder {
 public:
  explicit Encoder(Writer& w) : w_(w) {}
  // The record must hold one value of the right kind per field of the type.
  errors::Error Encode(const Type& type, const Record& record);

 private:
  Writer& w_;
  std::vector<int> sent_;
};

// A type description received from the peer (a gob wireType).
struct WireType {
  enum class Shape { kArray, kSlice, kStruct, kMap, kEncoded };
  struct Field {
    std::string name;
    int id;
  };
  Shape shape = Shape::kStruct;
  std::string name;
  int elem = 0;               // array, slice, map
  int key = 0;                // map
  int64_t len = 0;            // array
  std::vector<Field> fields;  // struct
};

// Reads records; remembers the peer's type descriptions for the life of the stream.
class Decoder {
 public:
  explicit Decoder(Reader& r) : r_(r) {}
  // The next record, its fields matched to the local type by name; fields the peer leaves
  // out keep their zero value and fields the local type lacks are skipped. ErrEOF when the
  // stream ends before a record begins, ErrUnexpectedEOF when it ends inside one.
  tl::expected<Record, errors::Error> Decode(const Type& local);

 private:
  tl::expected<bytes::Bytes, errors::Error> ReadMessage(bool first);

  Reader& r_;
  std::map<int, WireType> types_;
};

}  // namespace varkoll::sc_registry_client::gob
