/*
 * Answers product searches from packed in-memory copies of one shop's products. Add stores a
 * product's texts in one buffer and a lower-cased copy of name and code in another; both are
 * addressed by offsets, and a product is known elsewhere by its position in items_. Search marks
 * matching positions in a byte array, lets each filter clear marks, then walks the requested sort
 * order to cut the page and count the total. Sort orders are built on demand and dropped by the
 * next Add, so even Search changes the object, and nothing here locks: callers must not overlap
 * calls.
 */
#include "offline/store/product_index.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <numeric>
#include <tuple>

#include "offline/store/store.h"

namespace mv {
namespace {

// The id wanted when a filter names a category no product has. intern numbers from 0 upward, so no
// product carries it and the search comes out empty.
constexpr uint32_t kNoCategory = UINT32_MAX;

// The position in kSorts is the case number in order() and the slot in orders_, so the three must
// change together. An empty or unknown sort gives 7, newest first.
int sortNumber(std::string_view sort) {
  static constexpr std::string_view kSorts[] = {"name",       "oldest",    "updated",
                                                "price_asc",  "price_desc", "stock_asc",
                                                "stock_desc"};
  for (int i = 0; i < 7; ++i)
    if (sort == kSorts[i]) return i;
  return 7;
}

// Changes bytes one for one, so lengths stay equal and the bytes of multi-byte UTF-8 characters
// are untouched.
char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void appendFolded(std::string* out, std::string_view s) {
  for (char c : s) out->push_back(foldAscii(c));
}

// What LIKE '%' || LikeEscape(q) || '%' ESCAPE '\' says of text, by SQLite
// itself. Both are read up to their first NUL, as the LIKE function reads
// its arguments.
bool likeMatch(const std::string& pattern, std::string_view text) {
  // sqlite3_strlike returns 0 on a match. The view is copied because it points into text_, where
  // the next field follows with no NUL between.
  return sqlite3_strlike(pattern.c_str(), std::string(text).c_str(), '\\') == 0;
}

}  // namespace

bool plainText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    char32_t cp, min;
    // Lead bytes C0, C1 and anything above F4 fall through to the rejection. For C3 A9, n is 2 and
    // cp starts at 3; the loop below makes it 3 * 64 + 0x29 = 0xE9, which is above min 0x80.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // min catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
        cp == 0xFFFF) {
      return false;
    }
    i += n;
  }
  return true;
}

void ProductIndex::Done() {
  items_.shrink_to_fit();
  text_.shrink_to_fit();
  folded_.shrink_to_fit();
  foldAt_.shrink_to_fit();
  odd_.shrink_to_fit();
  order(7);
}

uint32_t ProductIndex::intern(std::string_view cat) {
  auto it = cats_.find(cat);
  if (it != cats_.end()) return it->second;
  const uint32_t n = static_cast<uint32_t>(cats_.size());
  cats_.emplace(std::string(cat), n);
  return n;
}

bool ProductIndex::Add(const IndexedProduct& p) {
  const size_t bytes = p.ID.size() + p.Name.size() + p.Code.size() + p.ShortCode.size();
  // Checked before anything is changed, so a refused product leaves the index as it was. The 2 is
  // for the NULs added to folded_.
  if (text_.size() + bytes > UINT32_MAX || folded_.size() + bytes + 2 > UINT32_MAX) return false;
  Item it{};
  it.rowid = p.Rowid;
  it.created = p.CreatedMs;
  it.updated = p.UpdatedMs;
  it.price = p.Price;
  it.qty = p.Qty;
  it.at = static_cast<uint32_t>(text_.size());
  it.idLen = static_cast<uint32_t>(p.ID.size());
  it.nameLen = static_cast<uint32_t>(p.Name.size());
  it.codeLen = static_cast<uint32_t>(p.Code.size());
  it.scLen = static_cast<uint32_t>(p.ShortCode.size());
  text_.append(p.ID).append(p.Name).append(p.Code).append(p.ShortCode);
  it.cat = intern(p.CategoryID);
  it.sub = intern(p.SubcategoryID);
  it.plain = plainText(p.Name) && plainText(p.Code);
  // Pushed for odd products too: foldAt_ must run parallel to items_ and strictly rise, since
  // Search finds the product of a hit by its offset.
  foldAt_.push_back(static_cast<uint32_t>(folded_.size()));
  if (it.plain) {
    appendFolded(&folded_, p.Name);
    // The NUL keeps a match from running from name into code: with name "ab" and code "cd", the
    // query "bc" finds nothing, as a plain query holds no NUL.
    folded_.push_back('\0');
    appendFolded(&folded_, p.Code);
    folded_.push_back('\0');
  } else {
    folded_.append(2, '\0');
    odd_.push_back(static_cast<uint32_t>(items_.size()));
  }
  items_.push_back(it);
  for (auto& o : orders_) o.clear();
  return true;
}

