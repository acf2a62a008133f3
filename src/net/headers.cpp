/*
 * Keeps header fields in order as one block of text plus a list of entries that hold offsets into
 * it, so the block can move without touching them. Names are first mapped to a field code; only
 * names without one are compared as text. An insert finds its place with PlaceFor and goes through
 * Add, which turns to MakeRoom and Compact when the block is full. Erasing takes out entries and
 * leaves their text behind for Compact to reclaim.
 */
#include "net/headers.hpp"

#include <cstring>

#include <boost/beast/core/string.hpp>

namespace tv::net {

namespace {

namespace bhttp = boost::beast::http;

// Room for a usual head, so that it is one allocation.
constexpr size_t kTextReserve = 512;
constexpr size_t kEntriesReserve = 16;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Headers::Headers(const Headers& o) { *this = o; }

// Text of erased fields is scanned too, so true may come from a field no longer in the map, while
// false is certain.
bool Headers::MayHoldLineBreaks() const {
  // Two vectorised scans of the block rather than a look at every byte.
  return std::memchr(text_.data(), '\r', text_.size()) != nullptr ||
         std::memchr(text_.data(), '\n', text_.size()) != nullptr;
}

Headers& Headers::operator=(const Headers& o) {
  if (this == &o) return *this;
  clear();
  // Only the live fields: text of erased ones stays behind in o.
  size_t need = 0;
  for (const auto& e : o.entries_) need += e.nameSize + e.valueSize;
  // With this room Add has no need of MakeRoom, and adding at the end keeps the order of o without
  // a search.
  text_.reserve(std::max(need, kTextReserve));
  entries_.reserve(std::max(o.entries_.size(), kEntriesReserve));
  for (size_t i = 0; i < o.entries_.size(); ++i) {
    auto f = o.At(i);
    Add(entries_.size(), f.name(), f.name_string(), f.value());
  }
  return *this;
}

void Headers::clear() {
  text_.clear();
  entries_.clear();
}

// A known code decides alone and name is ignored; an unknown one is compared by length first, then
// by text without regard to case.
bool Headers::Matches(const Entry& e, field code, std::string_view name) const {
  if (code != field::unknown) return e.code == code;
  return e.code == field::unknown && e.nameSize == name.size() &&
         boost::beast::iequals(std::string_view(text_.data() + e.name, e.nameSize), name);
}

size_t Headers::IndexOf(field code) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].code == code) return i;
  return entries_.size();
}

size_t Headers::IndexOf(field code, std::string_view name) const {
  if (code != field::unknown) return IndexOf(code);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (Matches(entries_[i], code, name)) return i;
  return entries_.size();
}

Headers::const_iterator Headers::find(std::string_view name) const {
  return {this, IndexOf(bhttp::string_to_field(name), name)};
}

size_t Headers::count(field code) const {
  size_t n = 0;
  for (const auto& e : entries_) n += e.code == code;
  return n;
}

size_t Headers::count(std::string_view name) const {
  auto code = bhttp::string_to_field(name);
  size_t n = 0;
  for (const auto& e : entries_) n += Matches(e, code, name);
  return n;
}

// Takes the first field of that code. A missing field and one with an empty value both give an
// empty view; count tells them apart.
std::string_view Headers::operator[](field code) const {
  size_t i = IndexOf(code);
  return i < entries_.size() ? At(i).value() : std::string_view();
}

std::string_view Headers::operator[](std::string_view name) const {
  size_t i = IndexOf(bhttp::string_to_field(name), name);
  return i < entries_.size() ? At(i).value() : std::string_view();
}

// at is a place in entries_, from 0 to its size; the text goes to the end of the block regardless,
// so the two orders may differ. name and value may point into the block, since the appends run
// only when both fit and the block stays put.
void Headers::Add(size_t at, field code, std::string_view name, std::string_view value) {
  if (text_.capacity() - text_.size() < name.size() + value.size()) {
    MakeRoom(at, code, name, value);
    return;
  }
  if (entries_.capacity() == 0) entries_.reserve(kEntriesReserve);
  Entry e;
  e.code = code;
  e.name = static_cast<uint32_t>(text_.size());
  e.nameSize = static_cast<uint32_t>(name.size());
  text_.append(name);
  e.value = static_cast<uint32_t>(text_.size());
  e.valueSize = static_cast<uint32_t>(value.size());
  text_.append(value);
  if (at == entries_.size()) entries_.push_back(e);
  else entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), e);
}

// Compacts, grows if that was not enough, then goes back to Add, which now has the room. at stays
// right, as neither step reorders the entries.
void Headers::MakeRoom(size_t at, field code, std::string_view name, std::string_view value) {
  auto inside = [this](std::string_view v) {
    return !v.empty() && v.data() >= text_.data() && v.data() < text_.data() + text_.size();
  };
  if (inside(name) || inside(value)) {
    // A field of this map copied into it: its text moves below.
    std::string n(name), v(value);
    MakeRoom(at, code, n, v);
    return;
  }
  Compact();
  size_t need = text_.size() + name.size() + value.size();
  if (need > text_.capacity()) text_.reserve(std::max({need, 2 * text_.capacity(), kTextReserve}));
  Add(at, code, name, value);
}

void Headers::Compact() {
  if (entries_.empty()) {
    text_.clear();  // nothing to keep: the block is reused or grows as it is
    return;
  }
  size_t live = 0;
  for (const auto& e : entries_) live += e.nameSize + e.valueSize;
  // With 500 bytes of text, 200 live ones mean a rebuild (400 is not over 500), while 300 leave it
  // as it is.
  if (live * 2 > text_.size()) return;  // mostly live: growing is cheaper
  std::string text;
  text.reserve(std::max(text_.capacity(), kTextReserve));
  for (auto& e : entries_) {
    uint32_t name = static_cast<uint32_t>(text.size());
    text.append(text_, e.name, e.nameSize);
    uint32_t value = static_cast<uint32_t>(text.size());
    text.append(text_, e.value, e.valueSize);
    e.name = name;
    e.value = value;
  }
  text_ = std::move(text);
}

