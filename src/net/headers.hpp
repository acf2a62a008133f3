// The header fields of a request or an answer, in the order they came.
#pragma once
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include <boost/beast/http/field.hpp>

namespace tv::net {

// Names compare without regard to case; a field Beast knows carries its
// code, so that looking it up compares numbers. Insert keeps the fields of
// one name together (a repeated field goes behind the last of its name), set
// replaces every field of the name with one at the end, and values lose
// their leading and trailing blanks. All names and values share one block of
// text, with a small index beside it: a head costs two allocations however
// many fields it has. Views of names and values stay valid until the next
// insert or set.
class Headers {
 public:
  using field = boost::beast::http::field;

  // One field, as iteration and find give it.
  class value_type {
   public:
    field name() const { return code_; }
    std::string_view name_string() const { return name_; }
    std::string_view value() const { return value_; }

   private:
    friend class Headers;
    value_type(field code, std::string_view name, std::string_view value) : code_(code), name_(name), value_(value) {}
    field code_;
    std::string_view name_;
    std::string_view value_;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Headers::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type v;
      const value_type* operator->() const { return &v; }
    };

    const_iterator() = default;
    value_type operator*() const { return h_->At(i_); }
    pointer operator->() const { return {h_->At(i_)}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    friend class Headers;
    const_iterator(const Headers* h, size_t i) : h_(h), i_(i) {}
    const Headers* h_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;

  Headers() = default;
  Headers(const Headers& o);
  Headers& operator=(const Headers& o);
  Headers(Headers&& o) noexcept = default;
  Headers& operator=(Headers&& o) noexcept = default;

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear();

  // The first field of the name, or end().
  const_iterator find(field code) const { return {this, IndexOf(code)}; }
  const_iterator find(std::string_view name) const;
  size_t count(field code) const;
  size_t count(std::string_view name) const;
  // The first value of the name; empty when there is none.
  std::string_view operator[](field code) const;
  std::string_view operator[](std::string_view name) const;

  // name is the field's name as it is to be written; code its code, which
  // must be the one Beast gives that name (field::unknown for others).
  void insert(field code, std::string_view name, std::string_view value);
  // insert for a value without leading or trailing blanks already, as a
  // parser gives it.
  void InsertTrimmed(field code, std::string_view name, std::string_view value);
  // A field as a parser found it, its value trimmed.
  struct Parsed {
    field code;
    std::string_view name;
    std::string_view value;
  };
  // InsertTrimmed for each field, the room for all made at once. The views
  // must not point into this map.
  void InsertParsed(const Parsed* fields, size_t n);
  void insert(field code, std::string_view value);
  void insert(std::string_view name, std::string_view value);
  void set(field code, std::string_view value);
  void set(std::string_view name, std::string_view value);
  // The number of fields removed.
  size_t erase(field code);
  size_t erase(std::string_view name);
  const_iterator erase(const_iterator pos);
  // Removes the fields pred(value_type) picks, in one pass.
  template <class Pred>
  size_t EraseIf(Pred pred) {
    size_t before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) { return pred(View(e)); });
    if (entries_.empty()) text_.clear();
    return before - entries_.size();
  }

  // False when no name or value holds a CR or LF; true when one may (the
  // text of erased fields is looked at too).
  bool MayHoldLineBreaks() const;

  // Rewrites the name of the field at pos to one of the same length that
  // names the same field in another case.
  void RecaseName(const_iterator pos, std::string_view name);

 private:
  struct Entry {
    uint32_t name;       // offset of the name in text_
    uint32_t value;      // offset of the value in text_
    uint32_t nameSize;
    uint32_t valueSize;
    field code;
  };

  value_type At(size_t i) const { return View(entries_[i]); }
  value_type View(const Entry& e) const {
    return {e.code, std::string_view(text_.data() + e.name, e.nameSize),
            std::string_view(text_.data() + e.value, e.valueSize)};
  }
  bool Matches(const Entry& e, field code, std::string_view name) const;
  // The index of the first field with the code (known fields) or the name
  // (others); size() when there is none.
  size_t IndexOf(field code) const;
  size_t IndexOf(field code, std::string_view name) const;
  // Where a field of the name goes in: behind the last of its name, or at the end.
  size_t PlaceFor(field code, std::string_view name) const;
  size_t Erase(field code, std::string_view name);
  void Add(size_t at, field code, std::string_view name, std::string_view value);
  // Add's way when the block is full: it is compacted or grows first.
  void MakeRoom(size_t at, field code, std::string_view name, std::string_view value);
  // Drops the text of erased fields when it is most of the block.
  void Compact();

  std::string text_;
  std::vector<Entry> entries_;
};

}  // namespace tv::net
