// The register's product search over one shop, in memory: the names, codes
// and short codes of the shop's products in contiguous buffers with the sort
// keys beside them, so that a query typed letter by letter scans bytes
// instead of the table. The answers are those of the products table's LIKE
// condition and ORDER BY: names and codes match by SQLite's own LIKE (ASCII
// letters folded, nothing else), found with a byte search where that is the
// same thing and with sqlite3_strlike where it might not be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mv {

// One stored product as the search sees it.
struct IndexedProduct {
  int64_t Rowid = 0;
  std::string_view ID, Name, Code, ShortCode, CategoryID, SubcategoryID;
  int64_t CreatedMs = 0, UpdatedMs = 0, Price = 0, Qty = 0;
};

// The rowids of one page, in order, and the number of matches on all pages.
struct IndexPage {
  std::vector<int64_t> Rowids;
  int64_t Total = 0;
};

class ProductIndex {
 public:
  // Copies the product in; the views need not outlive the call. False when
  // the index cannot take it (its buffers are addressed with 32 bits).
  bool Add(const IndexedProduct& p);
  // Called once all products are in: gives back what the buffers grew beyond
  // them and makes the newest-first order, the one the register opens with,
  // so that its first search after a rebuild does not pay for it.
  void Done();
  // The page [offset, end) of the products matching the search condition
  // (see Store::SearchBy), in the order of `sort`.
  IndexPage Search(std::string_view q, std::string_view category, std::string_view status,
                   std::string_view sort, int64_t offset, int64_t end);
  // Bytes the index holds (its buffers' capacities and its tables).
  size_t Bytes() const;

 private:
  struct Item {
    int64_t rowid, created, updated, price, qty;
    uint32_t at;  // id, name, code and short code, one after another in text_
    uint32_t idLen, nameLen, codeLen, scLen;
    uint32_t cat, sub;  // interned category and subcategory ids
    bool plain;         // name and code are in folded_
  };
  std::string_view id(const Item& i) const { return {text_.data() + i.at, i.idLen}; }
  std::string_view name(const Item& i) const { return {text_.data() + i.at + i.idLen, i.nameLen}; }
  std::string_view code(const Item& i) const {
    return {text_.data() + i.at + i.idLen + i.nameLen, i.codeLen};
  }
  std::string_view shortCode(const Item& i) const {
    return {text_.data() + i.at + i.idLen + i.nameLen + i.codeLen, i.scLen};
  }
  uint32_t intern(std::string_view cat);
  const std::vector<uint32_t>& order(int sort);

  std::vector<Item> items_;
  std::string text_;
  // Each product's name and code with ASCII letters in lower case, each
  // followed by a NUL, at foldAt_[item]; a product whose texts a byte search
  // could misjudge (see plainText) has two bare NULs and is in odd_.
  std::string folded_;
  std::vector<uint32_t> foldAt_;
  std::vector<uint32_t> odd_;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> cats_;
  // Item numbers in each sort's order, made on the first search in it.
  std::vector<uint32_t> orders_[8];
};

// Whether LIKE's reading of the text is byte for byte the text: valid UTF-8
// (no overlong forms, surrogates or code points past U+10FFFF), no NUL
// (where LIKE stops) and neither U+FFFE nor U+FFFF (which LIKE reads as
// U+FFFD).
bool plainText(std::string_view s);

}  // namespace mv
