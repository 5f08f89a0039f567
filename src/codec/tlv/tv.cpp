/*
 * Builds and prints tag paths and walks decoded element trees. OID builds dot-separated
 * hexadecimal paths, and TVS walks the tree to dump it, find elements, list distinct leaf paths
 * and list leaf values. Each walk stops at kMaxLevels, so no walk goes deeper than the decoder
 * builds. Values numbers repeated enclosing paths through a caller-owned counter map, and OIDValue
 * prints those numbers as indexed paths. TV's destructor flattens the teardown of the subtrees it
 * alone owns.
 */
#include <set>

#include "codec/text_form.h"
#include "codec/tlv/tlv.h"
#include "hex/hex.h"

namespace varkoll::codec::tlv {

// --- OID -------------------------------------------------------------------------------

OID OID::Append(uint8_t tag) const {
  // Copies the tags, so the receiver stays unchanged and can serve as the prefix for many
  // siblings.
  bytes::Bytes t = tags_;
  t.push_back(tag);
  return OID(std::move(t));
}

std::string OID::String() const {
  std::string out;
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (i) out += '.';
    hex::AppendTo(out, bytes::View(&tags_[i], 1));
  }
  return out;
}

void OID::Format(fmt::State& st, char verb) const { FormatTextForm(st, verb, String(), tags_); }

// --- OIDValue --------------------------------------------------------------------------

std::string OIDValue::IndexedPath() const {
  std::string out;
  const auto& tags = OID.Tags();
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += '.';
    hex::AppendTo(out, bytes::View(&tags[i], 1));
    // A parent whose path ends at this tag puts its index here: path 8a.8f.0e with parent {8a.8f,
    // 1} gives "8a.8f[1].0e".
    for (const ParentOID& p : Parents) {
      if (p.OID.size() == i + 1) out += fmt::Sprintf("[%v]", p.Index);
    }
  }
  return out;
}

void OIDValue::Format(fmt::State& st, char verb) const {
  const std::string plain = fmt::Sprintf("%v = %x", OID.String(), Value);
  switch (verb) {
    case 's':
      st.Write(plain);
      return;
    case 'q':
      st.Write(fmt::Quote(plain));
      return;
    case 'v':
      if (Parents.empty()) {
        st.Write(st.Flag('-') ? OID.String() : plain);
      } else if (st.Flag('+')) {
        st.Write(fmt::Sprintf("%v = %x", IndexedPath(), Value));
      } else if (st.Flag('-')) {
        st.Write(IndexedPath() + " ");
      }
      return;
    default:
      return;
  }
}

// --- TV --------------------------------------------------------------------------------

TV::TV(uint8_t tag, bytes::View value)
    : Tag(tag), Owner(std::make_shared<const bytes::Bytes>(value.begin(), value.end())) {
  // Value views the element's own copy, so it stays valid while the element or any holder of Owner
  // lives.
  Value = *Owner;
}

TV::~TV() {
  // Children that only this element holds are taken apart here, one at a time, so that a
  // deep tree does not unwind through one destructor call per level.
  std::vector<TVPtr> pending(std::make_move_iterator(TVs.begin()), std::make_move_iterator(TVs.end()));
  TVs.clear();
  while (!pending.empty()) {
    TVPtr p = std::move(pending.back());
    pending.pop_back();
    // A child still held elsewhere keeps its subtree, which is taken apart when its last holder
    // drops it. A child held only here has its children moved out first, so its own destructor,
    // run as p leaves scope, finds TVs empty.
    if (p && p.use_count() == 1) {
      for (auto& c : p->TVs) pending.push_back(std::move(c));
      p->TVs.clear();
    }
  }
}

// --- TVS -------------------------------------------------------------------------------

