#include "mapi/maildir/mutf7.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <memory>

namespace vnex::mapi::maildir {

namespace {
struct CloseConverter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// ICU's converter for RFC 3501 mailbox names, one per thread (opening one
// costs more than converting a name). It stops at the first sequence that is
// not modified UTF-7 instead of substituting.
UConverter* MailboxNameConverter() {
  thread_local std::unique_ptr<UConverter, CloseConverter> converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, CloseConverter> c(ucnv_open("IMAP-mailbox-name", &status));
    if (U_FAILURE(status)) return std::unique_ptr<UConverter, CloseConverter>();
    ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::unique_ptr<UConverter, CloseConverter>();
    return c;
  }();
  if (converter) ucnv_reset(converter.get());
  return converter.get();
}

// UTF-16 of `utf8`, every invalid sequence as U+FFFD.
std::u16string FromUtf8(std::string_view utf8) {
  std::u16string out(utf8.size(), u'\0');  // never more UTF-16 units than UTF-8 bytes
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

std::optional<std::string> ToUtf8(std::u16string_view text) {
  std::string out(text.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(), static_cast<int32_t>(text.size()),
              &status);
  if (U_FAILURE(status)) return std::nullopt;  // an unpaired surrogate
  out.resize(static_cast<size_t>(length));
  return out;
}
}  // namespace

std::optional<std::string> DecodeModifiedUtf7(std::string_view name) {
  UConverter* c = MailboxNameConverter();
  if (!c) return std::nullopt;
  std::u16string out(name.size() + 1, u'\0');  // each byte gives at most one UTF-16 unit
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(c, out.data(), static_cast<int32_t>(out.size()), name.data(),
                                 static_cast<int32_t>(name.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return ToUtf8(out);
}

std::string EncodeModifiedUtf7(std::string_view utf8) {
  UConverter* c = MailboxNameConverter();
  std::u16string text = FromUtf8(utf8);
  if (!c || text.empty()) return {};
  // Printable ASCII stays (and "&" doubles to "&-"); a run of others takes
  // 8/3 bytes per UTF-16 unit plus "&" and "-".
  std::string out(text.size() * 3 + 2, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string ToValidUtf8(std::string_view text) {
  auto valid = ToUtf8(FromUtf8(text));
  return valid ? *valid : std::string();
}

}  // namespace vnex::mapi::maildir