const std::vector<uint32_t>& ProductIndex::order(int sort) {
  std::vector<uint32_t>& o = orders_[sort];
  // A full-length order is current, because Add empties all of them.
  if (o.size() == items_.size()) return o;
  o.resize(items_.size());
  std::iota(o.begin(), o.end(), 0);
  // The orders of the SQL search; ties always fall to the id, unique within
  // a shop, so each order is total. Text compares by bytes, as SQLite's
  // BINARY collation does.
  auto by = [this, &o](auto less) {
    std::sort(o.begin(), o.end(), [this, &less](uint32_t x, uint32_t y) {
      return less(items_[x], items_[y]);
    });
  };
  using K = const Item&;
  switch (sort) {
    case 0:
      by([this](K a, K b) { return std::tuple(name(a), id(a)) < std::tuple(name(b), id(b)); });
      break;
    case 1:
      by([this](K a, K b) { return std::tuple(a.created, id(a)) < std::tuple(b.created, id(b)); });
      break;
    case 2:
      by([this](K a, K b) {
        // Swapping a and b makes every key descend, the id included, so among equal times the
        // larger id comes first.
        return std::tuple(b.updated, b.created, id(b)) < std::tuple(a.updated, a.created, id(a));
      });
      break;
    case 3:
      by([this](K a, K b) { return std::tuple(a.price, id(a)) < std::tuple(b.price, id(b)); });
      break;
    case 4:
      by([this](K a, K b) { return std::tuple(b.price, id(b)) < std::tuple(a.price, id(a)); });
      break;
    case 5:
      by([this](K a, K b) { return std::tuple(a.qty, id(a)) < std::tuple(b.qty, id(b)); });
      break;
    case 6:
      by([this](K a, K b) { return std::tuple(b.qty, id(b)) < std::tuple(a.qty, id(a)); });
      break;
    default:
      by([this](K a, K b) { return std::tuple(b.created, id(b)) < std::tuple(a.created, id(a)); });
  }
  return o;
}

IndexPage ProductIndex::Search(std::string_view q, std::string_view category,
                               std::string_view status, std::string_view sort, int64_t offset,
                               int64_t end) {
  IndexPage page;
  const size_t n = items_.size();
  std::vector<uint8_t> hit(n, q.empty() ? 1 : 0);
  if (!q.empty()) {
    const std::string pattern = "%" + LikeEscape(q) + "%";
    // A plain query is searched as literal bytes, so '%' and '_' in it need no escaping here; only
    // the pattern for sqlite3_strlike does.
    if (plainText(q)) {
      std::string fq;
      appendFolded(&fq, q);
      const char* base = folded_.data();
      const size_t len = folded_.size();
      size_t pos = 0, item = 0;
      while (pos < len) {
        const void* f = memmem(base + pos, len - pos, fq.data(), fq.size());
        if (!f) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(f) - base);
        // A short query hits nearly every product: the one it hit is then
        // usually a step or two on from the last, not worth a binary search.
        size_t steps = 0;
        while (item + 1 < n && foldAt_[item + 1] <= at && steps++ < 4) ++item;
        if (item + 1 < n && foldAt_[item + 1] <= at) {
          // upper_bound gives the first product starting after the hit, and the one before it
          // holds the hit. With starts 0, 6 and 12, offset 7 gives 2 - 1 = 1.
          item = static_cast<size_t>(
              std::upper_bound(foldAt_.begin(), foldAt_.end(), static_cast<uint32_t>(at)) -
              foldAt_.begin() - 1);
        }
        hit[item] = 1;
        // One hit settles a product, so the scan resumes at the next product's start, or ends
        // after the last.
        pos = item + 1 < n ? foldAt_[item + 1] : len;
      }
      for (uint32_t i : odd_) {
        if (likeMatch(pattern, name(items_[i])) || likeMatch(pattern, code(items_[i]))) hit[i] = 1;
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        if (likeMatch(pattern, name(items_[i])) || likeMatch(pattern, code(items_[i]))) hit[i] = 1;
      }
    }
    const std::string_view sc = q[0] == '#' ? q.substr(1) : q;
    for (size_t i = 0; i < n; ++i) {
      if (!hit[i] && shortCode(items_[i]) == sc) hit[i] = 1;
    }
  }
  if (!category.empty()) {
    auto c = cats_.find(category);
    const uint32_t want = c == cats_.end() ? kNoCategory : c->second;
    for (size_t i = 0; i < n; ++i) {
      if (items_[i].cat != want && items_[i].sub != want) hit[i] = 0;
    }
  }
  if (status == "in_stock" || status == "out_of_stock") {
    const bool in = status == "in_stock";
    for (size_t i = 0; i < n; ++i) {
      // Zero and negative quantities both count as out of stock.
      if ((items_[i].qty > 0) != in) hit[i] = 0;
    }
  }
  // Runs on past the end of the page because Total must count every match. With offset 2 and end
  // 4, the third and fourth matches are returned.
  for (uint32_t i : order(sortNumber(sort))) {
    if (!hit[i]) continue;
    if (page.Total >= offset && page.Total < end) page.Rowids.push_back(items_[i].rowid);
    ++page.Total;
  }
  return page;
}

size_t ProductIndex::Bytes() const {
  // Counts capacities rather than sizes, so room reserved but not filled is included.
  size_t b = sizeof(*this) + items_.capacity() * sizeof(Item) + text_.capacity() +
             folded_.capacity() + (foldAt_.capacity() + odd_.capacity()) * sizeof(uint32_t);
  for (const auto& o : orders_) b += o.capacity() * sizeof(uint32_t);
  // A node per category with its text, and the bucket array.
  for (const auto& [k, v] : cats_) b += sizeof(void*) * 2 + sizeof(k) + sizeof(v) + k.capacity();
  b += cats_.bucket_count() * sizeof(void*);
  return b;
}

}  // namespace mv
