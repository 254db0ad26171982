// Collection<T>: an ordered list of library objects (subfolders, messages,
// attachments, stores, address entries) with a count, 1-based items and
// iteration. Items are made when asked for, so a collection of many messages
// costs little until its items are read; an item that cannot be opened gives
// an error for that item only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/result.h"

namespace vnex::mapi {

template <class T>
class CollectionSource {
 public:
  virtual ~CollectionSource() = default;
  // Number of items; fixed for the life of the source.
  virtual int32_t Count() const = 0;
  // Item `index`, 1-based; an error when it lies outside 1..Count() or the
  // item cannot be opened. Never returns a null pointer on success.
  virtual Result<std::shared_ptr<T>> Item(int32_t index) = 0;
};

template <class T>
class Collection {
 public:
  Collection() = default;  // empty
  explicit Collection(std::shared_ptr<CollectionSource<T>> source) : mSource(std::move(source)) {}

  int32_t Count() const { return mSource ? mSource->Count() : 0; }
  Result<std::shared_ptr<T>> Item(int32_t index) const {
    if (!mSource || index < 1 || index > mSource->Count()) {
      return MakeError("Index " + std::to_string(index) + " is out of range (1 to " +
                           std::to_string(Count()) + ")",
                       "vnex.mapi");
    }
    return mSource->Item(index);
  }

  // Iteration yields Result<std::shared_ptr<T>> for items 1..Count().
  // Keep the Result that holds the collection in a variable first:
  // `for (auto m : *folder->Messages())` iterates a destroyed temporary.
  class Iterator {
   public:
    Iterator(const Collection* c, int32_t i) : mC(c), mI(i) {}
    Result<std::shared_ptr<T>> operator*() const { return mC->Item(mI); }
    Iterator& operator++() { ++mI; return *this; }
    bool operator!=(const Iterator& o) const { return mI != o.mI; }
   private:
    const Collection* mC;
    int32_t mI;
  };
  Iterator begin() const { return Iterator(this, 1); }
  Iterator end() const { return Iterator(this, Count() + 1); }

 private:
  std::shared_ptr<CollectionSource<T>> mSource;
};

}  // namespace vnex::mapi
