// The IMAP response parser: reads one server response at a time from a byte
// source (a connection, or memory for the fuzzer) and gives it as a small
// tree of values. Nothing beyond the response being read is held, and every
// response is bounded (its length, its literals, its nesting and its item
// count), so a server that sends too much gets an error, not our memory.
//
// What it reads (RFC 9051 / RFC 3501): "+" continuations, "*" untagged and
// tagged responses; status responses (OK, NO, BAD, PREAUTH, BYE) with an
// optional response code "[ATOM args]" and text; data responses as a
// sequence of values: atoms (flags such as \Seen and fetch items such as
// BODY[1.2]<0> are atoms), numbers, quoted strings, literals {n} and
// literal8 ~{n}, NIL and parenthesised lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace vnex::mapi::imap {

// Where the parser reads from. Read returns the bytes read (at least 1), 0 at
// the end of the stream, or an error (for a connection: also a timeout).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

struct Value {
  enum class Kind : uint8_t { Atom, Number, String, Nil, List };
  Kind kind = Kind::Nil;
  std::string text;          // atom or string
  uint64_t number = 0;       // number; for a string given to a literal sink, its length
  bool sunk = false;         // a literal whose bytes went to the literal sink
  std::vector<Value> items;  // list

  bool IsAtom(std::string_view name) const;  // an atom equal to `name`, any letter case
  bool IsString() const { return kind == Kind::String; }
  bool IsList() const { return kind == Kind::List; }
  bool IsNil() const { return kind == Kind::Nil; }
  bool IsNumber() const { return kind == Kind::Number; }
  // The text of a string or atom; empty for NIL and everything else.
  const std::string& Text() const;
};

struct Response {
  enum class Type : uint8_t { Continuation, Untagged, Tagged };
  Type type = Type::Untagged;
  std::string tag;          // tagged responses
  // Status responses: "OK", "NO", "BAD", "PREAUTH", "BYE" (upper case);
  // data responses: their keyword in upper case ("FETCH", "LIST", ...).
  std::string name;
  bool hasNumber = false;   // "* 12 FETCH", "* 3 EXISTS"
  uint64_t number = 0;
  bool isStatus = false;
  std::string code;         // response code atom in upper case, "" when none
  std::vector<Value> codeArgs;
  std::string text;         // status text; continuation text
  std::vector<Value> data;  // the values of a data response after its keyword
};

struct ParserLimits {
  size_t maxResponseBytes = 16 * 1024 * 1024;  // all non-sunk bytes of one response
  size_t maxLiteralBytes = 8 * 1024 * 1024;    // one literal held in memory
  size_t maxDepth = 100;                       // list nesting
  size_t maxItems = 500000;                    // values in one response
};

class ResponseParser {
 public:
  explicit ResponseParser(ByteSource& source, ParserLimits limits = {});

  // Reads the next response. Fails on a malformed or oversized response, a
  // read error, or the end of the stream (also in the middle of a response).
  // After a failure the stream is out of step: the connection must be closed.
  Result<Response> Next();

  // Literals of more than `threshold` bytes go to `sink` in pieces instead of
  // memory (a whole message of BODY.PEEK[]); the value then has sunk = true
  // and number = its length. The sink may fail, which fails the response. An
  // empty sink restores the default.
  using LiteralSink = std::function<Result<void>(std::string_view piece)>;
  void SetLiteralSink(LiteralSink sink, size_t threshold);

  // Whether the stream ended cleanly here, between two responses (reads
  // when nothing is buffered).
  Result<bool> AtCleanEnd();
  // Whether bytes past the last response are already read.
  bool Buffered() const { return mPos < mBuffer.size(); }

 private:
  // A byte at mPos, reading more when none is buffered.
  Result<void> Need();
  Result<char> Peek();
  Result<char> Get();
  Result<void> Expect(char c);
  Result<void> ExpectCrlf();
  // Values are read in place, into the list item or string that holds them.
  Result<void> AtomInto(std::string& out, bool inCode);
  Result<std::string> Atom(bool inCode);
  Result<uint64_t> Number();
  Result<void> ParseValue(size_t depth, Value& out);
  Result<void> QuotedInto(std::string& out);
  Result<void> LiteralInto(bool binary, Value& v);
  Result<std::string> RestOfLine();
  Result<void> StatusTail(Response& r);
  Result<void> Count(size_t bytes) {
    mResponseBytes += bytes;
    if (mResponseBytes > mLimits.maxResponseBytes) return TooLarge();
    return Ok();
  }
  Error TooLarge() const;
  Result<void> Fill();

  ByteSource& mSource;
  ParserLimits mLimits;
  std::string mBuffer;
  size_t mPos = 0;
  size_t mResponseBytes = 0;
  size_t mItems = 0;
  static constexpr size_t kReservedItems = 64 * 1024;  // list room made ahead in one response
  size_t mReservedItems = 0;
  LiteralSink mSink;
  size_t mSinkThreshold = 0;
};

// Parses every response in `bytes` (for tests and the fuzzer); stops at the
// first error, which is returned after the responses read before it.
struct ParsedAll {
  std::vector<Response> responses;
  std::string error;  // empty when the bytes ended cleanly
};
ParsedAll ParseAll(std::string_view bytes, ParserLimits limits = {});

}  // namespace vnex::mapi::imap