void Headers::insert(field code, std::string_view name, std::string_view value) {
  InsertTrimmed(code, name, TrimBlanks(value));
}

size_t Headers::PlaceFor(field code, std::string_view name) const {
  // Behind the last field of the same name, if any.
  size_t at = entries_.size();
  if (code != field::unknown) {
    while (at > 0 && entries_[at - 1].code != code) --at;
  } else {
    while (at > 0 && !Matches(entries_[at - 1], code, name)) --at;
  }
  // at is one past the match, so 0 can only mean none. Adding a second Accept to Host, Accept, Via
  // stops at 2, in front of Via.
  return at == 0 ? entries_.size() : at;
}

void Headers::InsertTrimmed(field code, std::string_view name, std::string_view value) {
  Add(PlaceFor(code, name), code, name, value);
}

// Gives the order that InsertTrimmed would give field by field, but sizes and fills the block
// once. Values go in as they are, so they must come trimmed, and none may point into this map,
// whose block may move before the copy.
void Headers::InsertParsed(const Parsed* fields, size_t n) {
  size_t need = 0;
  for (size_t i = 0; i < n; ++i) need += fields[i].name.size() + fields[i].value.size();
  if (text_.capacity() - text_.size() < need) {
    Compact();
    if (text_.capacity() - text_.size() < need)
      text_.reserve(std::max({text_.size() + need, 2 * text_.capacity(), kTextReserve}));
  }
  if (entries_.capacity() - entries_.size() < n)
    entries_.reserve(std::max({entries_.size() + n, 2 * entries_.capacity(), kEntriesReserve}));
  const size_t base = text_.size();
  text_.resize_and_overwrite(base + need, [&](char* p, size_t) {
    char* out = p + base;
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(out, fields[i].name.data(), fields[i].name.size());
      out += fields[i].name.size();
      std::memcpy(out, fields[i].value.data(), fields[i].value.size());
      out += fields[i].value.size();
    }
    return base + need;
  });
  // Which codes, and which lengths of unknown names, the map holds: a field
  // of neither goes at the end without a search (a head rarely repeats a
  // name).
  auto bit = [](field code, size_t nameSize) {
    return code != field::unknown ? uint64_t{1} << (static_cast<unsigned>(code) & 63)
                                  : uint64_t{1} << (nameSize & 63);
  };
  // Each set has 64 bits, so different codes or lengths can share one (lengths 3 and 67 do). That
  // costs a needless search; a clear bit proves the name absent.
  uint64_t codes = 0;
  uint64_t unknownSizes = 0;
  for (const auto& e : entries_) (e.code != field::unknown ? codes : unknownSizes) |= bit(e.code, e.nameSize);
  auto offset = static_cast<uint32_t>(base);
  for (size_t i = 0; i < n; ++i) {
    Entry e;
    e.code = fields[i].code;
    e.name = offset;
    e.nameSize = static_cast<uint32_t>(fields[i].name.size());
    e.value = offset + e.nameSize;
    e.valueSize = static_cast<uint32_t>(fields[i].value.size());
    offset = e.value + e.valueSize;
    uint64_t& seen = e.code != field::unknown ? codes : unknownSizes;
    const uint64_t b = bit(e.code, e.nameSize);
    size_t at = seen & b ? PlaceFor(e.code, fields[i].name) : entries_.size();
    seen |= b;
    if (at == entries_.size()) entries_.push_back(e);
    else entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), e);
  }
}

void Headers::insert(field code, std::string_view value) { insert(code, bhttp::to_string(code), value); }

void Headers::insert(std::string_view name, std::string_view value) {
  insert(bhttp::string_to_field(name), name, value);
}

// The field ends up behind all others, whatever place the old one had; with every field of that
// code gone, no search is needed.
void Headers::set(field code, std::string_view value) {
  Erase(code, {});
  Add(entries_.size(), code, bhttp::to_string(code), TrimBlanks(value));
}

void Headers::set(std::string_view name, std::string_view value) {
  auto code = bhttp::string_to_field(name);
  Erase(code, name);
  Add(entries_.size(), code, name, TrimBlanks(value));
}

// Drops entries only: their text stays until Compact, or until the last field goes. For a known
// code name is unused, hence the {} some callers pass.
size_t Headers::Erase(field code, std::string_view name) {
  size_t before = entries_.size();
  if (code != field::unknown) std::erase_if(entries_, [code](const Entry& e) { return e.code == code; });
  else std::erase_if(entries_, [&](const Entry& e) { return Matches(e, code, name); });
  if (entries_.empty()) text_.clear();
  return before - entries_.size();
}

size_t Headers::erase(field code) { return Erase(code, {}); }

size_t Headers::erase(std::string_view name) { return Erase(bhttp::string_to_field(name), name); }

// Iterators hold an index: the same one now stands for the next field, or the end. pos must be at
// a field.
Headers::const_iterator Headers::erase(const_iterator pos) {
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos.i_));
  if (entries_.empty()) text_.clear();
  return {this, pos.i_};
}

// Overwrites in place, as another length would shift the text behind it; such a name is ignored.
// The code is not worked out again, so name should differ in case alone.
void Headers::RecaseName(const_iterator pos, std::string_view name) {
  const Entry& e = entries_[pos.i_];
  if (name.size() != e.nameSize) return;
  text_.replace(e.name, e.nameSize, name);
}

}  // namespace tv::net