namespace {

void Dump(const TVS& list, int level, std::string& out) {
  const std::string indent(static_cast<size_t>(2 * level), ' ');
  for (const auto& tv : list) {
    out += fmt::Sprintf("%vTag: %02x, Len: %7v, Value: %x\n", indent, tv->Tag, tv->Value.size(), tv->Value);
    // Children below the depth the decoder refuses are not printed.
    if (level + 1 < kMaxLevels) Dump(tv->TVs, level + 1, out);
  }
}

void CollectLeaves(const TVS& list, const OID& prefix, int level, std::set<std::string>& seen,
                   std::vector<OID>& out) {
  for (const auto& tv : list) {
    OID path = prefix.Append(tv->Tag);
    // Below the last level a decoder would build, an element counts as a leaf.
    if (tv->TVs.empty() || level + 1 >= kMaxLevels) {
      // Each path is listed once: 8a.8f leaves under two different 8a elements yield one 8a.8f
      // entry.
      if (seen.insert(path.String()).second) out.push_back(std::move(path));
    } else {
      CollectLeaves(tv->TVs, path, level + 1, seen, out);
    }
  }
}

struct ValueWalker {
  std::map<std::string, int>& counters;

  void Walk(const TVS& list, const OID& prefix, const TV* holder, int level, std::vector<OIDValue>& out) {
    // An element without children, or one at the depth limit, becomes one leaf. At the top level
    // an empty list yields a single entry with an empty path and no value.
    if (list.empty() || level >= kMaxLevels) {
      OIDValue v;
      v.OID = prefix;
      if (holder) {
        v.Value = holder->Value;
        v.Owner = holder->Owner;
      }
      out.push_back(std::move(v));
      return;
    }
    std::set<std::string> counted;
    for (const auto& tv : list) {
      OID path = prefix.Append(tv->Tag);
      const std::string key = path.String();
      auto it = counters.find(key);
      if (it == counters.end()) {
        Walk(tv->TVs, path, tv.get(), level + 1, out);
        continue;
      }
      const int index = it->second;
      std::vector<OIDValue> inner;
      Walk(tv->TVs, path, tv.get(), level + 1, inner);
      // Parents are appended after the inner walk, so enclosing paths found deeper come first,
      // which gives the innermost-first order.
      for (auto& v : inner) v.Parents.push_back(ParentOID{path, index});
      counters[key] = index + 1;
      counted.insert(key);
      for (auto& v : inner) out.push_back(std::move(v));
    }
    // Counts restart for the next list. With counters {"8a.8f": 0}, two 8f children of one 8a get
    // indexes 0 and 1, and the 8f children of the next 8a start again at 0.
    for (const auto& key : counted) counters[key] = 0;
  }
};

TVPtr FindPath(const TVS& list, bytes::View path) {
  const TVS* level = &list;
  TVPtr found;
  // An empty path never enters the loop and returns the empty found.
  for (uint8_t tag : path) {
    // At each level the first element with the tag wins; later siblings with the same tag are
    // never reached.
    found = nullptr;
    for (const auto& tv : *level) {
      if (tv->Tag == tag) {
        found = tv;
        break;
      }
    }
    if (!found) return nullptr;
    level = &found->TVs;
  }
  return found;
}

}  // namespace

std::string TVS::String() const {
  std::string out;
  Dump(*this, 0, out);
  return out;
}

void TVS::Format(fmt::State& st, char verb) const { FormatText(st, verb, String()); }

TVPtr TVS::Find(uint8_t tag, std::initializer_list<uint8_t> path) const {
  bytes::Bytes full{tag};
  full.insert(full.end(), path.begin(), path.end());
  return FindPath(*this, full);
}

TVPtr TVS::FindByOID(const OID& oid) const {
  if (oid.empty()) return nullptr;
  return FindPath(*this, oid.Tags());
}

std::vector<OID> TVS::TagList() const {
  std::set<std::string> seen;
  std::vector<OID> out;
  CollectLeaves(*this, OID(), 0, seen, out);
  return out;
}

std::vector<OIDValue> TVS::Values(std::map<std::string, int>& counters) const {
  std::vector<OIDValue> out;
  ValueWalker{counters}.Walk(*this, OID(), nullptr, 0, out);
  return out;
}

}  // namespace varkoll::codec::tlv
