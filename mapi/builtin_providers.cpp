#include "mapi/imap/imap_provider.h"
#include "mapi/maildir/maildir_provider.h"
#include "mapi/provider.h"
#include "mapi/pst_provider/pst_provider.h"

namespace vnex::mapi {

ProviderList BuiltinProviders() {
  static const ProviderList providers = {maildir::CreateMaildirProvider(), imap::CreateImapProvider(),
                                         imap::CreateImapsProvider(), pst_provider::CreatePstProvider()};
  return providers;
}

}  // namespace vnex::mapi
