// --logging: the diagnostic log goes to Documents/Vantora/vanlog.log, and the
// server never creates that folder. The command line does, before it asks
// for the log.
#pragma once

namespace vnex::cli {

// Makes the log folder (the documents folder's "Vantora", mode 0700 when it
// is new); 0, or kExitFailed after saying on stderr why it cannot be made.
int EnsureLogFolder();

}  // namespace vnex::cli
