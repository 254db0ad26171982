#include "mapi/pst/ltp/hnid.h"

#include <fmt/format.h>

namespace vnex::pst {
namespace {

Result<DataTree> OpenSubnode(const HnidSource& src, uint32_t nid) {
  auto e = src.subnodes->Find(nid);
  if (!e) return e.error();
  if (!*e) return MakeError(fmt::format("PST: sub-node {:#x} is missing", nid));
  return DataTree::Open(*src.ndb, (*e)->bidData);
}

}  // namespace

Result<std::string> ReadHnid(const HnidSource& src, uint32_t hnid, size_t limit) {
  if (IsHid(hnid)) {
    auto v = src.heap->View(hnid);
    if (!v) return v.error();
    if (v->size() > limit) return MakeError("PST: a value is larger than allowed here");
    return std::string(*v);
  }
  auto t = OpenSubnode(src, hnid);
  if (!t) return t.error();
  return t->ReadAll(limit);
}

Result<std::string_view> ViewHnid(const HnidSource& src, uint32_t hnid, size_t limit, std::string& scratch) {
  if (IsHid(hnid)) {
    auto v = src.heap->View(hnid);
    if (v && v->size() > limit) return MakeError("PST: a value is larger than allowed here");
    return v;
  }
  auto all = ReadHnid(src, hnid, limit);
  if (!all) return all.error();
  scratch = std::move(*all);
  return std::string_view(scratch);
}

Result<uint64_t> HnidSize(const HnidSource& src, uint32_t hnid) {
  if (IsHid(hnid)) {
    auto v = src.heap->View(hnid);
    if (!v) return v.error();
    return static_cast<uint64_t>(v->size());
  }
  auto t = OpenSubnode(src, hnid);
  if (!t) return t.error();
  return t->size();
}

Result<void> StreamHnid(const HnidSource& src, uint32_t hnid,
                        const std::function<Result<void>(std::string_view)>& sink) {
  if (IsHid(hnid)) {
    auto v = src.heap->Get(hnid);  // a copy: the sink may read the heap again
    if (!v) return v.error();
    return v->empty() ? Ok() : sink(*v);
  }
  auto t = OpenSubnode(src, hnid);
  if (!t) return t.error();
  return t->Stream(sink);
}

}  // namespace vnex::pst
